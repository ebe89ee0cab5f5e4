#!/usr/bin/python3
"""`tablora-mcp install HOST` and `uninstall HOST` for every host, over fixtures of each
host's file (missing, empty, other servers with comments, a different tablora entry,
read-only), each result read by an independent parser of the format (Python's json,
json5 for JSON with comments, tomllib, PyYAML): tablora's entry is what the host takes,
everything else is as it was (comments and order too), a second run changes nothing, a
backup holds the file before each change, a different entry stays without --force, a
read-only file is never written, --dry-run writes nothing; the URL form keeps its token
out of what it prints and the file for the user alone.
Usage: install_test.py BIN_DIR"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import tomllib

import json5
import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402

BIN = os.path.realpath(os.path.join(sys.argv[1], "tablora-mcp"))

# host: (format, user file under HOME, container, the stdio entry it takes)
HOSTS = {
    "claude-code": ("json", ".claude.json", "mcpServers", {"type": "stdio", "command": BIN, "args": []}),
    "claude-desktop": ("json", ".config/Claude/claude_desktop_config.json", "mcpServers", {"command": BIN, "args": []}),
    "vscode": ("jsonc", ".config/Code/User/mcp.json", "servers", {"type": "stdio", "command": BIN, "args": []}),
    "cursor": ("jsonc", ".cursor/mcp.json", "mcpServers", {"command": BIN, "args": []}),
    "codex": ("toml", ".codex/config.toml", "mcp_servers", {"command": BIN, "args": [], "startup_timeout_sec": 60}),
    "gemini": ("jsonc", ".gemini/settings.json", "mcpServers", {"command": BIN, "args": []}),
    "zed": ("jsonc", ".config/zed/settings.json", "context_servers",
            {"source": "custom", "command": BIN, "args": [], "env": {}}),
    "goose": ("yaml", ".config/goose/config.yaml", "extensions",
              {"enabled": True, "name": "tablora", "description": "Tablora reservation queues", "timeout": 300,
               "type": "stdio", "cmd": BIN, "args": [], "envs": {}}),
    "windsurf": ("jsonc", ".codeium/windsurf/mcp_config.json", "mcpServers", {"command": BIN, "args": []}),
}

# Each format: a file with another server, comments and a key after the servers; the same
# with a different tablora entry; and the comment that must survive.
FIXTURES = {
    "json": ('{\n  "theme": "dark",\n  "@C": {\n    "other": {"command": "other-mcp", "args": ["-v"]}\n  },\n'
             '  "after": [1, 2]\n}\n', None),
    "jsonc": ('// the user\'s own settings\n{\n\t"theme": "dark", /* kept */\n\t"@C": {\n\t\t// another server\n'
              '\t\t"other": {"command": "other-mcp", "args": ["-v"],},\n\t},\n\t"after": [1, 2],\n}\n', "// another server"),
    "toml": ('# codex settings\nmodel = "o3"\n\n[@C.other]\ncommand = "other-mcp" # kept\nargs = ["-v"]\n\n'
             '[profiles.fast]\nmodel = "o4-mini"\n', "# kept"),
    "yaml": ('# goose settings\nGOOSE_PROVIDER: openai\n@C:\n  other:\n    enabled: true  # kept\n    type: stdio\n'
             '    cmd: other-mcp\n    args: ["-v"]\nGOOSE_MODEL: gpt-4o\n', "# kept"),
}
DIFFERENT = {
    "json": ('{"@C": {"tablora": {"command": "/old/tablora-mcp"}, "other": {"command": "x"}}}\n'),
    "jsonc": ('{\n  // mine\n  "@C": {\n    "tablora": {"command": "/old/tablora-mcp"}, // old\n    "other": {"command": "x"}\n  }\n}\n'),
    "toml": ('[@C.tablora]\ncommand = "/old/tablora-mcp"\n\n[@C.other]\ncommand = "x"\n'),
    "yaml": ('@C:\n  tablora:\n    cmd: /old/tablora-mcp\n  other:\n    cmd: x\n'),
}


def parse(fmt, text):
    if fmt == "json":
        return json.loads(text) if text.strip() else {}
    if fmt == "jsonc":
        return json5.loads(text) if text.strip() else {}
    if fmt == "toml":
        return tomllib.loads(text)
    return yaml.safe_load(text) or {}


def run(home, *args, cwd=None, user=None):
    env = {"HOME": home, "PATH": os.environ["PATH"]}
    prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] if user is not None else []
    return subprocess.run(prefix + [BIN, *args], env=env, cwd=cwd or home, capture_output=True, text=True, timeout=30)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def without(tree, container):
    out = json.loads(json.dumps(tree))
    out.get(container, {}).pop("tablora", None)
    return out


for host, (fmt, rel, container, entry) in HOSTS.items():
    home = tempfile.mkdtemp()
    path = os.path.join(home, rel)
    try:
        # Missing: the file is made, for the user alone.
        r = run(home, "install", host)
        tree = parse(fmt, read(path)) if os.path.exists(path) else {}
        check(f"{host}, missing: added", r.returncode == 0 and tree.get(container, {}).get("tablora") == entry,
                     (r.returncode, r.stdout, r.stderr, tree))
        check(f"{host}, missing: the user's alone, no backup",
                     stat.S_IMODE(os.stat(path).st_mode) == 0o600 and not os.path.exists(path + ".tablora-backup"))
        # Taken out of a file that holds nothing else: the file reads as before.
        r = run(home, "uninstall", host)
        checks_tree = parse(fmt, read(path))
        check(f"{host}, alone: uninstall takes it out", r.returncode == 0 and not checks_tree.get(container, {}).get("tablora"),
              (r.returncode, r.stdout, r.stderr, read(path)))
        # Empty.
        write(path, "")
        r = run(home, "install", host)
        check(f"{host}, empty: added", r.returncode == 0 and parse(fmt, read(path)).get(container, {}).get("tablora") == entry,
                     (r.stdout, r.stderr))

        # Other servers, comments, keys after: all kept, in their order.
        original = FIXTURES[fmt][0].replace("@C", container)
        write(path, original)
        before = parse(fmt, original)
        dry = run(home, "install", host, "--dry-run")
        check(f"{host}: --dry-run says what it would do and writes nothing",
                     dry.returncode == 0 and "would add tablora" in dry.stdout and read(path) == original, dry.stdout)
        r = run(home, "install", host)
        text = read(path)
        after = parse(fmt, text)
        check(f"{host}, others: added, the rest as it was",
                     r.returncode == 0 and after[container]["tablora"] == entry and without(after, container) == before,
                     (r.stdout, r.stderr, text))
        comment = FIXTURES[fmt][1]
        if comment:
            check(f"{host}, others: comments kept", comment in text and "kept" in text, text)
        keys = [k for k in ("theme", "model", "GOOSE_PROVIDER", container, "after", "profiles", "GOOSE_MODEL") if k in text]
        check(f"{host}, others: order kept", keys == sorted(keys, key=text.index) and text.index("other") < text.index("tablora"),
                     text)
        check(f"{host}, others: the file before is kept", read(path + ".tablora-backup") == original)
        again = run(home, "install", host)
        check(f"{host}: a second run changes nothing", again.returncode == 0 and "nothing changed" in again.stdout
                     and read(path) == text and read(path + ".tablora-backup") == original, again.stdout)

        # Taken out: the rest as it was, comments too; a second time, nothing.
        r = run(home, "uninstall", host)
        removed = read(path)
        check(f"{host}: uninstall takes out tablora alone",
                     r.returncode == 0 and parse(fmt, removed) == parse(fmt, original) and (not comment or comment in removed),
                     (r.stdout, r.stderr, removed))
        again = run(home, "uninstall", host)
        check(f"{host}: a second uninstall changes nothing", again.returncode == 0 and "nothing changed" in again.stdout
                     and read(path) == removed, again.stdout)

        # A different tablora entry stays unless --force.
        different = DIFFERENT[fmt].replace("@C", container)
        write(path, different)
        r = run(home, "install", host)
        check(f"{host}, different: refused (6), unchanged", r.returncode == 6 and "--force" in r.stderr and read(path) == different,
                     (r.returncode, r.stderr))
        r = run(home, "install", host, "--force")
        after = parse(fmt, read(path))
        check(f"{host}, different: --force replaces it, the other server kept",
                     r.returncode == 0 and after[container]["tablora"] == entry and after[container]["other"]["cmd" if fmt == "yaml" else "command"] == "x"
                     and read(path + ".tablora-backup") == different, (r.stdout, r.stderr, read(path)))

        # Read-only: never written, whoever runs it.
        write(path, original)
        os.chmod(path, 0o444)
        r = run(home, "install", host)
        check(f"{host}, read-only: refused, unchanged", r.returncode == 1 and "read-only" in r.stderr and read(path) == original,
                     (r.returncode, r.stderr))
        # A broken file is never overwritten.
        os.chmod(path, 0o644)
        write(path, original[: len(original) // 2] + "\n@@@\n")
        broken = read(path)
        r = run(home, "install", host)
        check(f"{host}, broken: refused with its line, unchanged", r.returncode == 1 and "line" in r.stderr and read(path) == broken,
                     (r.returncode, r.stderr))
    finally:
        shutil.rmtree(home)

# Letters beyond ASCII in strings and comments (toml++ is handed them as placeholders).
home = tempfile.mkdtemp()
path = os.path.join(home, ".codex/config.toml")
accented = '# réglages de José\n[mcp_servers.autre]\ncommand = "/home/josé/bin/outil" # à garder\nargs = ["ünïcödé", "日本"]\n'
write(path, accented)
r = run(home, "install", "codex")
after = read(path)
check("codex, accented: added, the rest byte for byte", r.returncode == 0 and after.startswith(accented)
      and tomllib.loads(after)["mcp_servers"]["autre"]["command"] == "/home/josé/bin/outil", (r.stdout, r.stderr, after))
r = run(home, "uninstall", "codex")
check("codex, accented: taken out again", r.returncode == 0 and tomllib.loads(read(path)) == tomllib.loads(accented), (r.stdout, r.stderr))
shutil.rmtree(home)

# Another user: a file the user cannot write is refused with why (the test may run as root).
if os.geteuid() == 0:
    home = tempfile.mkdtemp()
    path = os.path.join(home, ".cursor/mcp.json")
    write(path, '{"mcpServers": {}}\n')
    os.chown(home, 65534, 65534)
    os.chown(os.path.dirname(path), 65534, 65534)
    r = run(home, "install", "cursor", user=65534)
    check("a file another user owns: refused, unchanged", r.returncode == 1 and read(path) == '{"mcpServers": {}}\n',
                 (r.returncode, r.stderr))
    shutil.rmtree(home)

# The project's file, and the URL form with its token kept out of what is printed.
home = tempfile.mkdtemp()
project = os.path.join(home, "project")
os.makedirs(project)
r = run(home, "install", "vscode", "--scope", "project", cwd=project)
check("vscode, project: .vscode/mcp.json", r.returncode == 0
             and json5.loads(read(os.path.join(project, ".vscode/mcp.json")))["servers"]["tablora"]["command"] == BIN, (r.stdout, r.stderr))
r = run(home, "install", "goose", "--scope", "project", cwd=project)
check("goose has no project file: usage (2)", r.returncode == 2, r.stderr)
token_file = os.path.join(home, "token")
for host, holds in [("claude-code", lambda e, t: e == {"type": "http", "url": "http://127.0.0.1:8123/mcp",
                                                         "headers": {"Authorization": f"Bearer {t}"}}),
                    ("codex", lambda e, t: e == {"url": "http://127.0.0.1:8123/mcp", "http_headers": {"Authorization": f"Bearer {t}"}}),
                    ("goose", lambda e, t: e["type"] == "streamable_http" and e["headers"] == {"Authorization": f"Bearer {t}"})]:
    fmt, rel, container, _ = HOSTS[host]
    r = run(home, "install", host, "--url", "http://127.0.0.1:8123/mcp", "--token-file", token_file)
    token = read(token_file).strip()
    path = os.path.join(home, rel)
    check(f"{host}, URL: the token in the host's headers, the file the user's alone, the token not printed",
                 r.returncode == 0 and holds(parse(fmt, read(path))[container]["tablora"], token)
                 and stat.S_IMODE(os.stat(path).st_mode) == 0o600 and token not in r.stdout + r.stderr, (r.stdout, r.stderr))
r = run(home, "install", "cursor", "--url", "http://evil.example/mcp", "--token-file", token_file)
check("a URL that is not this machine's: refused (2), the token goes nowhere", r.returncode == 2, r.stderr)
r = run(home, "install", "claude-desktop", "--url", "http://127.0.0.1:8123/mcp", "--token-file", token_file)
check("a host whose file takes no URL: refused (2)", r.returncode == 2, r.stderr)
r = run(home, "install", "no-such-host")
check("an unknown host: usage (2) naming the hosts", r.returncode == 2 and "claude-code" in r.stderr, r.stderr)
shutil.rmtree(home)
finish("install")
