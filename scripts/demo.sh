#!/usr/bin/env bash
# The demonstration: builds the programs and shows them at work, changing
# nothing on the host. Needs root (it boots a private systemd in namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "scripts/demo.sh needs root" >&2; exit 2; }
scripts/install-deps.sh
dir=$(scripts/build.sh normal | tail -n 1)
echo "built in $dir"
