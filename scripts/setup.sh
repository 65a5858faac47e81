#!/usr/bin/env bash
# Installs the Debian packages of one use, each including the one before it:
#   runtime  what the built bot needs to run (a tree copied to a server, the Debian package's
#            Depends)
#   build    what building the bot needs (make install, make deb)
#   test     what the tests need besides (make test, make run): servers, browsers, tools
#   bench    the benchmarks' peers besides (make bench)
# With no use, test. Idempotent: it asks dpkg first and calls apt-get only for what is missing, so
# a warm machine costs a second. `setup.sh --list USE` prints the use's packages, installing none.
set -euo pipefail
cd "$(dirname "$0")/.."

list=false
if [ "${1:-}" = --list ]; then
  list=true
  shift
fi
use=${1:-test}

# What dpkg-shlibdeps finds that the binaries and modules link (tests/deploy/deb_test.sh checks
# that the two agree).
runtime=(
  libc6 libgcc-s1 libstdc++6
  libboost-json1.81.0 libboost-url1.81.0 libssl3 libsqlite3-0 libpq5 libhiredis0.14 libsystemd0
  libspdlog1.10-fmt9 libtomlplusplus3
)
build=(
  build-essential cmake make git pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libssl-dev libsqlite3-dev libhiredis-dev libsystemd-dev libpq-dev
  libspdlog-dev libfmt-dev libtomlplusplus-dev libcli11-dev
)
tests=(
  openssl sqlite3 redis-server systemd postgresql-15 faketime
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-14 libclang-rt-14-dev lintian
  chromium fonts-noto-color-emoji wrk python3-aiohttp python3-asyncpg
)
# Node.js runs the test emulators; some images bring it (with npm) from elsewhere than Debian.
command -v node >/dev/null || tests+=(nodejs)
command -v npm >/dev/null || tests+=(npm)

case "$use" in
  runtime) packages=("${runtime[@]}") ;;
  build) packages=("${runtime[@]}" "${build[@]}") ;;
  test | bench) packages=("${runtime[@]}" "${build[@]}" "${tests[@]}") ;;
  *)
    echo "setup: no use '$use'; it is runtime, build, test or bench" >&2
    exit 2
    ;;
esac

if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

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

# Node.js packages of the end-to-end and browser tests (and of the benchmark peers) from their
# lock files; skipped while node_modules matches the lock.
node_dirs=()
case "$use" in
  test) node_dirs=(tests/e2e) ;;
  bench) node_dirs=(tests/e2e bench/peers) ;;
esac
for dir in "${node_dirs[@]}"; do
  lock="$dir/package-lock.json"
  stamp="$dir/node_modules/.package-lock.json"
  if [ -f "$lock" ] && { [ ! -f "$stamp" ] || [ "$lock" -nt "$stamp" ]; }; then
    echo "setup: installing the Node.js packages of $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
