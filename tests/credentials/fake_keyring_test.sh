#!/usr/bin/env bash
# The real binary against a scripted Secret Service on a private bus with no service
# directories: prompts that complete, complete early, are dismissed, are never answered or
# lose their service;
# no login collection; no Secret Service; no session bus at all.
# Usage: fake_keyring_test.sh TABLORA_BINARY
set -uo pipefail
tablora=$1
here=$(cd "$(dirname "$0")/../support" && pwd)
failures=0 passed=0
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; }
trap cleanup EXIT

start_bus() {
  local out
  out=$(mktemp)
  dbus-daemon --config-file="$here/bus.conf" --nofork --print-address=1 >"$out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$out")
  export DBUS_SESSION_BUS_ADDRESS
  rm -f "$out"
}

start_service() {
  /usr/bin/python3 "$here/fake_secret_service.py" "$1" &
  pids+=($!)
  gdbus wait --session --timeout 10 org.freedesktop.secrets
}

# expect NAME STATUS STDERR-SUBSTRING COMMAND...
expect() {
  local name=$1 status=$2 want=$3
  shift 3
  local err got
  err=$(timeout 20 "$@" 2>&1 >/dev/null)
  got=$?
  if [ "$got" = "$status" ] && [[ "$err" == *"$want"* ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL $name: status $got (want $status), stderr: $err (want: $want)"
    failures=$((failures + 1))
  fi
}

origin=http://127.0.0.1:9
export TABLORA_API_URL=$origin
login_failed="failed to unlock correct collection '/org/freedesktop/secrets/collection/login'"

for mode in prompt-completes prompt-early; do
  start_bus; start_service "$mode"
  expect "$mode" 3 "run \`tablora auth login\` first" "$tablora" auth status
done

start_bus; start_service prompt-dismissed
expect dismissed 1 "read credentials from the operating-system keychain: $login_failed" "$tablora" auth status

start_bus; start_service prompt-vanish
expect vanished 1 "the Secret Service left the bus while its prompt was open" "$tablora" auth status

# A prompt nobody answers: the person is told within seconds what the command waits for.
start_bus; start_service prompt-never
err=$(timeout -s INT 3 "$tablora" auth status 2>&1 >/dev/null)
if [ $? = 124 ] && [ "$err" = "The desktop keyring asks to be unlocked: answer its prompt (waiting up to 2 minutes)" ]; then
  passed=$((passed + 1))
else
  echo "FAIL unanswered prompt: stderr: $err"
  failures=$((failures + 1))
fi

start_bus; start_service no-login
expect no-login-collection 3 "run \`tablora auth login\` first" "$tablora" queues list

start_bus
expect no-secret-service 1 "read credentials from the operating-system keychain: org.freedesktop.Secret.Service.Unlock: " \
  "$tablora" account show

DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus XDG_RUNTIME_DIR=/nonexistent \
  expect no-session-bus 1 "Error [internal_error]: read credentials from the operating-system keychain: connect to the D-Bus session bus: " \
  "$tablora" auth status

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
