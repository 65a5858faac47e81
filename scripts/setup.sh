#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Idempotent: it asks
# dpkg first and calls apt-get only for what is missing, so a warm machine costs a second.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake make git pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libssl-dev openssl libsqlite3-dev sqlite3 libhiredis-dev redis-server libsystemd-dev systemd
  libpq-dev postgresql-15
  libspdlog-dev libfmt-dev libtomlplusplus-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-14 libclang-rt-14-dev
  chromium fonts-noto-color-emoji wrk python3-aiohttp python3-asyncpg
)
# Node.js runs the test emulators; some images bring it (with npm) from elsewhere than Debian.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then as_root=(sudo -n); fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# Node.js packages of the end-to-end and browser tests (and, with --bench, of the benchmark peers)
# from their lock files; skipped while node_modules matches the lock.
node_dirs=(tests/e2e)
if [ "${1:-}" = "--bench" ]; then node_dirs+=(bench/peers); fi
for dir in "${node_dirs[@]}"; do
  lock="$dir/package-lock.json"
  stamp="$dir/node_modules/.package-lock.json"
  if [ -f "$lock" ] && { [ ! -f "$stamp" ] || [ "$lock" -nt "$stamp" ]; }; then
    echo "setup: installing the Node.js packages of $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
