#!/usr/bin/env bash
# The demonstration: builds the programs and shows them at work, changing
# nothing on the host. Needs root (it boots a private systemd in namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "scripts/demo.sh needs root" >&2; exit 2; }
scripts/install-deps.sh
dir=$(scripts/build.sh normal | tail -n 1)
echo "built in $dir"

# --- registration ---
# A demonstration host bundle in a root-owned temporary directory, a private
# systemd booted in namespaces, and the service registered and removed there.
demo=$(mktemp -d /tmp/kivo-demo-XXXXXX)
systemd_pid=""
cleanup() {
  [ -n "$systemd_pid" ] && tests/support/systemd-ns.sh stop "$systemd_pid" || true
  rm -rf "$demo"
}
trap cleanup EXIT

app="$demo/Kivo.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Library/LaunchDaemons"
cat >"$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.kivo.desktop</string>
  <key>CFBundleName</key><string>Kivo</string>
  <key>CFBundleExecutable</key><string>kivo-updater</string>
  <key>CFBundleShortVersionString</key><string>1.0</string>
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
  <key>ProgramArguments</key><array><string>kivo-updater</string><string>daemon</string></array>
  <key>MachServices</key><dict><key>com.kivo.desktop.updater</key><true/></dict>
</dict>
</plist>
PLIST
install -m 0755 "$dir/updater/kivo-updater" "$app/Contents/MacOS/kivo-updater"

echo "== registration, inside a private systemd (the host's is not touched)"
systemd_pid=$(tests/support/systemd-ns.sh start "$demo")
updater() {
  echo "\$ kivo-updater $*"
  tests/support/systemd-ns.sh run "$systemd_pid" "$app/Contents/MacOS/kivo-updater" "$@" || true
}
updater status
updater register
updater status
tests/support/systemd-ns.sh run "$systemd_pid" systemctl --no-pager status com.kivo.desktop.updater.socket | head -n 3 || true
updater unregister
updater status
