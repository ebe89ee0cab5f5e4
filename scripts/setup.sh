#!/usr/bin/env bash
# Installs the Debian packages needed to build and test tablora, and the tests' npm
# packages. Idempotent: when everything is present it returns without touching apt or npm.
#   scripts/setup.sh          everything the tests need
#   scripts/setup.sh demo     only what the demo builds and runs
set -euo pipefail
say() { echo "setup: $*" >&2; }

# What building the program and the sandbox, and running the demo, need.
packages=(
  build-essential cmake g++ pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libsystemd-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev libtomlplusplus-dev libyaml-dev
  dbus dbus-daemon gnome-keyring libglib2.0-bin jq
)
tests=yes
if [ "${1:-}" = demo ]; then
  tests=
else
  packages+=(
    libsecret-tools python3 python3-dbus python3-gi
    curl chromium tinyproxy microsocks zsh fish shellcheck
    mandoc man-db hyperfine time openssl bash-completion dpkg-dev file
    clang-16 libclang-rt-16-dev python3-icalendar khal python3-json5 python3-yaml
  )
  # Node.js drives Chromium and the MCP clients; Debian's will do where the machine has none.
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${#missing[@]} Debian packages: ${missing[*]}"
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  [ "$(id -u)" -eq 0 ] || as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  log=$(mktemp)
  if ! { "${as_root[@]}" apt-get update -qq && "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
      </dev/null >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
fi

[ -n "$tests" ] || exit 0
# The tests' npm packages, pinned by their lock files: playwright-core (it brings no
# browser of its own), the MCP clients, and the official conformance suite with the
# Node.js 22 it runs on (a package of the npm registry). npm's own output goes to a log.
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in browser mcp conformance; do
  here=$root/tests/$dir
  if [ ! -f "$here/node_modules/.package-lock.json" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
    say "installing the npm packages of tests/$dir"
    if ! (cd "$here" && npm ci --no-audit --no-fund --loglevel=error </dev/null >"$here/npm.log" 2>&1); then
      cat "$here/npm.log" >&2
      exit 1
    fi
  fi
done
