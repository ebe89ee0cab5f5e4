#!/usr/bin/python3
"""Turns the alternating runs and counts of bench/run.sh into bench/RESULTS.md.

A comparison of two commands is the median of their per-round ratios (each round ran every
command of its group once, one after the other), with the 10th and 90th percentiles of
those ratios as its spread."""
import datetime
import json
import os
import platform
import statistics
import subprocess

out = os.environ["out"]
runs = int(os.environ["runs"])


def group(name):
    with open(f"{out}/{name}.json") as f:
        return {c["name"]: c["ms"] for c in json.load(f)["commands"]}


def median(ms):
    return statistics.median(ms)


def ratio(a, b):
    """The median per-round ratio a/b and its 10th-90th percentile spread."""
    r = sorted(x / y for x, y in zip(a, b))
    q = statistics.quantiles(r, n=10) if len(r) >= 2 else [r[0]] * 9
    return statistics.median(r), q[0], q[-1]


def shown(r):
    return f"{r[0]:.2f}× ({r[1]:.2f}–{r[2]:.2f})"


def sh(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()


def verdict(ok):
    return "met" if ok else "**missed**"


def table(g, base, base_name, names):
    rows = ["| command | median ms | against " + base_name + " |", "|---|---:|---|"]
    for n in names:
        escaped = n.replace("|", "\\|")
        against = shown(ratio(g[n], g[base])) if n != base else ""
        rows.append(f"| {escaped} | {median(g[n]):.1f} | {against} |")
    return rows


s, l, b = group("startup"), group("list"), group("large")
hb, hc, hd = group("https-bundle"), group("https-ca"), group("https-default")
cpu = sh("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2").strip()
memory = sh("free -g | awk '/Mem:/ {print $2}'")
system = sh(". /etc/os-release; echo $PRETTY_NAME")
curl_version = sh("curl --version | head -n1 | cut -d' ' -f1-2")
jq_version = sh("jq --version")
with open(f"{out}/machine.txt") as f:
    machine = f.read().strip().splitlines()
lines = [
    "# Benchmark results",
    "",
    f"Measured by `bench/run.sh` on {datetime.date.today().isoformat()}: {os.cpu_count()} cores ({cpu}), "
    f"{memory} GiB, Linux {platform.release()}, {system}; {curl_version}, {jq_version}. Each group of commands ran "
    f"in alternation, {runs} rounds after 3 of warm-up, against the sandbox service on loopback with a private "
    "keyring. A ratio is the median of the per-round ratios, with the 10th to 90th percentile in brackets. "
    "A binary freshly written runs several percent slower here than one that has sat a while (the comparison "
    "programs are built before the groups' warm-up, the program long before): differences under about 8% are "
    "within that effect.",
    "",
    "What else ran when it began (load averages, then the busiest processes):",
    "",
    "```",
    *machine,
    "```",
    "",
    "## Start-up",
    "",
]
empty = "empty C program"
lines += table(s, empty, "the empty C program",
               ["tablora help", "tablora commands", "tablora schema queues.join", "tablora argument error", empty,
                "jq -n '{}'"])
worst = max((ratio(s[n], s[empty]) for n in ["tablora help", "tablora commands", "tablora schema queues.join"]),
            key=lambda r: r[0])
lines += ["", f"Target: `help`, `commands` and `schema` at most 1.15× an empty C program — the slowest "
          f"{worst[0]:.2f}×, {verdict(worst[0] <= 1.15)}."]

floor = "the floor program"
mcp_call = "queues_list through tablora-mcp (warm)"
tab = ratio(l["tablora queues list"], l[floor])
curl = ratio(l["tablora queues list"], l["curl -s"])
pipe = ratio(l["secret-tool | jq | curl | jq -S"], l["tablora queues list"])
lines += [
    "",
    "## A signed-in `queues list` over loopback HTTP (fresh token)",
    "",
    "The floor program makes the three keyring round trips and the one GET that any client must, in C, linked "
    "to libsystemd (`bench/floor.c`).",
    "",
    *table(l, floor, "the floor", ["tablora queues list", floor, "curl -s", "secret-tool | jq | curl | jq -S",
                                   mcp_call]),
    "",
    f"Against bare curl (token given): {shown(curl)}. Targets: at most 1.1× the floor — {tab[0]:.2f}×, "
    f"{verdict(tab[0] <= 1.1)}; at least 6× faster than the pipeline — {pipe[0]:.2f}×, {verdict(pipe[0] >= 6)}.",
]

bundle_vs_curl = ratio(hb["tablora queues list"], hb["curl -s"])
bundle_vs_ca = ratio(hb["tablora queues list"], hc["tablora queues list"])
tls_floor = ratio(hc["tablora queues list"], hc[floor])
lines += [
    "",
    "## HTTPS",
    "",
    "The floor program adds one TLS exchange with OpenSSL, verified as tablora verifies.",
    "",
    "### The same trust on both sides: the system's bundle (and the test CA) in one file",
    "",
    *table(hb, "curl -s", "curl", ["tablora queues list", floor, "curl -s", mcp_call]),
    "",
    "### The same trust on both sides: the test CA alone",
    "",
    *table(hc, floor, "the floor", ["tablora queues list", floor, "curl -s", mcp_call]),
    "",
    "### Each tool's default (a hashed directory for tablora and the floor, the bundle for curl)",
    "",
    *table(hd, "curl -s", "curl", ["tablora queues list", floor, "curl -s", mcp_call]),
    "",
    f"Targets: with the system's bundle in SSL_CERT_FILE at most 0.4× curl with the same file — "
    f"{bundle_vs_curl[0]:.2f}×, {verdict(bundle_vs_curl[0] <= 0.4)}; and at most 1.3× the same command with the "
    f"test CA alone (every certificate of the bundle decoded once, as OpenSSL's loading decodes it) — "
    f"{bundle_vs_ca[0]:.2f}× (rounds of two groups paired), {verdict(bundle_vs_ca[0] <= 1.3)}; "
    f"with the test CA, at most 1.1× the floor — {tls_floor[0]:.2f}×, {verdict(tls_floor[0] <= 1.1)}.",
]

with open(f"{out}/mcp_network.json") as f:
    net = json.load(f)
warm_http, warm_https = median(l[mcp_call]), median(hb[mcp_call])
lines += [
    "",
    "## Tool calls through tablora-mcp",
    "",
    "A warm server (started, initialized and called once before the rounds) answers each `queues_list` from "
    "inside itself, over its kept connection, with the session it keeps in memory; a round is one tools/call "
    "written and its answer read. Each row is in the group above, in alternation with the command line.",
    "",
    "| over | tool call, median ms | `tablora queues list`, median ms |",
    "|---|---:|---:|",
    f"| HTTP | {warm_http:.2f} | {median(l['tablora queues list']):.1f} |",
    f"| HTTPS, the system's bundle | {warm_https:.2f} | {median(hb['tablora queues list']):.1f} |",
    f"| HTTPS, the test CA | {median(hc[mcp_call]):.2f} | {median(hc['tablora queues list']):.1f} |",
    "",
    f"Targets: at most 2 ms over HTTP — {warm_http:.2f} ms, {verdict(warm_http <= 2)}; at most 3 ms over HTTPS "
    f"with the system's bundle — {warm_https:.2f} ms, {verdict(warm_https <= 3)}.",
    "",
    "### Round trips over a network with delay",
    "",
    "This kernel has no netem (`CONFIG_NET_SCH_NETEM` is not set), so a relay on loopback (`bench/delay_relay.py`) "
    "puts 25 ms each way between client and service, and holds a new connection's first bytes for a round trip, "
    "as its TCP handshake would: 50 ms a round trip.",
    "",
    "| over | warm tool call | its round trips | `tablora queues list` | its round trips |",
    "|---|---:|---:|---:|---:|",
] + [f"| {name} | {net[k]['tool call ms']:.0f} ms | {net[k]['tool call round trips']:.2f} | "
     f"{net[k]['command ms']:.0f} ms | {net[k]['command round trips']:.2f} |" for k, name in [("http", "HTTP"), ("https", "HTTPS")]] + [
    "",
    f"Target: a warm tool call costs one round trip — {max(net['http']['tool call round trips'], net['https']['tool call round trips']):.2f}, "
    f"{verdict(max(net['http']['tool call round trips'], net['https']['tool call round trips']) < 1.5)}.",
    "",
    "### Under load: 40 calls at once against a service that answers in 3 s",
    "",
    "Three waves of 40 `queues_list` calls sent together, the relay holding each answer 3 s.",
    "",
    "| wave | answered | took | most requests at the service at once | server's resident memory after |",
    "|---:|---:|---:|---:|---:|",
] + [f"| {i + 1} | {w['answered']} of 40 | {w['seconds']} s | {w['most requests at once']} | {w['resident KiB'] / 1024:.1f} MiB |"
     for i, w in enumerate(net["load"])] + [
    "",
    f"Targets: at most 16 requests at once — {max(w['most requests at once'] for w in net['load'])}, "
    f"{verdict(max(w['most requests at once'] for w in net['load']) <= 16)}; all answered — "
    f"{verdict(all(w['answered'] == 40 for w in net['load']))}; memory flat — "
    f"{net['load'][0]['resident KiB'] / 1024:.1f} MiB after the first wave, {net['load'][-1]['resident KiB'] / 1024:.1f} MiB "
    f"after the last, {verdict(net['load'][-1]['resident KiB'] <= 1.1 * net['load'][0]['resident KiB'])}.",
]

with open(f"{out}/watch_day.json") as f:
    day = json.load(f)
lines += [
    "",
    "### Listening for a day (accelerated)",
    "",
    f"One subscriber, the server reading every 10 ms until it had read {day['readings']:,} times, as often as it "
    "would in a day at the default interval of 30 s; the figures below are scaled back to that interval.",
    "",
    "| requests per reading | requests per hour | CPU time per hour | peak memory over the day |",
    "|---:|---:|---:|---:|",
    f"| {day['requests per reading']:.2f} | {day['requests per hour']:.0f} | {day['cpu seconds per hour'] * 1000:.0f} ms | "
    f"{day['peak KiB'] / 1024:.1f} MiB |",
]

with open(f"{out}/watch_memory.json") as f:
    wm = json.load(f)
lines += [
    "",
    "### A long list watched by many",
    "",
    f"The account holds {wm['entries']:,} waiting entries (an answer of {wm['answer bytes']:,} bytes); the server reads "
    "every 0.5 s. Every listener shares one snapshot of the list and the changes are compared once per reading, so a "
    "listener costs the same whatever the list's size; after a large reading the tree's memory is given back.",
    "",
    "| resident memory: nobody listening | one subscription | and " + f"{wm['waits']} waits | peak | CPU time per reading |",
    "|---:|---:|---:|---:|---:|",
    f"| {wm['idle KiB'] / 1024:.1f} MiB | {wm['one subscription KiB'] / 1024:.1f} MiB | {wm['with the waits KiB'] / 1024:.1f} MiB | "
    f"{wm['peak KiB'] / 1024:.1f} MiB | {wm['cpu ms per reading']:.0f} ms |",
    "",
    f"{wm['burst']} entries booked one after another as fast as the sandbox takes them, under a server with `--notify`: "
    f"{wm['notifications']} notification{'' if wm['notifications'] == 1 else 's'} (one per reading that saw bookings; "
    f"the first said \"{wm['burst summary']}\").",
]

big = int(os.environ["big_bytes"])
jqs = b["curl -s | jq -S ."]
mem = {k: int(os.environ[v]) * 1024 for k, v in [("human", "mem_human"), ("json", "mem_json"), ("jq", "mem_jq")]}
human, compact = ratio(jqs, b["tablora venues search (human)"]), ratio(jqs, b["tablora --json venues search"])
lines += [
    "",
    f"## A large answer ({big:,} bytes of JSON from `venues search`)",
    "",
    "| command | median ms | faster than curl \\| jq | peak memory |",
    "|---|---:|---|---:|",
    f"| tablora venues search (human) | {median(b['tablora venues search (human)']):.1f} | {shown(human)} | "
    f"{mem['human'] / big:.1f}× the body |",
    f"| tablora --json venues search | {median(b['tablora --json venues search']):.1f} | {shown(compact)} | "
    f"{mem['json'] / big:.1f}× the body |",
    f"| curl -s \\| jq -S . | {median(jqs):.1f} | | {mem['jq'] / big:.1f}× the body (jq) |",
    f"| cat (the floor) | {median(b['cat (the floor)']):.1f} | | |",
    "",
    f"Targets: at least 8× faster than jq — human {human[0]:.2f}× ({verdict(human[0] >= 8)}), json "
    f"{compact[0]:.2f}× ({verdict(compact[0] >= 8)}); peak memory at most 4× the body — human "
    f"{mem['human'] / big:.1f}× ({verdict(mem['human'] <= 4 * big)}), json {mem['json'] / big:.1f}× "
    f"({verdict(mem['json'] <= 4 * big)}).",
]

e = os.environ
deep = [(d, int(e[f"deep{d}_bytes"]), int(e[f"out_deep{d}"]), int(e[f"mem_deep{d}"]) * 1024) for d in (200, 400)]
lines += [
    "",
    "## Deep answers, indented (a list of object chains, every level's keys out of order)",
    "",
    "| depth | answer bytes | output bytes | peak memory |",
    "|---:|---:|---:|---:|",
] + [f"| {d} | {a:,} | {o:,} | {m / 2**20:.1f} MiB |" for d, a, o, m in deep] + [
    "",
    f"Target: peak memory independent of the output's size — output ×{deep[1][2] / deep[0][2]:.1f}, peak "
    f"×{deep[1][3] / deep[0][3]:.2f}, {verdict(deep[1][3] <= 1.1 * deep[0][3])}.",
]

lines += [
    "",
    "## Connections per command (counted by the sandbox)",
    "",
    "| command | HTTP connections | TLS handshakes | refreshes |",
    "|---|---:|---:|---:|",
    f"| queues list, fresh token | {e['conn_fresh_http']} | {e['conn_fresh_tls']} | 0 |",
    f"| queues list, due token (refresh, then the call) | {e['conn_due_http']} | {e['conn_due_tls']} | "
    f"{e['refreshes_http']} (HTTP), {e['refreshes_tls']} (HTTPS) |",
    "",
    "Expected: one connection (one handshake) per command, also when it refreshes first.",
]
print("\n".join(lines))
