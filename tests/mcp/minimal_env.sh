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
# The keyring daemon finds an existing one through XDG_RUNTIME_DIR, and keeps its files in
# XDG_DATA_HOME: it must see only this runtime folder and these files, or it would talk to
# the keyring of the tests outside, or share its files with it.
export HOME=$scratch/home XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork --print-pid=3 3>"$scratch/dbus.pid" 2>/dev/null
printf 'throwaway-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gdbus wait --session --timeout 10 org.freedesktop.secrets
keyring_pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | sed -n 's/^(uint32 \([0-9]\+\),)$/\1/p')
trap 'kill $keyring_pid $(cat "$scratch/dbus.pid") 2>/dev/null || true' EXIT
unset DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR
node "$here/minimal.mjs" "$bin/tablora-mcp" "$origin" bus
