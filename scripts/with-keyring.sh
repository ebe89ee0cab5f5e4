#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus with its own gnome-keyring, in a throw-away
# HOME, so nothing ever touches the user's own keyring:
#   scripts/with-keyring.sh COMMAND [ARGS...]
# Inside, TABLORA_TEST_KEYRING=1 tells the tests that a Secret Service must be there.
# When WITH_KEYRING_ENDINGS names a file, a line is added to it each time the keyring
# daemon ends during the run.
set -euo pipefail
password=throwaway-test-password
if [ "${1:-}" = "--keyring-daemon" ]; then
  # Started by the bus when org.freedesktop.secrets is asked for: the keyring daemon, with
  # the login keyring created or unlocked. Should it ever end while the tests run, the bus
  # starts it again over the same files, and the log says how it ended.
  status=0
  log=$WITH_KEYRING_SCRATCH/keyring.log
  printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>>"$log" || status=$?
  if [ ! -e "$WITH_KEYRING_SCRATCH/ending" ]; then
    echo "with-keyring: $(date +%T) the keyring daemon ended during the run, with status $status; it last wrote:" >&2
    tail -n 20 "$log" >&2
    if [ -n "${WITH_KEYRING_ENDINGS:-}" ]; then echo "$(date +%T) status $status" >>"$WITH_KEYRING_ENDINGS"; fi
  fi
  exit "$status"
fi
if [ "${1:-}" != "--inside" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/home" "$scratch/runtime"
  chmod 700 "$scratch/runtime"
  # dbus-daemon warns that it may not raise its file limit, which matters to no one here.
  # The filter keeps no descriptor but its own three, or dbus-run-session would wait on it.
  cat >"$scratch/dbus-daemon" <<'WRAPPER'
#!/usr/bin/env bash
filter() {
  local fd
  for fd in $(ls "/proc/$BASHPID/fd"); do
    [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
  done
  exec grep --line-buffered -v 'Failed to set fd limit' >&2
}
exec dbus-daemon "$@" 2> >(filter)
WRAPPER
  chmod +x "$scratch/dbus-daemon"
  # The bus starts the keyring daemon through this script, as a desktop's bus would start it.
  mkdir -p "$scratch/home/.local/share/dbus-1/services"
  cat >"$scratch/home/.local/share/dbus-1/services/org.freedesktop.secrets.service" <<SERVICE
[D-BUS Service]
Name=org.freedesktop.secrets
Exec=$(cd "$(dirname "$0")" && pwd)/$(basename "$0") --keyring-daemon
SERVICE
  env HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_DATA_HOME="$scratch/home/.local/share" \
    WITH_KEYRING_SCRATCH="$scratch" \
    XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
    dbus-run-session --dbus-daemon="$scratch/dbus-daemon" -- "$0" --inside "$@"
  exit $?
fi
shift
# The process that owns the Secret Service's name now; gdbus prints "(uint32 1234,)".
keyring_pid() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null |
    sed -n 's/^(uint32 \([0-9]\+\),)$/\1/p' || true
}
gdbus wait --session --activate org.freedesktop.secrets --timeout 10 org.freedesktop.secrets
if [ -z "$(keyring_pid)" ]; then
  echo "with-keyring: cannot tell the keyring daemon's process" >&2
  exit 1
fi
export TABLORA_TEST_KEYRING=1
status=0
"$@" || status=$?
touch "$WITH_KEYRING_SCRATCH/ending"
# The daemon of now (another than at the start if it was started again), ended before its
# folder goes away.
pid=$(keyring_pid)
if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
fi
exit $status
