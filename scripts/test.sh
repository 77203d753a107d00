#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs the packages, builds the
# normal and the sanitizer trees and runs the whole suite in both. Needs root
# (tests boot systemd and run the service in namespaces and drop to other users).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "scripts/test.sh needs root" >&2; exit 2; }

scripts/install-deps.sh

status=0
for kind in normal sanitize; do
  dir=$(scripts/build.sh "$kind" | tail -n 1)
  echo "== tests: $kind build"
  if ! (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --output-on-failure -j"$(nproc)"); then
    status=1
  fi
done
echo "== fuzzing: every libFuzzer target briefly"
scripts/fuzz.sh || status=1
exit $status
