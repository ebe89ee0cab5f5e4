#!/usr/bin/env python3
"""The watch, accelerated: tablora-mcp reads every 5 ms with --notify, its session's tokens
are due every 2 s (they live 32 s, and are refreshed with 30 s left), and the sandbox books
entries one after another while a storm of 429s passes, the service drops out of reach and
comes back, and the tokens are refreshed again and again, until 10,000 readings are made
(2,000 under the sanitizers, TABLORA_SANITIZED=1, where memory is not measured). Every
booking and every ending is one desktop notification, none twice, none lost; the server's
memory stays flat; a stop signal in the middle of a wait ends the server at once.

Usage: endurance_test.py BIN_DIR SANDBOX_ORIGIN SCRATCH   (the sandbox runs with --token-ttl 32)
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402

BIN, SANDBOX, SCRATCH = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
SANITIZED = os.environ.get("TABLORA_SANITIZED") == "1"
READINGS = 2000 if SANITIZED else 10000


class Relay:
    """The service as the server reaches it: a plain relay on a fixed port, that can drop
    out of reach (every connection closed, the port refusing) and come back."""

    def __init__(self, upstream_port):
        self.upstream = upstream_port
        self.port = None
        self.conns = []
        self.lock = threading.Lock()
        self.up()

    def up(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port or 0))
        self.port = self.sock.getsockname()[1]
        self.sock.listen(64)
        threading.Thread(target=self._accept, args=(self.sock,), daemon=True).start()

    def down(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self.conns.clear()

    def _accept(self, sock):
        while True:
            try:
                client, _ = sock.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.conns += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a, b):
        while True:
            try:
                data = a.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    b.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                b.sendall(data)
            except OSError:
                return


def post(path, fields=None):
    data = urllib.parse.urlencode(fields or {}).encode()
    return urllib.request.urlopen(urllib.request.Request(SANDBOX + path, data=data), timeout=10).status


def stats():
    return json.loads(urllib.request.urlopen(SANDBOX + "/_sandbox/stats", timeout=10).read())["data"]


relay = Relay(int(SANDBOX.rsplit(":", 1)[1]))
origin = f"http://127.0.0.1:{relay.port}"
env = dict(os.environ, TABLORA_API_URL=origin)


def cli(*args):
    return json.loads(subprocess.run([f"{BIN}/tablora", "--json", *args], env=env, check=True, capture_output=True).stdout)


subprocess.run([f"{BIN}/tablora", "auth", "login", "--no-browser"], env=env, check=True, capture_output=True)
entries = {}
for day in range(1, 31):
    date = f"2027-07-{day:02d}"
    token = cli("queues", "join", "--venue", "101", "--dates", date, "--start", "18:00", "--end", "20:00")["data"]["confirmation_token"]
    entries[cli("queues", "join", "--confirm", token)["data"]["joined"][0]["id"]] = date

record = os.path.join(SCRATCH, "endurance.jsonl")
recorder = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "support", "notification_recorder.py"), record],
                            stdout=subprocess.PIPE, text=True)
if recorder.stdout.readline().strip() != "ready":
    sys.exit("the notification recorder could not own its name on the bus")
server = subprocess.Popen([f"{BIN}/tablora-mcp", "--watch-interval", "0.005", "--notify"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
answers = {}
answered = threading.Condition()


def read():
    for line in server.stdout:
        message = json.loads(line)
        if "id" in message:
            with answered:
                answers[message["id"]] = message
                answered.notify_all()


threading.Thread(target=read, daemon=True).start()


def send(message):
    server.stdin.write(json.dumps(message) + "\n")
    server.stdin.flush()


def rss_kib():
    with open(f"/proc/{server.pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
      "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
ids = list(entries)
to_book, to_expire = ids[:25], ids[25:]
start_reads = stats()["status_reads"]
start_refreshes = stats()["refreshes"]
time.sleep(1)
rss_early = rss_kib()
started = time.time()
events = []
i = 0
while stats()["status_reads"] - start_reads < READINGS or i < len(to_book):
    elapsed = time.time() - started
    if i < len(to_book) and elapsed >= 1.5 * i:
        post(f"/_sandbox/queues/{to_book[i]}/book")
        i += 1
    if "storm" not in events and elapsed > 8:
        post("/_sandbox/storm", {"seconds": "3"})
        events.append("storm")
    if "down" not in events and elapsed > 16:
        relay.down()
        events.append("down")
    if "up" not in events and elapsed > 19:
        relay.up()
        events.append("up")
    # Between two bookings: the five endings come as one notification, each named in it.
    if "expired" not in events and elapsed > 24.75:
        for entry in to_expire:
            post(f"/_sandbox/queues/{entry}/expire")
        events.append("expired")
    if elapsed > 240:
        break
    time.sleep(0.05)
time.sleep(2)
now = stats()
check(f"{READINGS:,} readings", now["status_reads"] - start_reads >= READINGS, now["status_reads"] - start_reads)
check("the session was refreshed again and again", now["refreshes"] - start_refreshes >= 10, now["refreshes"] - start_refreshes)
rss_late = rss_kib()
# AddressSanitizer keeps freed memory in quarantine (up to 256 MiB): no measure of growth.
if not SANITIZED:
    check("memory flat", rss_late <= rss_early * 1.2 + 1024, (rss_early, rss_late))

with open(record) as f:
    shown = [json.loads(line) for line in f if line.strip()]
# A notification that merges several names each as "SUMMARY: BODY" on a line of its own.
told = []
for n in shown:
    if n["summary"][:1].isdigit():
        told += [dict(zip(("summary", "body"), line.rsplit(": ", 1))) for line in n["body"].split("\n")]
    else:
        told.append(n)
booked = [n for n in told if n["summary"].startswith("Table booked at")]
ended = [n for n in told if n["summary"].startswith("Reservation queue ended")]
booked_dates = sorted(n["body"].split(" at ")[0] for n in booked)
check("every booking is one notification", booked_dates == sorted(entries[e] for e in to_book), booked_dates)
ended_dates = sorted(n["body"].split(",")[0] for n in ended)
check("every ending is one notification", ended_dates == sorted(entries[e] for e in to_expire), ended_dates)
check("nothing else", len(told) == len(to_book) + len(to_expire), len(told))

# A stop signal in the middle of a wait.
send({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "queues_wait", "arguments": {"timeout_seconds": 60}}})
time.sleep(0.5)
server.send_signal(signal.SIGTERM)
stopped = time.time()
try:
    status = server.wait(timeout=10)
except subprocess.TimeoutExpired:
    status = "still running"
    server.kill()
check("SIGTERM mid-wait: the server ends at once", status == 0 and time.time() - stopped < 5, status)
recorder.kill()
relay.down()

finish("endurance")
