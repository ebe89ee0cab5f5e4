"""tablora-mcp on the raw wire, for the test scripts: a server process whose every output
line must be a JSON-RPC 2.0 message, and the requests the scripts send most."""
import json
import os
import queue
import subprocess
import threading
import time

from checks import check


class Server:
    """tablora-mcp started with `args`; its standard error is kept in `stderr` when
    `keep_stderr`, and shown when MCP_TEST_STDERR is set, else dropped."""

    def __init__(self, binary, env=None, args=(), keep_stderr=False):
        stderr = subprocess.PIPE if keep_stderr else None if os.environ.get("MCP_TEST_STDERR") else subprocess.DEVNULL
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     env=env or os.environ)
        self.stderr = []
        if keep_stderr:
            threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()
        self.lines = queue.Queue()
        self.raw_lines = queue.Queue()
        self.written = []  # every line, to look for what must never be written
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.raw_lines.put(raw)
            self.written.append(raw)
            try:
                # Strictly: a line that is not UTF-8 is not JSON.
                message = json.loads(raw.decode("utf-8"))
            except ValueError:
                message = None
            ok = isinstance(message, dict) and message.get("jsonrpc") == "2.0" and (
                ("id" in message and (("result" in message) != ("error" in message)) and "method" not in message)
                or (isinstance(message.get("method"), str) and "result" not in message and "error" not in message))
            check("stdout holds only JSON-RPC messages", ok, raw)
            self.lines.put(message)
        self.lines.put(None)

    def send(self, message):
        text = message if isinstance(message, (str, bytes)) else json.dumps(message)
        if isinstance(text, str):
            text = text.encode()
        self.proc.stdin.write(text + b"\n")
        self.proc.stdin.flush()

    def reply(self, timeout=30):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return "timeout"

    def ask(self, message, timeout=30):
        self.send(message)
        return self.reply(timeout)

    def silent_for(self, seconds):
        """The first answer or request within `seconds` (notifications pass), or "silent"."""
        deadline = time.time() + seconds
        while True:
            try:
                message = self.lines.get(timeout=max(0.0, deadline - time.time()))
            except queue.Empty:
                return "silent"
            if not (isinstance(message, dict) and "id" not in message):
                return message

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def initialize(s, capabilities=None, version="2025-11-25", id="init"):
    r = s.ask({"jsonrpc": "2.0", "id": id, "method": "initialize", "params": {
        "protocolVersion": version, "capabilities": capabilities or {}, "clientInfo": {"name": "t", "version": "1"}}})
    s.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    return r


def call(name, arguments=None, id=1, meta=None):
    params = {"name": name, "arguments": arguments if arguments is not None else {}}
    if meta:
        params["_meta"] = meta
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": params}


def error_code(reply):
    return reply.get("error", {}).get("code") if isinstance(reply, dict) else reply
