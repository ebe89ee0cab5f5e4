#!/usr/bin/env bash
# Measures tablora side by side with what a user would otherwise reach for, and with floor
# programs that do only what any client must, and writes bench/RESULTS.md. The commands of
# a comparison run in alternation, round after round (this machine's speed drifts by a
# third between blocks of runs), and each comparison is the median of its per-round ratios
# with their spread.
#   bench/run.sh            (BENCH_RUNS=N sets the rounds, 30 by default)
# It starts the sandbox (plain, over TLS with a throw-away CA, and with an 8 MB answer) and
# a private keyring, and stops them when done.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ -z "${TABLORA_BENCH_INSIDE:-}" ]; then
  scripts/setup.sh
  scripts/build.sh release >/dev/null
  TABLORA_BENCH_INSIDE=1 exec scripts/with-keyring.sh "$0" "$@"
fi

runs=${BENCH_RUNS:-30}
bin=$root/build
tablora=$bin/tablora
out=$root/bench/out
rm -rf "$out"
mkdir -p "$out"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

echo "== preparing" >&2
# What else the machine is doing, for the report.
{ uptime; ps -eo pcpu,comm --sort=-pcpu | head -n 6; } >"$out/machine.txt"
printf 'int main(void) { return 0; }\n' >"$out/empty.c"
gcc -O2 -o "$out/empty" "$out/empty.c"
gcc -O2 -o "$out/alternate" bench/alternate.c
gcc -O2 -o "$out/floor" bench/floor.c -lsystemd
gcc -O2 -DFLOOR_TLS -o "$out/floor-tls" bench/floor.c -lsystemd -lssl -lcrypto
tests/support/make_test_ca.sh "$out/ca"
# A private trust store: the system's authorities and the test one, as a hashed directory
# (what tablora reads lazily) and as one bundle (what curl loads whole by default).
mkdir -p "$out/trust"
for cert in /etc/ssl/certs/*.pem; do ln -s "$(readlink -f "$cert")" "$out/trust/$(basename "$cert")"; done
cp "$out/ca/ca.pem" "$out/trust/tablora-test-ca.pem"
openssl rehash "$out/trust" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$out/ca/ca.pem" >"$out/bundle.crt"
python3 bench/make_big_answer.py "$out/big.json" 8300000
big_bytes=$(stat -c %s "$out/big.json")
# Two deep answers of the same size: indented, the deeper one's output is four times longer.
python3 bench/make_deep_answer.py "$out/deep200.json" 200 2400000
python3 bench/make_deep_answer.py "$out/deep400.json" 400 2400000

source scripts/sandbox.sh
sandbox() {  # NAME ARGS... ; sets ${NAME}_url
  local name=$1
  shift
  start_sandbox "$name" "$bin" "$out/$name.log" --auto-approve --interval 0 --token-ttl 86400 "$@"
  local pid_var=${name}_pid origin_var=${name}_origin
  pids+=("${!pid_var}")
  printf -v "${name}_url" '%s' "${!origin_var}"
}
sandbox plain
sandbox tls --tls-cert "$out/ca/server.pem" --tls-key "$out/ca/server.key"
sandbox big --search-answer "$out/big.json"
sandbox deep200 --search-answer "$out/deep200.json"
sandbox deep400 --search-answer "$out/deep400.json"
# tablora reads the hashed directory, curl loads the bundle; a trust file set by the
# machine's environment would make both load the system bundle instead.
unset SSL_CERT_FILE
export SSL_CERT_DIR=$out/trust CURL_CA_BUNDLE=$out/bundle.crt
for url in "$plain_url" "$tls_url" "$big_url" "$deep200_url" "$deep400_url"; do
  TABLORA_API_URL=$url "$tablora" auth login --no-browser >/dev/null 2>&1
done
account() { echo "${1#*://}"; }
token() { secret-tool lookup service com.tablora.cli username "$(account "$1")" | jq -r .access_token; }
plain_token=$(token "$plain_url")
tls_token=$(token "$tls_url")
big_token=$(token "$big_url")

alt() {  # NAME NAME COMMAND [NAME COMMAND ...]: the commands in alternation, to $out/NAME.json
  local group=$1
  shift
  echo "== $group" >&2
  "$out/alternate" "$runs" 3 "$@" >"$out/$group.json"
}

alt startup \
  "tablora help" "$tablora help" \
  "tablora commands" "$tablora commands" \
  "tablora schema queues.join" "$tablora schema queues.join" \
  "tablora argument error" "expect 2 $tablora queues" \
  "empty C program" "$out/empty" \
  "jq -n '{}'" "jq -n '{}'"

list=/api/venues/queue/status/
pipeline="secret-tool lookup service com.tablora.cli username $(account "$plain_url") | jq -r .access_token | xargs -I{} curl -s -H 'Authorization: Bearer {}' $plain_url$list | jq -S ."
# Every side of a group runs the same way: the environment is set once, for the group,
# and each command runs directly (through env, a command would pay for env's own start).
(
  export TABLORA_API_URL=$plain_url
  alt list \
    "tablora queues list" "$tablora queues list" \
    "the floor program" "$out/floor $plain_url $(account "$plain_url")" \
    "curl -s" "curl -s -H 'Authorization: Bearer $plain_token' $plain_url$list" \
    "secret-tool | jq | curl | jq -S" "sh -c \"$pipeline\"" \
    "queues_list through tablora-mcp (warm)" "mcp $bin/tablora-mcp queues_list"
)

# HTTPS, each side with the same trust: the system's bundle (with the test CA) as one file,
# then the test CA alone; and each tool's default (a hashed directory for tablora, the
# bundle for curl).
https_group() {  # NAME SSL_CERT_FILE-OR-EMPTY CURL-TRUST
  (
    export TABLORA_API_URL=$tls_url
    if [ -n "$2" ]; then
      export SSL_CERT_FILE=$2
      unset SSL_CERT_DIR
    fi
    unset CURL_CA_BUNDLE
    [ -n "$3" ] || export CURL_CA_BUNDLE=$out/bundle.crt
    alt "$1" \
      "tablora queues list" "$tablora queues list" \
      "the floor program" "$out/floor-tls $tls_url $(account "$tls_url")" \
      "curl -s" "curl -s $3 -H 'Authorization: Bearer $tls_token' $tls_url$list" \
      "queues_list through tablora-mcp (warm)" "mcp $bin/tablora-mcp queues_list"
  )
}
https_group https-bundle "$out/bundle.crt" "--cacert $out/bundle.crt"
https_group https-ca "$out/ca/ca.pem" "--cacert $out/ca/ca.pem"
https_group https-default "" ""

echo "== tool calls over a network with delay, and under load" >&2
python3 bench/mcp_network.py "$bin" "${plain_url##*:}" "${tls_url##*:}" "$out/ca/ca.pem" "$out" >"$out/mcp_network.json"

echo "== a day of listening, accelerated" >&2
python3 bench/watch_day.py "$bin" "$plain_url" >"$out/watch_day.json"

echo "== a long list watched by many, and a burst of bookings" >&2
mkdir -p "$out/watch_memory"
/usr/bin/python3 bench/watch_memory.py "$bin" "$out/watch_memory" >"$out/watch_memory.json"

search=/api/venues/?search=x
(
  export TABLORA_API_URL=$big_url
  alt large \
    "tablora venues search (human)" "$tablora venues search x" \
    "tablora --json venues search" "$tablora --json venues search x" \
    "curl -s | jq -S ." "sh -c \"curl -s -H 'Authorization: Bearer $big_token' '$big_url$search' | jq -S .\"" \
    "cat (the floor)" "cat $out/big.json"
)

echo "== memory" >&2
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
mem_human=$(TABLORA_API_URL=$big_url peak "$tablora" venues search x)
mem_json=$(TABLORA_API_URL=$big_url peak "$tablora" --json venues search x)
mem_jq=$(peak sh -c "curl -s -H 'Authorization: Bearer $big_token' '$big_url$search' | jq -S .")
deep200_bytes=$(stat -c %s "$out/deep200.json") deep400_bytes=$(stat -c %s "$out/deep400.json")
out_deep200=$(TABLORA_API_URL=$deep200_url "$tablora" venues search x | wc -c)
out_deep400=$(TABLORA_API_URL=$deep400_url "$tablora" venues search x | wc -c)
mem_deep200=$(TABLORA_API_URL=$deep200_url peak "$tablora" venues search x)
mem_deep400=$(TABLORA_API_URL=$deep400_url peak "$tablora" venues search x)

echo "== connections" >&2
stat_of() { curl -s "$1/_sandbox/stats" | jq -r ".data.$2"; }
# Connections one command opens: the difference of two look-ups, less the second look-up's own.
connections() {  # URL FIELD COMMAND...
  local url=$1 field=$2
  shift 2
  local before after
  before=$(stat_of "$url" "$field")
  TABLORA_API_URL=$url "$@" >/dev/null
  after=$(stat_of "$url" "$field")
  echo $((after - before - 1))
}
make_due() {  # URL: the stored session's access token expired long ago
  local acc
  acc=$(account "$1")
  secret-tool lookup service com.tablora.cli username "$acc" | jq -c '.access_expiry = "2000-01-01T00:00:00Z"' |
    secret-tool store --label="Password for '$acc' on 'com.tablora.cli'" service com.tablora.cli username "$acc"
}
conn_fresh_http=$(connections "$plain_url" connections "$tablora" queues list)
conn_fresh_tls=$(connections "$tls_url" tls_handshakes "$tablora" queues list)
refresh_before_http=$(stat_of "$plain_url" refreshes)
make_due "$plain_url"
conn_due_http=$(connections "$plain_url" connections "$tablora" queues list)
refreshes_http=$(( $(stat_of "$plain_url" refreshes) - refresh_before_http ))
refresh_before_tls=$(stat_of "$tls_url" refreshes)
make_due "$tls_url"
conn_due_tls=$(connections "$tls_url" tls_handshakes "$tablora" queues list)
refreshes_tls=$(( $(stat_of "$tls_url" refreshes) - refresh_before_tls ))

echo "== writing bench/RESULTS.md" >&2
export out runs big_bytes mem_human mem_json mem_jq deep200_bytes deep400_bytes out_deep200 out_deep400 mem_deep200 \
  mem_deep400 conn_fresh_http conn_fresh_tls conn_due_http conn_due_tls \
  refreshes_http refreshes_tls
/usr/bin/python3 bench/report.py >bench/RESULTS.md
cat bench/RESULTS.md
