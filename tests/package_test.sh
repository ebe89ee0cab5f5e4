#!/usr/bin/env bash
# Builds the Debian package from BUILD_DIR, installs it with apt-get on this machine, and
# checks the installed program, its manual page and its bash completion.
# Usage: package_test.sh BUILD_DIR
set -uo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)
passed=0 failed=0
check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL: $name"; failed=$((failed + 1)); fi
}

(cd "$build" && cpack -G DEB >/dev/null) || { echo "FAIL: cpack"; exit 1; }
deb=$(cd "$build" && pwd)/tablora_0.1.2_amd64.deb
as_root=(env DEBIAN_FRONTEND=noninteractive)
[ "$(id -u)" -eq 0 ] || as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
check "apt-get install ./tablora_0.1.2_amd64.deb" \
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "$deb" </dev/null >/dev/null

check "the package holds no sandbox" bash -c "! dpkg -L tablora | grep -q sandbox"
check "Depends names the runtime libraries" bash -c \
  "dpkg-deb -f '$deb' Depends | grep -q libcurl4 && dpkg-deb -f '$deb' Depends | grep -q libsystemd0"
check "Recommends an opener and a Secret Service" bash -c \
  "dpkg-deb -f '$deb' Recommends | grep -q xdg-utils && dpkg-deb -f '$deb' Recommends | grep -q gnome-keyring"
check "tablora version runs from /usr/bin" bash -c \
  "[ \"\$(/usr/bin/tablora --json version)\" = '{\"version\":\"0.1.2\"}' ]"
check "man -w tablora finds the page" bash -c "[ \"\$(man -w tablora)\" = /usr/share/man/man1/tablora.1.gz ]"
check "the page has no groff warnings" bash -c \
  "[ -z \"\$(groff -ww -mdoc -Tutf8 -z '$source_dir/doc/tablora.1' 2>&1)\" ]"

complete_words() {
  bash -c 'source /usr/share/bash-completion/bash_completion
           source /usr/share/bash-completion/completions/tablora
           COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
           _tablora; echo "${COMPREPLY[*]}"' _ "$@"
}
[ "$(complete_words tablora queues j)" = "join" ] && passed=$((passed + 1)) || { echo "FAIL: completes queues j"; failed=$((failed + 1)); }
[ "$(complete_words tablora --json schema queues.l)" = "queues.leave" ] && passed=$((passed + 1)) || { echo "FAIL: completes schema ids"; failed=$((failed + 1)); }
[ "$(complete_words tablora queues join --party)" = "--party-size" ] && passed=$((passed + 1)) || { echo "FAIL: completes join flags"; failed=$((failed + 1)); }
[ "$(complete_words tablora --output "")" = "human json" ] && passed=$((passed + 1)) || { echo "FAIL: completes output modes"; failed=$((failed + 1)); }

echo "package: $passed passed, $failed failed"
[ "$failed" = 0 ]
