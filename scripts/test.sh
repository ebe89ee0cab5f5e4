#!/usr/bin/env bash
# Installs what is missing, builds the release and the sanitizer trees, and runs every
# test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for kind in release asan; do
  scripts/build.sh "$kind"
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for dir in build build-asan; do
  echo "== tests in $dir"
  scripts/with-keyring.sh ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" || status=1
done
exit $status
