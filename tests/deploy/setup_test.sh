#!/usr/bin/env bash
# What building the bot asks for: `make install` sets up only the build packages, which hold no
# test server, browser or test tool; a build without the tests configures without looking for any
# of them; and the runtime packages are libraries, no development package among them.
# Usage: setup_test.sh SOURCE_DIR
set -euo pipefail
source=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

build=$(bash "$source/scripts/setup.sh" --list build)
tests=$(bash "$source/scripts/setup.sh" --list test)
for tool in postgresql-15 redis-server chromium clang-14 wrk libgtest-dev libbenchmark-dev lintian \
  python3-aiohttp; do
  grep -qx "$tool" <<<"$tests" || fail "the test packages lack $tool"
  ! grep -qx "$tool" <<<"$build" || fail "the build packages hold $tool, which only tests need"
done
! grep -- '-dev$' <(bash "$source/scripts/setup.sh" --list runtime) ||
  fail "the runtime packages hold a development package"

plan=$(make -n -C "$source" install PREFIX="$tmp/prefix" 2>&1)
grep -q 'scripts/setup.sh build' <<<"$plan" || fail "make install does not set up the build: $plan"
! grep -q 'scripts/setup.sh test' <<<"$plan" || fail "make install sets up the tests: $plan"

cmake -S "$source" -B "$tmp/build" -DBUILD_TESTING=OFF --trace-expand >"$tmp/trace" 2>&1 ||
  fail "a build without the tests does not configure: $(tail -5 "$tmp/trace")"
if grep -E 'find_package\((GTest|benchmark)|find_program\(TOPUP_(NODE|LINTIAN|SYSTEMD_ANALYZE)' \
  "$tmp/trace"; then
  fail "a build without the tests looks for what only the tests need"
fi
echo "the build asks for the build packages only"
