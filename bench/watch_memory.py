#!/usr/bin/python3
"""A long list watched by many: tablora-mcp against a sandbox whose account holds 39,000
waiting entries (an answer of about 7.5 MB, under the 8 MiB cap), reading every 0.5 s. The
resident memory after a few readings with nobody listening, with one subscription, and
with 250 queue waits at once besides; and the CPU time of a reading. Then a burst: 500
entries booked at once while a server with --notify runs, and the notifications shown.
Run by bench/run.sh inside a private keyring. Writes one JSON object to stdout.

  watch_memory.py BIN_DIR SCRATCH"""
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

bin_dir, scratch = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
ENTRIES, WAITS, BURST = 39000, 250, 500


def start_sandbox():
    sandbox = subprocess.Popen([f"{bin_dir}/tablora-sandbox", "--port", "0", "--auto-approve", "--interval", "0",
                                "--token-ttl", "86400", "--queue-entries", str(ENTRIES)], stdout=subprocess.PIPE, text=True)
    return sandbox, sandbox.stdout.readline().strip()


sandbox, origin = start_sandbox()
env = dict(os.environ, TABLORA_API_URL=origin, XDG_STATE_HOME=os.path.join(scratch, "state"))
subprocess.run([f"{bin_dir}/tablora", "auth", "login", "--no-browser"], env=env, check=True, capture_output=True)


def stats():
    return json.loads(urllib.request.urlopen(origin + "/_sandbox/stats", timeout=30).read())["data"]


class Server:
    def __init__(self, *args):
        self.proc = subprocess.Popen([f"{bin_dir}/tablora-mcp", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.lock = threading.Lock()
        self.answered = 0
        threading.Thread(target=self._read, daemon=True).start()
        self.send({"jsonrpc": "2.0", "id": "init", "method": "initialize", "params": {
            "protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})

    def _read(self):
        for line in self.proc.stdout:
            if '"id"' in line:
                with self.lock:
                    self.answered += 1

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(next(line for line in f if line.startswith(field + ":")).split()[1])

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def after_readings(n):
    start = stats()["status_reads"]
    while stats()["status_reads"] - start < n:
        time.sleep(0.1)


server = Server("--watch-interval", "0.5")
time.sleep(1)
idle = server.status("VmRSS")
server.send({"jsonrpc": "2.0", "id": "sub", "method": "resources/subscribe", "params": {"uri": "tablora://queues"}})
after_readings(2)
cpu, reads = server.cpu_seconds(), stats()["status_reads"]
after_readings(4)
per_reading = (server.cpu_seconds() - cpu) / (stats()["status_reads"] - reads)
one = server.status("VmRSS")
for i in range(WAITS):
    server.send({"jsonrpc": "2.0", "id": f"w{i}", "method": "tools/call",
                 "params": {"name": "queues_wait", "arguments": {"timeout_seconds": 3600}}})
after_readings(4)
many = server.status("VmRSS")
peak = server.status("VmHWM")
server.close()

# A burst: 500 entries booked at once, under a server that notifies.
recorder_log = os.path.join(scratch, "burst.jsonl")
recorder = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "..", "tests", "support", "notification_recorder.py"),
                             recorder_log], stdout=subprocess.PIPE, text=True)
recorder.stdout.readline()
notifying = Server("--watch-interval", "0.5", "--notify")
after_readings(2)
for entry in range(5001, 5001 + BURST):
    urllib.request.urlopen(urllib.request.Request(f"{origin}/_sandbox/queues/{entry}/book", method="POST"), timeout=30).read()
after_readings(3)
time.sleep(1)
with open(recorder_log) as f:
    shown = [json.loads(line) for line in f if line.strip()]
notifying.close()
recorder.terminate()
answer = len(urllib.request.urlopen(urllib.request.Request(origin + "/api/venues/queue/status/", headers={
    "Authorization": "Bearer " + json.loads(subprocess.run(["secret-tool", "lookup", "service", "com.tablora.cli", "username",
                                                            origin.split("//")[1]], capture_output=True, check=True,
                                                           text=True).stdout)["access_token"]}), timeout=30).read())
sandbox.terminate()
print(json.dumps({"entries": ENTRIES, "answer bytes": answer,
    "idle KiB": idle, "one subscription KiB": one, "waits": WAITS, "with the waits KiB": many, "peak KiB": peak,
    "cpu ms per reading": per_reading * 1000, "burst": BURST, "notifications": len(shown),
    "burst summary": shown[0]["summary"] if shown else ""}))
