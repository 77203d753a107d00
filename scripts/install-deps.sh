#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demonstration need.
# Idempotent; needs root.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the programs
  libplist-dev nlohmann-json3-dev libarchive-dev uuid-dev libssl-dev libsystemd-dev
  libutf8proc-dev libnss3-dev libnss3-tools p11-kit p11-kit-modules libp11-kit-dev libgtk-3-dev
  libcurl4-openssl-dev ca-certificates
  # the service's system: systemd, the system bus, polkit
  systemd dbus polkitd pkexec util-linux mount iproute2 e2fsprogs
  # tests and the demonstration
  openssl python3 softhsm2 xvfb xdotool imagemagick poppler-utils qpdf libqpdf-dev zip unzip
  tinyproxy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
