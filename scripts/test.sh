#!/usr/bin/env bash
# Installs what is missing, builds the release and the sanitizer trees, runs every test in
# both (on a private session bus with its own keyring), fuzzes each fuzz target for a
# bounded time, then builds and checks the Debian package (installing it only when CI is set).
# TABLORA_FUZZ_SECONDS sets the time per fuzz target (default 30; 0 skips fuzzing).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for kind in release asan; do
  scripts/build.sh "$kind"
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
# gnome-keyring 42 now and then aborts when it handles a new caller's call before it has
# recorded the caller (a fault known upstream); the tests that failed while it was down run
# once more, and only then, with the reason printed.
export WITH_KEYRING_ENDINGS
WITH_KEYRING_ENDINGS=$(mktemp)
trap 'rm -f "$WITH_KEYRING_ENDINGS"' EXIT
for dir in build build-asan; do
  echo "== tests in $dir"
  : >"$WITH_KEYRING_ENDINGS"
  if ! scripts/with-keyring.sh ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"; then
    if [ -s "$WITH_KEYRING_ENDINGS" ]; then
      echo "== the keyring daemon ended during the tests in $dir (see above); the tests that failed run once more"
      scripts/with-keyring.sh ctest --test-dir "$dir" --output-on-failure --rerun-failed || status=1
    else
      status=1
    fi
  fi
done
fuzz_seconds=${TABLORA_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzzing, $fuzz_seconds s per target"
  scripts/fuzz.sh "$fuzz_seconds" || status=1
fi
echo "== the Debian package"
tests/package_test.sh build || status=1
exit $status
