#!/usr/bin/env bash
# Runs every fuzzer of the fuzz build for SECONDS each, all at once, and keeps what they found.
# A fuzzer searches from its seeds and its committed corpus (tests/fuzz/seeds/NAME and
# tests/fuzz/corpus/NAME); afterwards the corpus is minimised to a small set of inputs that reach
# the edges the seeds do not (hit counts left out), so that the committed corpus stays small. The
# corpus files named crash-* are the reproducers of fixed faults and always stay. A new crash is
# kept under build/fuzz/findings/NAME/ and makes the script exit 1.
#
# Usage: scripts/fuzz.sh SECONDS   (after `cmake --build --preset fuzz`; `make fuzz` does both)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: scripts/fuzz.sh SECONDS}
build=build/fuzz
list=$build/fuzzers.txt
if [ ! -f "$list" ]; then
  echo "fuzz: $list is missing: build the fuzz preset first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The target's dictionary, when it has one.
dict_option() {
  if [ -f "tests/fuzz/$1.dict" ]; then echo "-dict=tests/fuzz/$1.dict"; fi
}

names=()
binaries=()
pids=()
while read -r name binary; do
  seeds=tests/fuzz/seeds/$name
  corpus=tests/fuzz/corpus/$name
  findings=$build/findings/$name
  mkdir -p "$work/$name/new" "$findings"
  inputs=()
  for dir in "$seeds" "$corpus"; do
    if [ -d "$dir" ]; then inputs+=("$dir"); fi
  done
  # New inputs go to the first directory: a scratch one, merged below.
  # shellcheck disable=SC2046
  nice "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" $(dict_option "$name") \
    "$work/$name/new" "${inputs[@]}" >"$build/findings/$name.log" 2>&1 &
  names+=("$name")
  binaries+=("$binary")
  pids+=($!)
done <"$list"

echo "fuzz: ${names[*]} running for ${seconds} s each; logs in $build/findings/"
failed=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  if ! wait "${pids[$i]}"; then
    failed+=("$name")
    echo "fuzz: $name FAILED, see $build/findings/$name.log and the input in $build/findings/$name/"
  fi
  grep -E 'DONE|^stat::(number_of_executed_units|peak_rss_mb)' "$build/findings/$name.log" |
    sed "s/^/fuzz: $name: /"

  # Merged over a copy of the seeds and the reproducers, so that what the merge adds is what
  # these do not cover.
  seeds=tests/fuzz/seeds/$name
  corpus=tests/fuzz/corpus/$name
  merged=$work/$name/merged
  mkdir -p "$merged" "$corpus"
  if [ -d "$seeds" ]; then cp -r "$seeds/." "$merged/"; fi
  find "$corpus" -maxdepth 1 -name 'crash-*' -exec cp {} "$merged/" \;
  "${binaries[$i]}" -set_cover_merge=1 -use_counters=0 \
    "$merged" "$corpus" "$work/$name/new" >"$work/$name/merge.log" 2>&1 || {
    echo "fuzz: merging the corpus of $name failed:" >&2
    tail -20 "$work/$name/merge.log" >&2
    exit 1
  }
  rm -f "$corpus"/*
  for file in "$merged"/*; do
    if [ ! -e "$seeds/$(basename "$file")" ]; then mv "$file" "$corpus/"; fi
  done
  rmdir --ignore-fail-on-non-empty "$corpus"
  count=$(find "$corpus" -type f 2>/dev/null | wc -l)
  echo "fuzz: $name: corpus $count inputs beyond the seeds"
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
