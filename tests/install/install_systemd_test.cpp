// The road of an update as a user meets it: the service registered with a real
// systemd (booted in namespaces) and started by socket activation on the
// install command's first connection.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tests/install/install_scene.h"
#include "tests/support/systemd_ns.h"
#include "updater/host_app.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs inside the namespaces as root: the host application and the install
// command as the user; the application quits when the ready line comes.
const char* const kUpdateScript = R"SH(
set -u
app_dir=$1 zip=$2 tmp=$3 record=$4 out=$5
# exec: a background job's pid must be the program's own.
as_user() { exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
(as_user env KIVO_DEMO_RECORD="$record" "$app_dir/Contents/MacOS/Kivo") &
app=$!
for _ in $(seq 100); do [ -s "$record" ] && break; sleep 0.05; done
(as_user env TMPDIR="$tmp" KIVO_DEMO_RECORD="$record" "$app_dir/Contents/MacOS/kivo-updater" install --zip "$zip" --pid "$app" >"$out") &
installer=$!
for _ in $(seq 600); do grep -q '"ready"' "$out" 2>/dev/null && break; sleep 0.1; done
kill -TERM "$app"; wait "$app"
wait "$installer"
echo "status $?" >>"$out"
)SH";

TEST(InstallThroughSystemd, SocketActivatedServiceInstallsTheUpdate) {
    // Registration accepts only a bundle no one but root can change.
    UpdateScene scene(0, 0);
    scene.forgetRecordedApps();
    const auto zip = scene.zipOf({scene.makeApp({.version = "2.0"})});
    const fs::path work = scene.userDir().parent_path() / "ns";
    fs::create_directories(work);
    const fs::path script = work / "update.sh";
    writeFile(script, kUpdateScript);
    SystemdNamespace systemd(work);

    const auto registered =
        systemd.run({(scene.installed() / "Contents/MacOS/kivo-updater").string(), "register", "--quiet"});
    ASSERT_EQ(registered.exitStatus, 0) << registered.out << registered.err;
    EXPECT_EQ(json::parse(registered.out)["status"], "enabled");

    const fs::path out = scene.userDir() / "install.out";
    const auto ran = systemd.run({"/bin/bash", script.string(), scene.installed().string(), zip.string(),
                                  scene.userTmp().string(), scene.record().string(), out.string()},
                                 {.timeout = std::chrono::minutes(4)});
    ASSERT_EQ(ran.exitStatus, 0) << ran.err << systemd.log();

    const auto output = lines(readFile(out));
    ASSERT_EQ(output.size(), 3u) << readFile(out) << systemd.log();
    EXPECT_EQ(json::parse(output[0]), (json{{"ok", true}, {"state", "ready"}}));
    EXPECT_EQ(json::parse(output[1]), (json{{"ok", true}, {"state", "installed"}}));
    EXPECT_EQ(output[2], "status 0");
    EXPECT_EQ(updater::bundleInfo(scene.installed()).text("CFBundleShortVersionString"), "2.0");
    for (int i = 0; i < 250 && scene.recordedStarts().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(scene.recordedStarts(), (std::vector<std::string>{"1.0", "2.0"}));
    EXPECT_TRUE(fs::is_empty(scene.userTmp()));
    EXPECT_EQ(scene.leftoversBesideApp(), std::vector<std::string>{});
    systemd.stop();
}

}  // namespace
}  // namespace kivo::test
