#!/usr/bin/env bash
# The update half of the demonstration: a signed Kivo.app 1.0 installed in a
# temporary place, its service registered with a private systemd booted in
# namespaces (the host's systemd is never touched), the application running as
# an ordinary user, and kivo-updater install replacing it with 2.0 from a zip.
#
#   scripts/demo-update.sh [build-dir]     (root; after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "scripts/demo-update.sh needs root" >&2; exit 2; }
build=$(realpath "${1:-build}")
pki="$build/codesign-pki"
user=nobody

demo=$(mktemp -d /tmp/kivo-demo-update-XXXXXX)
chmod 0755 "$demo"
systemd_pid=""
cleanup() {
  [ -n "$systemd_pid" ] && tests/support/systemd-ns.sh stop "$systemd_pid" >/dev/null 2>&1 || true
  rm -rf "$demo"
}
trap cleanup EXIT

# make_app <dir> <version>: a Kivo.app whose main executable is the stand-in
# host application, with the updater and its service description, signed with
# the build's test identity.
make_app() {
  local app="$1/Kivo.app" version=$2
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Library/LaunchDaemons"
  cat >"$app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.kivo.desktop</string>
  <key>CFBundleName</key><string>Kivo</string>
  <key>CFBundleExecutable</key><string>Kivo</string>
  <key>CFBundleShortVersionString</key><string>$version</string>
</dict>
</plist>
PLIST
  cat >"$app/Contents/Library/LaunchDaemons/com.kivo.desktop.updater.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>com.kivo.desktop.updater</string>
  <key>BundleProgram</key><string>Contents/MacOS/kivo-updater</string>
  <key>MachServices</key><dict><key>com.kivo.desktop.updater</key><true/></dict>
</dict>
</plist>
PLIST
  install -m 0755 "$build/tools/demo-host/kivo-demo-host" "$app/Contents/MacOS/Kivo"
  install -m 0755 "$build/updater/kivo-updater" "$app/Contents/MacOS/kivo-updater"
  "$build/tools/codesign/kivo-codesign" sign --key "$pki/team.key" --cert "$pki/team.pem" \
    --chain "$pki/chain.pem" --deep --identifier com.kivo.desktop "$app" >/dev/null
}

mkdir -p "$demo/Applications" "$demo/v2" "$demo/home"
make_app "$demo/Applications" 1.0
make_app "$demo/v2" 2.0
(cd "$demo/v2" && zip -qry "$demo/home/Kivo-2.0.zip" Kivo.app)
mkdir -p "$demo/home/tmp"
chown -R "$user:" "$demo/home"
app="$demo/Applications/Kivo.app"

# What the user sees of the installed application: its version and whether it runs.
show_app() {
  local version running
  version=$(grep -A1 CFBundleShortVersionString "$app/Contents/Info.plist" | sed -n 's:.*<string>\(.*\)</string>.*:\1:p')
  running=$(tail -n 1 "$demo/home/starts.log" 2>/dev/null || echo "none")
  echo "   installed version: $version; last start recorded (pid version): $running"
}

echo "== update: a private systemd in namespaces (the host's is not touched)"
systemd_pid=$(tests/support/systemd-ns.sh start "$demo")
inside() { tests/support/systemd-ns.sh run "$systemd_pid" "$@"; }

echo "\$ kivo-updater status"
inside "$app/Contents/MacOS/kivo-updater" status
echo "\$ kivo-updater register"
inside "$app/Contents/MacOS/kivo-updater" register
echo "\$ kivo-updater status"
inside "$app/Contents/MacOS/kivo-updater" status

cat >"$demo/update.sh" <<'SH'
set -u
app=$1 home=$2
as_user() { exec setpriv --reuid=nobody --regid=nogroup --clear-groups env TMPDIR="$home/tmp" KIVO_DEMO_RECORD="$home/starts.log" "$@"; }
(as_user "$app/Contents/MacOS/Kivo") &
kivo=$!
for _ in $(seq 100); do [ -s "$home/starts.log" ] && break; sleep 0.05; done
echo "   Kivo 1.0 runs as pid $kivo (user nobody)"
echo "\$ kivo-updater install --zip $home/Kivo-2.0.zip --pid $kivo"
(as_user "$app/Contents/MacOS/kivo-updater" install --zip "$home/Kivo-2.0.zip" --pid "$kivo" >"$home/install.out") &
installer=$!
for _ in $(seq 600); do grep -q '"ready"' "$home/install.out" 2>/dev/null && break; sleep 0.1; done
sed -n 1p "$home/install.out"
echo "   (the application reads the ready line and quits)"
kill -TERM "$kivo"; wait "$kivo"
wait "$installer"; status=$?
sed -n '2,$p' "$home/install.out"
echo "   install exit status: $status"
for _ in $(seq 100); do [ "$(wc -l <"$home/starts.log")" -ge 2 ] && break; sleep 0.05; done
SH
show_app
inside /bin/bash "$demo/update.sh" "$app" "$demo/home"
show_app
echo "   files beside the application: $(ls -A "$demo/Applications" | tr '\n' ' ')"
echo "\$ kivo-updater status"
inside "$app/Contents/MacOS/kivo-updater" status
echo "\$ kivo-updater unregister"
inside "$app/Contents/MacOS/kivo-updater" unregister
