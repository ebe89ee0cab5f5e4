#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer, ASan and UBSan on, in build-fuzz/, and
# runs each for SECONDS (default 30) from its corpus in tests/fuzz/corpus; what it finds
# new goes to a scratch folder. A failing target prints its report and leaves the input
# in build-fuzz/crashes/: fix the fault, then add the input to the corpus as a regression.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
clang=$(command -v clang++-16 || true)
if [ -z "$clang" ]; then
  echo "fuzz: clang++-16 is missing; run scripts/setup.sh" >&2
  exit 1
fi
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTABLORA_FUZZ=ON -DTABLORA_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzzers
mkdir -p build-fuzz/crashes
status=0
for target in $(sed -n 's/^set(TABLORA_FUZZ_TARGETS \(.*\))$/\1/p' tests/fuzz/CMakeLists.txt); do
  scratch=$(mktemp -d)
  log=build-fuzz/fuzz_$target.log
  echo "== fuzz_$target for $seconds s"
  max_len=$(sed -n "s/^set(TABLORA_FUZZ_MAX_LEN \(.*\))$/\1/p" tests/fuzz/CMakeLists.txt | tr ' ' '\n' | sed -n "s/^$target=//p")
  if build-fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 ${max_len:+-max_len=$max_len} \
      -artifact_prefix=build-fuzz/crashes/"$target"- "$scratch" tests/fuzz/corpus/"$target" >"$log" 2>&1; then
    grep -E '^#[0-9]+ +DONE' "$log" || tail -n 1 "$log"
  else
    tail -n 40 "$log"
    status=1
  fi
  rm -rf "$scratch"
done
exit $status
