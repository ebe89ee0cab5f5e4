#!/usr/bin/env python3
"""Proxy choice and host handling of the real binary, seen from recording listeners on
loopback: which listener is contacted (the service, an http proxy, a SOCKS5 proxy), what
it is asked (the CONNECT target, the SOCKS5 request) and which TLS server name arrives.
Generated environments and origins are compared with a model of the rules written here,
and, on the cases where their documented rules agree, with curl. Names resolve through a
hosts file bind-mounted over /etc/hosts in a private mount namespace (unshare -rm); the
machine's own file is never touched.

Usage: proxy_differential.py BUILD_DIR [CASES]"""
import ipaddress
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

BUILD = sys.argv[1]
CASES = int(sys.argv[2]) if len(sys.argv) > 2 else 300
TABLORA = os.path.join(BUILD, "tablora")
failures = []


def fail(what):
    failures.append(what)
    print("MISMATCH " + what, file=sys.stderr)


# --- recording listeners ---------------------------------------------------------------

class Log:
    def __init__(self):
        self.lock = threading.Lock()
        self.events = []

    def add(self, event):
        with self.lock:
            self.events.append(event)

    def take(self):
        with self.lock:
            events, self.events = self.events, []
        return events


log = Log()


def listen():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def serve(listener, handle):
    def loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=guarded, args=(handle, conn), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def guarded(handle, conn):
    try:
        conn.settimeout(20)
        handle(conn)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        conn.close()


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            raise ValueError("cut short")
        data += more
    return data


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(4096)
        if not more:
            raise ValueError("cut short")
        data += more
    return data


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(16384)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()


def make_trust(folder):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=differential CA", "-keyout", "ca.key", "-out", "ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=svc.test",
        "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:svc.test,DNS:*.svc.test,DNS:vm,DNS:localhost,IP:127.0.0.1,IP:0.0.0.0\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "server.ext", "-out", "server.pem")


scratch = tempfile.mkdtemp(prefix="tablora-differential-")
make_trust(scratch)
BODY = b'{"version":1,"data":null,"error":{"code":"temporarily_unavailable","message":"later","retryable":true}}'

service = listen()
SERVICE_PORT = service.getsockname()[1]
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(os.path.join(scratch, "server.pem"), os.path.join(scratch, "server.key"))
tls.sni_callback = lambda sock, name, ctx: log.add(("sni", name))


def handle_service(conn):
    s = tls.wrap_socket(conn, server_side=True)
    head = read_head(s)
    length = re.search(rb"(?i)content-length: *(\d+)", head)
    rest = head[head.index(b"\r\n\r\n") + 4:]
    if length:
        read_exactly(s, int(length.group(1)) - len(rest)) if int(length.group(1)) > len(rest) else None
    s.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
              b"Content-Length: " + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)
    s.close()


def handle_http_proxy(conn):
    head = read_head(conn).decode("latin-1")
    method, target, _ = head.split("\r\n")[0].split(" ", 2)
    log.add(("http", method, target))
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    relay(conn, socket.create_connection(("127.0.0.1", SERVICE_PORT)))


def handle_socks(conn):
    _, n = read_exactly(conn, 2)
    read_exactly(conn, n)
    conn.sendall(b"\x05\x00")
    _, _, _, kind = read_exactly(conn, 4)
    if kind == 1:
        host = socket.inet_ntop(socket.AF_INET, read_exactly(conn, 4))
    elif kind == 4:
        host = socket.inet_ntop(socket.AF_INET6, read_exactly(conn, 16))
    else:
        host = read_exactly(conn, read_exactly(conn, 1)[0]).decode("latin-1")
    port = int.from_bytes(read_exactly(conn, 2), "big")
    log.add(("socks", kind, host, port))
    conn.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
    relay(conn, socket.create_connection(("127.0.0.1", SERVICE_PORT)))


http_proxy, socks = listen(), listen()
HTTP_PORT, SOCKS_PORT = http_proxy.getsockname()[1], socks.getsockname()[1]
serve(service, handle_service)
serve(http_proxy, handle_http_proxy)
serve(socks, handle_socks)

HOSTS = os.path.join(scratch, "hosts")
with open(HOSTS, "w") as f:
    # The resolver reads names from this file as they are written, so the absolute forms
    # are listed beside the others.
    f.write("127.0.0.1 localhost svc.test svc.test. api.svc.test api.svc.test. vm vm.\n::1 localhost\n")


def inside(command, env):
    """Runs a command with the hosts file above in a private mount namespace."""
    wrapper = ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', HOSTS]
    return subprocess.run(wrapper + command, env=env, capture_output=True, text=True, timeout=60)


# --- the model -------------------------------------------------------------------------

def without_dot(host):
    return host[:-1] if len(host) > 1 and host.endswith(".") else host


def as_address(text):
    try:
        a = ipaddress.ip_address(text)
    except ValueError:
        return None
    return a.ipv4_mapped if isinstance(a, ipaddress.IPv6Address) and a.ipv4_mapped else a


def is_loopback(host):
    if host.lower() == "localhost":
        return True
    a = as_address(host)
    return a is not None and (a.is_loopback if a.version == 6 else a in ipaddress.ip_network("127.0.0.0/8"))


def port_of(text):
    return int(text) if re.fullmatch(r"[0-9]+", text) and int(text) <= 65535 else None


def entry_covers(entry, host, port):
    """One no_proxy entry read by its documented shapes; anything else covers nothing."""
    m = re.fullmatch(r"\[([^\]]*)\](?::(.*))?", entry)
    if m:
        name, written = m.group(1), m.group(2)
    elif entry.count(":") == 1:
        name, written = entry.split(":")
    else:
        name, written = entry, None
    if written is not None:
        if port_of(written) is None or port_of(written) != port:
            return False
    target = as_address(host)
    if "/" in name:
        network, bits = name.split("/", 1)
        net = as_address(network)
        if net is None or target is None or not re.fullmatch(r"[0-9]+", bits) or int(bits) > net.max_prefixlen:
            return False
        if net.version != target.version:
            return False
        return target in ipaddress.ip_network(f"{net}/{int(bits)}", strict=False)
    if as_address(name) is not None:
        return target is not None and as_address(name) == target
    if target is not None:
        return False
    name = without_dot(name.lower())
    if name.startswith("."):
        name = name[1:]
    bare = without_dot(host.lower())
    return name != "" and not name.startswith(".") and (bare == name or bare.endswith("." + name))


def first_set(env, names):
    for name in names:
        if env.get(name):
            return env[name]
    return None


def model(host, port, env):
    """What should be seen: (the listener's record or None, the TLS server name)."""
    host = host.lower()
    bare = without_dot(host)
    sni = None if as_address(bare) is not None else bare
    direct = (None, sni)
    if is_loopback(bare):
        return direct
    proxy = first_set(env, ["https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"])
    if proxy is None:
        return direct
    exceptions = first_set(env, ["no_proxy", "NO_PROXY"]) or ""
    for entry in exceptions.split(","):
        entry = entry.strip(" \t")
        if entry == "*" or (entry and entry_covers(entry, host, port)):
            return direct
    scheme = proxy.split("://")[0].lower() if "://" in proxy else "http"
    shown = f"[{host}]" if ":" in host else host
    if scheme == "http":
        return (("http", "CONNECT", f"{shown}:{port}"), sni)
    if scheme == "socks5h":
        a = as_address(host)
        kind = 3 if a is None else (1 if a.version == 4 else 4)
        return (("socks", kind, host if a is None else str(a), port), sni)
    a = as_address(host) or ipaddress.ip_address("127.0.0.1")
    return (("socks", 1 if a.version == 4 else 4, str(a), port), sni)


def observed(events):
    # Host names compare without regard to case.
    asked = [e[:2] + (e[2].lower(),) + e[3:] for e in events if e[0] in ("http", "socks")]
    names = [e[1] for e in events if e[0] == "sni"]
    return (asked[0] if len(asked) == 1 else (None if not asked else tuple(asked)),
            names[0] if len(names) == 1 else ("no handshake" if not names else tuple(names)))


# --- generated cases -------------------------------------------------------------------

HOSTS_WRITTEN = ["svc.test", "SVC.Test", "svc.test.", "api.svc.test", "Api.Svc.Test.", "vm", "vm.", "0.0.0.0",
                 "localhost", "127.0.0.1"]
PROXIES = [f"http://127.0.0.1:{HTTP_PORT}", f"http://127.0.0.1:000{HTTP_PORT}", f"127.0.0.1:{HTTP_PORT}",
           f"socks5h://127.0.0.1:{SOCKS_PORT}", f"socks5://127.0.0.1:{SOCKS_PORT}", f"HTTP://127.0.0.1:{HTTP_PORT}/"]
ENTRIES = ["svc.test", ".svc.test", "svc.test.", "SVC.TEST", "test", ".test", "vm", "vm.", "other.example", "*",
           "0.0.0.0", "0.0.0.0/8", "0.0.0.0/32", "0.0.0.0/", "0.0.0.0/x", "0.0.0.0/33", "0.0.0.0/8 junk", "/-1",
           "10.0.0.0/8", f"svc.test:{SERVICE_PORT}", f"svc.test:000{SERVICE_PORT}", "svc.test:1", "svc.test:x",
           f"0.0.0.0:{SERVICE_PORT}", "api.svc.test", ".api.svc.test", "[::1]", "::/0", "..", "."]
# Shapes that curl 7.88 documents as tablora does: names with or without a leading dot
# (any case), IPv4 addresses and IPv4 CIDR ranges, no ports, and "*" as the whole list
# (curl takes it as a wildcard only there); targets without a trailing dot. curl then
# contacts the same listener with the same question, up to the case of the name it
# passes on (host names are case-insensitive; curl keeps the case as written).
AGREED_ENTRIES = ["svc.test", ".svc.test", "SVC.TEST", "test", "vm", "other.example", "0.0.0.0", "0.0.0.0/8",
                  "0.0.0.0/32", "10.0.0.0/8", "api.svc.test"]
AGREED_HOSTS = ["svc.test", "SVC.Test", "api.svc.test", "vm", "0.0.0.0"]
AGREED_PROXIES = [f"http://127.0.0.1:{HTTP_PORT}", f"socks5h://127.0.0.1:{SOCKS_PORT}", f"socks5://127.0.0.1:{SOCKS_PORT}"]


def generate(rng, agreed):
    env = {}
    if rng.random() < 0.85:
        env[rng.choice(["https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"])] = rng.choice(AGREED_PROXIES if agreed else PROXIES)
    if rng.random() < 0.7:
        pool = AGREED_ENTRIES if agreed else ENTRIES
        entries = [rng.choice(pool) for _ in range(rng.randint(1, 3))]
        listed = rng.choice([",", ", ", " ,"]).join(entries)
        env[rng.choice(["no_proxy", "NO_PROXY"])] = "*" if agreed and rng.random() < 0.1 else listed
    host = rng.choice(AGREED_HOSTS if agreed else HOSTS_WRITTEN)
    written_port = str(SERVICE_PORT) if agreed or rng.random() < 0.7 else "00" + str(SERVICE_PORT)
    return host, written_port, env


def base_env(extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch}
    env.update(extra)
    return env


def run_tablora(host, written_port, env):
    full = base_env(env)
    full["SSL_CERT_FILE"] = os.path.join(scratch, "ca.pem")
    full["TABLORA_API_URL"] = f"https://{host}:{written_port}"
    r = inside([TABLORA, "--json", "--no-browser", "auth", "login"], full)
    return r.returncode == 7 and "temporarily_unavailable" in r.stdout, r.stdout + r.stderr


def run_curl(host, env):
    full = base_env(env)
    r = inside(["curl", "-sS", "--cacert", os.path.join(scratch, "ca.pem"), "-X", "POST", "-o", "/dev/null",
                "-w", "%{http_code}", f"https://{host}:{SERVICE_PORT}/api/cli/auth/device/code/"], full)
    return r.stdout == "503", r.stdout + r.stderr


def check(tool, run, host, port, env):
    log.take()
    ok, output = run()
    got = observed(log.take())
    want = model(host, port, env)
    what = f"{tool} https://{host}:{port} {sorted(env.items())}"
    if not ok:
        fail(f"{what}: did not reach the service: {output.strip()}")
    elif got != want:
        fail(f"{what}: saw {got}, the rules say {want}")
    return got


def main():
    probe = inside(["true"], base_env({}))
    if probe.returncode != 0:
        print("cannot make a private mount namespace: " + probe.stderr, file=sys.stderr)
        sys.exit(1)
    rng = random.Random(int(os.environ.get("TABLORA_DIFFERENTIAL_SEED", "20261217")))
    seen = set()
    for _ in range(CASES):
        host, written_port, env = generate(rng, False)
        got = check("tablora", lambda: run_tablora(host, written_port, env), host, SERVICE_PORT, env)
        seen.add(got[0][0] if got[0] else "direct")
    compared = 0
    for _ in range(CASES // 3):
        host, written_port, env = generate(rng, True)
        ours = check("tablora", lambda: run_tablora(host, written_port, env), host, SERVICE_PORT, env)
        theirs = check("curl", lambda: run_curl(host, env), host, SERVICE_PORT, env)
        compared += 1
        if ours != theirs:
            fail(f"tablora and curl differ on https://{host} {sorted(env.items())}: {ours} against {theirs}")
    if seen != {"direct", "http", "socks"}:
        fail(f"the generated cases reached only {sorted(seen)}")
    shutil.rmtree(scratch, ignore_errors=True)
    print(f"{CASES} generated cases against the model, {compared} also against curl: {len(failures)} mismatches")
    sys.exit(1 if failures else 0)


main()
