#!/usr/bin/env bash
# Runs inside a private mount namespace (unshare -rm): an empty /run, so that no session
# bus is where systemd puts one; then a session bus and a keyring there, in the user's own
# runtime folder.
#   minimal_env.sh BIN_DIR SANDBOX_ORIGIN SCRATCH
set -euo pipefail
bin=$1 origin=$2 scratch=$3
here=$(cd "$(dirname "$0")" && pwd)
mount -t tmpfs -o mode=755 tmpfs /run
node "$here/minimal.mjs" "$bin/tablora-mcp" "$origin" no-bus

runtime=/run/user/$(id -u)
mkdir -p -m 755 /run/user
mkdir -m 700 "$runtime"
mkdir -p "$scratch/home"
export HOME=$scratch/home
dbus-daemon --session --address="unix:path=$runtime/bus" --fork --print-pid=3 3>"$scratch/dbus.pid" 2>/dev/null
trap 'kill $(cat "$scratch/dbus.pid") 2>/dev/null || true' EXIT
export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
printf 'throwaway-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gdbus wait --session --timeout 10 org.freedesktop.secrets
unset DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR
node "$here/minimal.mjs" "$bin/tablora-mcp" "$origin" bus
