#!/usr/bin/env bash
# The demonstration: sets up the machine, builds the programs and shows both at
# work end to end, changing nothing on the host. Needs root (it boots a private
# systemd in namespaces and runs the update service as root).
#
#   1. an update: Kivo.app 1.0 running as an ordinary user is replaced by 2.0
#      through the socket-activated background service (scripts/demo-update.sh);
#   2. a signing session: a user's identity confirmed in a real dialog, two PDFs
#      signed, published and judged by real validators (scripts/demo-signing.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "scripts/demo.sh needs root" >&2; exit 2; }
scripts/install-deps.sh
dir=$(scripts/build.sh normal | tail -n 1)
echo "built in $dir"
echo
scripts/demo-update.sh "$dir"
echo
scripts/demo-signing.sh "$dir"
