#!/usr/bin/env bash
# A short tour of tablora: installs what is missing, builds, and runs a few commands,
# printing each command line and what it answered.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
scripts/build.sh release >/dev/null || exit 1
tablora=build/tablora

run() {
  printf '\n$ tablora %s\n' "$*"
  "$tablora" "$@"
  printf '(exit status %d)\n' "$?"
}

run commands
run schema queues.join
run --json version
run --json schema queues.lst
exit 0
