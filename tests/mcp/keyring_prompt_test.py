#!/usr/bin/env python3
"""tablora-mcp while the desktop keyring asks to be unlocked and nobody answers: a call that
needs the session waits (the server says why on its standard error), other calls and
requests are answered meanwhile, the client's cancel ends the wait, and SIGTERM or the end
of input ends the server within a second whatever waits.

Usage: keyring_prompt_test.py TABLORA_MCP SANDBOX_ORIGIN
The keyring is the scripted Secret Service on a private bus of this script's own."""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402
import mcp_wire  # noqa: E402
from mcp_wire import call, initialize  # noqa: E402

BIN, ORIGIN = sys.argv[1], sys.argv[2]
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
started = []


def private_keyring(mode):
    """A bus of its own with the scripted Secret Service in `mode`; its address."""
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + os.path.join(SUPPORT, "bus.conf"), "--nofork",
                            "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    started.append(bus)
    address = bus.stdout.readline().decode().strip()
    if not address:
        sys.exit("FAIL: the private bus did not start")
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    started.append(subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "fake_secret_service.py"), mode], env=env))
    if subprocess.run(["gdbus", "wait", "--address", address, "--timeout", "10", "org.freedesktop.secrets"]).returncode:
        sys.exit("FAIL: the scripted Secret Service did not start")
    return env


def server(env):
    return mcp_wire.Server(BIN, dict(env, TABLORA_API_URL=ORIGIN), keep_stderr=True)


def cancel(s, id):
    s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": id}})


def ended_within(proc, seconds):
    begun = time.time()
    try:
        status = proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        return "still running after 10 s"
    return status == 0 and time.time() - begun < seconds or (status, time.time() - begun)


try:
    # The first prompt is never answered; those after it are.
    env = private_keyring("prompt-first-never")
    s = server(env)
    initialize(s)
    s.send(call("queues_list", id="stuck"))
    check("a call at an unanswered prompt waits", s.silent_for(1.5) == "silent")
    check("the server says that the keyring asks to be unlocked",
          any(b"the desktop keyring asks to be unlocked" in line for line in s.stderr), s.stderr)
    r = s.ask({"jsonrpc": "2.0", "id": "ping", "method": "ping"}, timeout=5)
    check("ping is answered while the prompt is open", isinstance(r, dict) and r.get("id") == "ping", r)
    r = s.ask(call("auth_status", id="other"), timeout=10)
    check("another call that reads the keyring does not queue behind the prompt",
          isinstance(r, dict) and r.get("id") == "other"
          and r["result"]["structuredContent"].get("error", {}).get("code") == "authentication_required", r)
    cancel(s, "stuck")
    check("the cancelled wait is never answered", s.silent_for(1) == "silent")
    r = s.ask(call("queues_list", id="after"), timeout=10)
    check("the server goes on after the cancel", isinstance(r, dict) and r.get("id") == "after", r)
    check("input ended: the server ends", s.close() == 0)

    # No prompt is ever answered: a stop signal ends the server at once, whatever waits.
    env = private_keyring("prompt-never")
    for how in ("SIGTERM", "end of input"):
        s = server(env)
        initialize(s)
        s.send(call("queues_list", id=1))
        s.send(call("queues_wait", {"timeout_seconds": 30}, id=2))
        check(how + ": the calls wait at the prompt", s.silent_for(1.5) == "silent")
        if how == "SIGTERM":
            s.proc.send_signal(signal.SIGTERM)
        else:
            s.proc.stdin.close()
        check(how + ": the server ends within a second", ended_within(s.proc, 1.5) is True)
finally:
    for p in started:
        p.terminate()
finish("keyring-prompt")
