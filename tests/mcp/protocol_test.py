#!/usr/bin/env python3
"""tablora-mcp on the wire: malformed and misshapen messages, revisions, requests served
while a sign-in waits, cancellation that ends the child, and the end of input.

Usage: protocol_test.py TABLORA_MCP SANDBOX_ORIGIN
Every line the server writes must be a JSON-RPC 2.0 message; nothing else may reach stdout.
"""
import json
import os
import queue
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
import mcp_wire  # noqa: E402

BIN, ORIGIN = sys.argv[1], sys.argv[2]
MODERN = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
          "io.modelcontextprotocol/clientCapabilities": {}}


def Server(env=None):
    return mcp_wire.Server(BIN, env)


initialize, call, error_code = mcp_wire.initialize, mcp_wire.call, mcp_wire.error_code


# --- before and after the handshake ----------------------------------------------------
s = Server()
for name, message, code in [
    ("tools/list before initialize", {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}, -32600),
    ("tools/call before initialize", call("queues_list"), -32600),
    ("ping before initialize", {"jsonrpc": "2.0", "id": 1, "method": "ping"}, None),
    ("a 2026-07-28 call needs no initialize", {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"_meta": MODERN}}, None),
]:
    r = s.ask(message)
    check(f"{name}: {code or 'answered'}", error_code(r) == code if code else isinstance(r, dict) and "result" in r, r)
r = initialize(s)
check("initialize answers", r.get("result", {}).get("protocolVersion") == "2025-11-25", r)
r = initialize(s, {"elicitation": {"form": {}}}, id="again")
check("a second initialize is refused: -32600", error_code(r) == -32600 and r.get("id") == "again", r)

# --- malformed and misshapen messages: a table of lines and the error each earns ---------
cases = [
    ("not JSON", "garbage", -32700, None),
    ("cut-off JSON", '{"jsonrpc":"2.0","id":1,', -32700, None),
    # Bytes that are not UTF-8 would otherwise reach an answer that is not JSON.
    ("invalid UTF-8 in a method", b'{"jsonrpc":"2.0","id":1,"method":"\xff"}', -32700, None),
    ("invalid UTF-8 in an id", b'{"jsonrpc":"2.0","id":"\xff\xfe","method":"tools/list"}', -32700, None),
    ("a surrogate encoded in UTF-8", b'{"jsonrpc":"2.0","id":"\xed\xa0\x80","method":"ping"}', -32700, None),
    ("a batch", '[{"jsonrpc":"2.0","id":1,"method":"ping"}]', -32600, None),
    ("a bare value", "42", -32600, None),
    ("no jsonrpc", '{"id":7,"method":"ping"}', -32600, 7),
    ("jsonrpc 1.0", '{"jsonrpc":"1.0","id":7,"method":"ping"}', -32600, 7),
    ("an object id", '{"jsonrpc":"2.0","id":{},"method":"ping"}', -32600, None),
    ("a null id", '{"jsonrpc":"2.0","id":null,"method":"ping"}', -32600, None),
    ("a method that is a number", '{"jsonrpc":"2.0","id":7,"method":5}', -32600, 7),
    ("params that are a list", '{"jsonrpc":"2.0","id":7,"method":"ping","params":[1]}', -32600, 7),
    ("no method", '{"jsonrpc":"2.0","id":7}', -32600, 7),
    ("an unknown method", '{"jsonrpc":"2.0","id":7,"method":"sampling/unknown"}', -32601, 7),
    ("a call without a name", '{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}}', -32602, 7),
    ("an unknown tool", json.dumps(call("rm_rf", id=7)), -32602, 7),
    ("arguments that are text", '{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"queues_list","arguments":"x"}}', -32602, 7),
    ("an unsupported revision", json.dumps({"jsonrpc": "2.0", "id": "v", "method": "tools/list", "params": {"_meta": {
        "io.modelcontextprotocol/protocolVersion": "2099-01-01", "io.modelcontextprotocol/clientCapabilities": {}}}}), -32022, "v"),
    ("a revision without capabilities", json.dumps({"jsonrpc": "2.0", "id": 7, "method": "tools/list", "params": {"_meta": {
        "io.modelcontextprotocol/protocolVersion": "2026-07-28"}}}), -32602, 7),
    ("ping where it was removed", json.dumps({"jsonrpc": "2.0", "id": 7, "method": "ping", "params": {"_meta": MODERN}}), -32601, 7),
    ("deep nesting", "[" * 100000 + "]" * 100000, -32700, None),
]
for name, line, code, id in cases:
    r = s.ask(line)
    check(f"{name}: error {code}", error_code(r) == code, r)
    check(f"{name}: id {id!r}", isinstance(r, dict) and r.get("id") == id, r)
# Values nested nearly as deep as the reader takes, in a call's arguments and in the
# params of a request: copied and checked on the server's threads without running out of stack.
deep = "[" * 9990 + "]" * 9990
for name, line in [
    ("deep arguments", '{"jsonrpc":"2.0","id":"deep","method":"tools/call","params":{"name":"queues_list","arguments":{"x":'
     + deep + '}}}'),
    ("deep params", '{"jsonrpc":"2.0","id":"deep","method":"tools/list","params":{"x":' + deep + '}}'),
    ("deep cursor", '{"jsonrpc":"2.0","id":"deep","method":"tools/list","params":{"cursor":' + deep + '}}'),
]:
    r = s.ask(line)
    check(f"{name}: answered", isinstance(r, dict) and r.get("id") == "deep", r)
r = s.ask({"jsonrpc": "2.0", "id": "alive", "method": "ping"})
check("deep values leave the server alive", isinstance(r, dict) and r.get("result") == {}, r)
r = s.ask(json.dumps({"jsonrpc": "2.0", "id": "v", "method": "tools/list", "params": {"_meta": {
    "io.modelcontextprotocol/protocolVersion": "2099-01-01", "io.modelcontextprotocol/clientCapabilities": {}}}}))
check("the version error lists what is supported",
      sorted(r["error"]["data"]["supported"]) == ["2025-06-18", "2025-11-25", "2026-07-28"]
      and r["error"]["data"]["requested"] == "2099-01-01", r)

# Notifications and replies to requests the server never sent are not answered.
s.send('{"jsonrpc":"2.0","method":"notifications/whatever"}')
s.send('{"jsonrpc":"2.0","id":99,"result":{}}')
s.send('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12345}}')
check("notifications and stray replies get no answer", s.silent_for(1) == "silent")

# An id is free again once its answer is out: a client that reuses it at once is served.
reused = [s.ask(call("queues_list", id="again-and-again")) for _ in range(200)]
check("an answered call's id can be used again at once",
      all(isinstance(r, dict) and "result" in r for r in reused),
      next((r for r in reused if not (isinstance(r, dict) and "result" in r)), None))

# Arguments that break a tool's schema: a tool error, as the command line's would be.
for name, args, why in [
    ("queues_leave", {"queue_entry_ids": [1]}, "confirm"),
    ("queues_leave", {"queue_entry_ids": [], "confirm": True}, "queue_entry_ids"),
    ("queues_leave", {"queue_entry_ids": ["1"], "confirm": True}, "queue_entry_ids/0"),
    ("queues_join_preview", {"venue": 5, "dates": "2027-01-01", "start": "18:15", "end": "20:00"}, "start"),
    ("queues_join_preview", {"venue": 5, "dates": "2027-01-01", "start": "18:00", "end": "20:00", "party_size": 21}, "party_size"),
    ("queues_join_preview", {"venue": 5, "dates": "2027-01-01", "start": "18:00", "end": "20:00", "confirmation_token": "t"}, "confirmation_token"),
    ("venues_calendar", {"venue_id": 1, "start_date": "2027-02-30"}, "start_date"),
    ("venues_search", {}, "query"),
    ("auth_login_wait", {"timeout_seconds": 0}, "timeout_seconds"),
]:
    r = s.ask(call(name, args))
    result = r.get("result", {}) if isinstance(r, dict) else {}
    error = result.get("structuredContent", {}).get("error", {})
    check(f"{name} {args}: tool error naming {why}", result.get("isError") is True
          and error.get("code") == "invalid_arguments" and why in error.get("message", ""), r)

# Values a command line would read as options are values here: each goes where its name
# says (signed out, each call is told to sign in, and nothing else).
for name, args in [
    ("venues_search", {"query": "--api-url=http://elsewhere"}),
    ("venues_search", {"query": "--city=Evil"}),
    ("venues_search", {"query": "-"}),
    ("venues_search", {"query": "-x"}),
    ("queues_leave", {"queue_entry_ids": [5, -1], "confirm": True}),
    ("venues_search", {"query": "sushi\u0000--json"}),
    ("venues_search", {"query": "sushi", "city": "New\u0000York"}),
]:
    r = s.ask(call(name, args))
    error = r.get("result", {}).get("structuredContent", {}).get("error", {}) if isinstance(r, dict) else {}
    check(f"{name} {args!r}: taken as a value", error.get("code") == "authentication_required", r)

# Ids come back exactly as the client wrote them, whatever they hold.
for raw in [b'"\\ud800x"', b'"caf\xc3\xa9"', b'"a\\u0022b"', b"12345678901234"]:
    while not s.raw_lines.empty():
        s.raw_lines.get()
    s.send(b'{"jsonrpc":"2.0","id":' + raw + b',"method":"tools/list","params":{"cursor":"x"}}')
    raw_line = s.raw_lines.get(timeout=10)
    check(f"id {raw!r} echoed as written", b'"id":' + raw + b"," in raw_line, raw_line)
    s.lines.get(timeout=1)
r = s.ask({"jsonrpc": "2.0", "id": "cursor", "method": "tools/list", "params": {"cursor": "made-up"}})
check("a cursor never handed out: -32602", error_code(r) == -32602, r)
r = s.ask(json.dumps({"jsonrpc": "2.0", "id": 7, "method": "initialize", "params": {"_meta": MODERN,
    "protocolVersion": "2026-07-28", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}))
check("initialize where it was removed: -32601", error_code(r) == -32601, r)

# Handshake revisions, each in a session of its own.
for asked, answered in [("2025-06-18", "2025-06-18"), ("2025-11-25", "2025-11-25"), ("2024-11-05", "2025-11-25"),
                        ("2026-07-28", "2025-11-25")]:
    other = Server()
    r = initialize(other, version=asked)
    check(f"initialize asking {asked} answers {answered}", r.get("result", {}).get("protocolVersion") == answered, r)
    other.close()
r = s.ask({"jsonrpc": "2.0", "id": 2, "method": "ping"})
check("ping answers an empty result", r.get("result") == {}, r)
r = s.ask({"jsonrpc": "2.0", "id": 3, "method": "server/discover", "params": {"_meta": MODERN}})
result = r.get("result", {})
check("discover: the shape of the revision", result.get("resultType") == "complete" and "2026-07-28" in result.get(
    "supportedVersions", []) and "tools" in result.get("capabilities", {}) and result.get("serverInfo", {}).get(
    "name") == "tablora-mcp" and isinstance(result.get("ttlMs"), int) and result.get("cacheScope") in ("public", "private"), r)
r = s.ask({"jsonrpc": "2.0", "id": 4, "method": "tools/list", "params": {"_meta": MODERN}})
result = r.get("result", {})
check("tools/list per request: complete, cacheable", result.get("resultType") == "complete"
      and isinstance(result.get("ttlMs"), int) and len(result.get("tools", [])) == 12, r)
r = s.ask({"jsonrpc": "2.0", "id": 5, "method": "tools/list"})
check("tools/list after a handshake has no resultType", "resultType" not in r.get("result", {}), r)
check("input ended: the server ends at once", s.close() == 0)

# --- the tasks extension on the wire, where its requester never goes --------------------
TASKS = {**MODERN, "io.modelcontextprotocol/clientCapabilities": {
    "extensions": {"io.modelcontextprotocol/tasks": {}}, "elicitation": {"url": {}}}}
s = Server()
r = s.ask(call("queues_wait", {"timeout_seconds": 5}, id="signed-out", meta=TASKS))
task = r.get("result", {})
check("extension: a wait comes back as a task", task.get("resultType") == "task" and task.get("status") == "working", r)
for _ in range(50):
    r = s.ask({"jsonrpc": "2.0", "id": "get", "method": "tasks/get", "params": {"taskId": task.get("taskId"), "_meta": TASKS}})
    if r.get("result", {}).get("status") != "working":
        break
    time.sleep(0.1)
got = r.get("result", {})
check("extension: signed out, the task ends with authentication_required, asking nothing",
      got.get("status") == "completed" and got.get("result", {}).get("resultType") == "complete"
      and got["result"].get("structuredContent", {}).get("error", {}).get("code") == "authentication_required", r)
r = s.ask(call("auth_status", id="status", meta=TASKS))
check("extension: a call that does not wait answers itself", r.get("result", {}).get("resultType") == "complete"
      and "structuredContent" in r.get("result", {}), r)
for name, method, params, code in [
    ("an update of no such task", "tasks/update", {"taskId": "nope", "inputResponses": {}}, -32602),
    ("an update without its responses", "tasks/update", {"taskId": task.get("taskId")}, -32602),
    ("a get of no such task", "tasks/get", {"taskId": "nope"}, -32602),
    ("a cancel of an ended task", "tasks/cancel", {"taskId": task.get("taskId")}, -32602),
    ("no list in the extension", "tasks/list", {}, -32601),
    ("no blocking result in the extension", "tasks/result", {"taskId": task.get("taskId")}, -32601),
]:
    message = {"jsonrpc": "2.0", "id": name, "method": method, "params": {**params, "_meta": TASKS}}
    check(f"extension: {name}: {code}", error_code(s.ask(message)) == code, message)
# A session with a handshake has its revision's tasks, not the extension's.
initialize(s, id="extension-init")
r = s.ask({"jsonrpc": "2.0", "id": "update", "method": "tasks/update", "params": {"taskId": task.get("taskId"), "inputResponses": {}}})
check("extension: no tasks/update with a handshake: -32601", error_code(r) == -32601, r)
check("input ended: the server ends at once", s.close() == 0)

# --- the person's answer decides --------------------------------------------------------
def result_of(r):
    return r.get("result", {}) if isinstance(r, dict) else {}


def approve(code):
    body = urllib.parse.urlencode({"user_code": code, "action": "approve"}).encode()
    urllib.request.urlopen(urllib.request.Request(ORIGIN + "/device", data=body), timeout=10).read()


def with_caps(capabilities):
    return {**MODERN, "io.modelcontextprotocol/clientCapabilities": capabilities}


s = Server()
r = s.ask(call("auth_login_start", id="start", meta=MODERN))
approve(result_of(r).get("structuredContent", {}).get("user_code"))
r = s.ask(call("auth_login_wait", {"timeout_seconds": 60}, id="wait", meta=MODERN), timeout=70)
check("2026-07-28: signed in for the rounds", result_of(r).get("structuredContent", {}).get("authenticated") is True, r)
venue = result_of(s.ask(call("venues_search", {"query": "sushi"}, meta=MODERN)))["structuredContent"]["data"]["venues"]["data"][0]
FORM = with_caps({"elicitation": {"form": {}}})


def joined():
    r = s.ask(call("queues_list", meta=MODERN))
    return result_of(r).get("structuredContent", {}).get("data", {}).get("queues", {}).get("data", [])


def confirm_round(token):
    r = s.ask(call("queues_join_confirm", {"confirmation_token": token}, meta=FORM))
    result = result_of(r)
    check("a confirmation round is asked", result.get("resultType") == "input_required", r)
    return result.get("requestState"), next(iter(result.get("inputRequests", {"": None})))


# A retry decides by the person's answer alone, whatever capabilities it declares.
for name, responses, meta, outcome in [
    ("declined, the retry declaring no elicitation", lambda k: {k: {"action": "decline"}}, MODERN, "declined"),
    ("cancelled, the retry declaring no elicitation", lambda k: {k: {"action": "cancel"}}, MODERN, "declined"),
    ("the box unticked, no elicitation", lambda k: {k: {"action": "accept", "content": {"confirm": False}}}, MODERN, "declined"),
    ("accepted without the box, no elicitation", lambda k: {k: {"action": "accept", "content": {}}}, MODERN, "declined"),
    ("no answer, no elicitation", lambda k: None, MODERN, "asked again"),
    ("an answer to another question", lambda k: {"other": {"action": "accept", "content": {"confirm": True}}}, MODERN,
     "asked again"),
    ("declined, the retry declaring form", lambda k: {k: {"action": "decline"}}, FORM, "declined"),
    ("a yes, the retry declaring no elicitation", lambda k: {k: {"action": "accept", "content": {"confirm": True}}}, MODERN,
     "joined"),
]:
    r = s.ask(call("queues_join_preview", {"venue": venue["id"], "dates": "2027-04-01", "start": "18:00", "end": "20:00"},
                   meta=MODERN))
    token = ((result_of(r).get("structuredContent") or {}).get("data") or {}).get("confirmation_token")
    check(f"{name}: previewed", isinstance(token, str), r)
    state, key = confirm_round(token)
    params = {"name": "queues_join_confirm", "arguments": {"confirmation_token": token}, "requestState": state,
              "_meta": meta}
    if responses(key) is not None:
        params["inputResponses"] = responses(key)
    r = s.ask({"jsonrpc": "2.0", "id": "retry", "method": "tools/call", "params": params})
    result = result_of(r)
    code = ((result.get("structuredContent") or {}).get("error") or {}).get("code")
    entries = joined()
    if outcome == "declined":
        check(f"{name}: declined_by_user, nothing joined", code == "declined_by_user" and entries == [], r)
    elif outcome == "asked again":
        check(f"{name}: asked again, nothing joined", result.get("resultType") == "input_required" and entries == [], r)
    else:
        check(f"{name}: joined", len(entries) == 1 and code is None, r)
        s.ask(call("queues_leave", {"queue_entry_ids": [e["id"] for e in entries], "confirm": True}, meta=MODERN))

# A listen stream whose filter is not a list of URIs is refused, not acknowledged; and
# there are at most 64 at once.
for name, notifications in [("a filter that is a string", {"resourceSubscriptions": "tablora://queues"}),
                            ("a URI that is a number", {"resourceSubscriptions": [7]}),
                            ("notifications that are a list", ["tablora://queues"])]:
    r = s.ask({"jsonrpc": "2.0", "id": "bad-listen", "method": "subscriptions/listen",
               "params": {"notifications": notifications, "_meta": MODERN}})
    check(f"listen: {name}: -32602", error_code(r) == -32602, r)
for i in range(64):
    s.send({"jsonrpc": "2.0", "id": f"listen-{i}", "method": "subscriptions/listen",
            "params": {"notifications": {"resourceSubscriptions": []}, "_meta": MODERN}})
r = s.ask({"jsonrpc": "2.0", "id": "listen-64", "method": "subscriptions/listen",
           "params": {"notifications": {"resourceSubscriptions": []}, "_meta": MODERN}})
while isinstance(r, dict) and r.get("id") != "listen-64":
    r = s.reply()
check("listen: the 65th stream at once is refused: -32000", error_code(r) == -32000, r)
for i in range(64):
    s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": f"listen-{i}"}})

# An entry this server joined (a client without elicitation confirms itself).
r = s.ask(call("queues_join_preview", {"venue": venue["id"], "dates": "2027-04-02", "start": "18:00", "end": "20:00"},
               meta=MODERN))
r = s.ask(call("queues_join_confirm", {"confirmation_token": result_of(r)["structuredContent"]["data"]["confirmation_token"]},
               meta=MODERN))
kept = result_of(r)["structuredContent"]["data"]["joined"][0]["id"]

# What the server cannot show the person is refused before anyone is asked: a token it
# never answered, an entry it never listed.
for name, tool, arguments in [
    ("a confirmation token never answered", "queues_join_confirm", {"confirmation_token": "never-answered"}),
    ("an entry never listed", "queues_leave", {"queue_entry_ids": [kept, 987654321], "confirm": True}),
]:
    r = s.ask(call(tool, arguments, meta=FORM))
    error = (result_of(r).get("structuredContent") or {}).get("error") or {}
    check(f"{name}: refused without a question", result_of(r).get("resultType") == "complete"
          and error.get("code") == "invalid_arguments" and "never" in error.get("message", ""), r)

# A session that declared form elicitation at its start keeps it: a call naming 2026-07-28
# without elicitation is still asked about, and nothing runs meanwhile.
initialize(s, {"elicitation": {"form": {}}})
r = s.ask(call("queues_leave", {"queue_entry_ids": [kept], "confirm": True}, meta=MODERN))
check("a handshake's form elicitation holds for a 2026-07-28 call", result_of(r).get("resultType") == "input_required", r)
s.close()

# 2025-06-18: the question is a form without a mode; a no ends the call.
s = Server()
initialize(s, {"elicitation": {}}, version="2025-06-18")
s.ask(call("queues_list", id="list"))
s.send(call("queues_leave", {"queue_entry_ids": [kept], "confirm": True}, id="leave"))
asked = s.reply()
check("2025-06-18: the server asks with a form", isinstance(asked, dict) and asked.get("method") == "elicitation/create"
      and "mode" not in asked.get("params", {}) and "confirm" in asked["params"].get("requestedSchema", {}).get(
          "properties", {}), asked)
s.send({"jsonrpc": "2.0", "id": asked.get("id") if isinstance(asked, dict) else None, "result": {"action": "decline"}})
r = s.reply()
check("2025-06-18: declined", result_of(r).get("structuredContent", {}).get("error", {}).get("code") == "declined_by_user", r)
s.close()

# --- a sign-in that waits does not hold other requests; cancelling the wait -----------------
s = Server()
initialize(s)
r = s.ask(call("auth_login_start", id="start"))
code = r.get("result", {}).get("structuredContent", {}).get("user_code")
check("sign-in start answers a code", isinstance(code, str), r)
s.send(call("auth_login_wait", {"timeout_seconds": 60}, id="wait"))
time.sleep(0.3)
r = s.ask({"jsonrpc": "2.0", "id": "ping", "method": "ping"}, timeout=5)
check("ping is answered while the sign-in waits", isinstance(r, dict) and r.get("id") == "ping", r)
r = s.ask({"jsonrpc": "2.0", "id": "list", "method": "tools/list"}, timeout=5)
check("tools/list is answered while the sign-in waits", isinstance(r, dict) and r.get("id") == "list", r)
r = s.ask(call("queues_list", id="other"), timeout=30)
check("another tool runs while the sign-in waits", isinstance(r, dict) and r.get("id") == "other", r)
s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "wait"}})
check("a cancelled wait is never answered", s.silent_for(2) == "silent")
r = s.ask(call("auth_login_wait", {"timeout_seconds": 1}, id="again"))
check("the sign-in outlives a cancelled wait", r.get("result", {}).get("structuredContent", {}).get("pending") is True, r)
s.close()

# --- cancelling a call ends its request -------------------------------------------------
class Hole:
    """A service that takes connections and never answers: each request stays open until
    the client closes its connection. Counts the connections open, and the most at once."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.open = self.most = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.open += 1
                self.most = max(self.most, self.open)
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
        conn.close()
        with self.lock:
            self.open -= 1

    def until(self, count, seconds=10):
        deadline = time.time() + seconds
        while time.time() < deadline:
            with self.lock:
                if self.open == count:
                    return True
            time.sleep(0.02)
        return False


hole = Hole()
env = dict(os.environ, TABLORA_API_URL=f"http://127.0.0.1:{hole.port}")
s = Server(env)
initialize(s)
s.send(call("auth_login_start", id="stuck"))
check("the sign-in's request reaches the service", hole.until(1), hole.open)
started = time.time()
s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "stuck"}})
check("cancelling ends the request at once: its connection closes", hole.until(0, 2) and time.time() - started < 2, hole.open)
check("the cancelled call is never answered", s.silent_for(1) == "silent")
r = s.ask({"jsonrpc": "2.0", "id": 1, "method": "ping"}, timeout=5)
check("the server goes on after a cancellation", isinstance(r, dict) and r.get("result") == {}, r)

# A flood of calls sends no more than 16 requests at once; the rest wait their turn. A
# session for the silent service keeps each request open. They are a fresh server's first
# calls, so the transport is loaded while they start together.
check("the server goes on to the end of input", s.close() == 0)
account = f"127.0.0.1:{hole.port}"
secret = b"at-never-shown-" + os.urandom(8).hex().encode()
subprocess.run(["secret-tool", "store", "--label=flood", "service", "com.tablora.cli", "username", account],
               input=b'{"access_token":"' + secret + b'","refresh_token":"rt-' + secret + b'","access_expiry":"2099-01-01T00:00:00Z"}',
               check=True)
s = Server(env)
initialize(s)
for i in range(20):
    s.send(call("queues_list", id=f"flood-{i}", meta={"progressToken": f"p-{i}"}))
hole.until(16)
time.sleep(2.5)  # long enough for the calls that wait to say so
check("at most 16 requests at once", hole.open == 16 and hole.most == 16, (hole.open, hole.most))
for i in range(20):
    s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": f"flood-{i}"}})
check("cancelling the flood closes every connection", hole.until(0, 5), hole.open)
check("the cancelled flood is never answered", s.silent_for(1) == "silent")
check("the session's tokens never reach an answer or a progress line",
      not any(secret in line for line in s.written) and any(b"notifications/progress" in line for line in s.written),
      [line for line in s.written if secret in line][:2])
subprocess.run(["secret-tool", "clear", "service", "com.tablora.cli", "username", account], check=False)
check("input ended: the server exits cleanly", s.close() == 0)

# A call in flight when input ends is still answered.
s = Server()
initialize(s)
s.send(call("venues_search", {"query": "sushi"}, id="last"))
s.proc.stdin.close()
r = s.reply()
check("input ended: the call in flight is answered", isinstance(r, dict) and r.get("id") == "last", r)
check("input ended: then the server exits", s.proc.wait(timeout=30) == 0)

# Input ends while a wait is pending, plain or as a task: the server ends within a second.
for name, params in [("a plain wait", {}), ("a wait as a task", {"task": {"ttl": 60000}})]:
    s = Server()
    initialize(s, {"tasks": {}} if params else None)
    r = s.ask({"jsonrpc": "2.0", "id": "waiting", "method": "tools/call",
               "params": {"name": "queues_wait", "arguments": {"timeout_seconds": 600}, **params}}, timeout=1)
    check(f"input ended with {name} pending: it waits", r == "timeout" or (isinstance(r, dict) and "task" in r.get("result", {})), r)
    s.proc.stdin.close()
    begun = time.time()
    check(f"input ended with {name} pending: the server ends within a second",
          s.proc.wait(timeout=10) == 0 and time.time() - begun < 1.5, time.time() - begun)

# A stop signal ends the server at once, its requests with it.
s = Server(env)
initialize(s)
s.send(call("auth_login_start", id="stuck"))
hole.until(1)
s.proc.send_signal(signal.SIGTERM)
check("SIGTERM: the server exits", s.proc.wait(timeout=10) == 0)
check("SIGTERM: its requests are closed", hole.until(0, 5), hole.open)

finish("protocol")
