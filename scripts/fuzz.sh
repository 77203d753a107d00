#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# briefly from a fresh corpus; fails if any target finds a crash, a leak or a
# hang. Crashing inputs are kept in build-fuzz/crashes/.
#   scripts/fuzz.sh [seconds per target]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
dir=build-fuzz

# Libraries get coverage instrumentation too (fuzzer-no-link); the fuzz
# targets add libFuzzer's own main.
CC=clang CXX=clang++ cmake -S . -B "$dir" -DKIVO_FUZZ=ON -DKIVO_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j"$(nproc)" --target kivo_fuzzers

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
crashes="$dir/crashes"
status=0
while IFS='|' read -r name executable dict seeds; do
  [ -n "$name" ] || continue
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$work/$name/artifacts/")
  [ -z "$dict" ] || args+=(-dict="$dict")
  corpora=("$work/$name/corpus")  # new inputs go to the first folder only
  [ -z "$seeds" ] || [ ! -d "$seeds" ] || corpora+=("$seeds")
  echo "== fuzz: $name (${seconds}s)"
  if "$executable" "${args[@]}" "${corpora[@]}" >"$work/$name/log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/$name/log" || true
  else
    status=1
    echo "fuzz target $name failed:"
    tail -n 80 "$work/$name/log"
    mkdir -p "$crashes/$name"
    for input in "$work/$name/artifacts"/*; do
      [ -e "$input" ] || continue
      cp "$input" "$crashes/$name/"
      echo "input kept in $crashes/$name/$(basename "$input"):"
      od -A x -t x1z "$input" | head -n 20
    done
  fi
done <"$dir/fuzzers.txt"
exit $status
