// The install command end to end: the real service as root, the command and
// the host application as an unprivileged user, real signed bundles and zips.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/install/install_scene.h"
#include "tests/install/zip_fixture.h"
#include "updater/host_app.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Lines are compared as parsed JSON objects, so the order of keys and the spacing of the printed
// text don't matter, while an extra key or another value fails the test.
const json kReady = {{"ok", true}, {"state", "ready"}};
const json kInstalled = {{"ok", true}, {"state", "installed"}};

json failure(const std::string& message) { return {{"ok", false}, {"error", message}}; }

// A line that isn't JSON makes json::parse throw, so stray text on standard output fails the test
// instead of being skipped.
std::vector<json> parsed(const InstallRun& run) {
    std::vector<json> objects;
    for (const auto& line : run.lines) objects.push_back(json::parse(line));
    return objects;
}

// Reads the bundle on disk. A missing version gives an empty string, which matches none of the
// expected versions.
std::string installedVersion(const UpdateScene& scene) {
    return updater::bundleInfo(scene.installed()).text("CFBundleShortVersionString").value_or("");
}

// Waits until the host application has been started count times.
std::vector<std::string> startsAfter(const UpdateScene& scene, size_t count) {
    // At most 250 waits of 20 ms, about five seconds. The list is returned either way, so a start
    // that never comes shows up as a mismatch, not as a hang.
    for (int i = 0; i < 250 && scene.recordedStarts().size() < count; ++i) std::this_thread::sleep_for(20ms);
    return scene.recordedStarts();
}

bool emptyDirectory(const fs::path& dir) { return fs::is_empty(dir); }

// The scene is built before SetUp moves the process to the new network namespace. The service, the
// application and the command are started later, from the test body, so they inherit that
// namespace and can reach each other.
class InstallCommand : public ::testing::Test {
protected:
    // A private network namespace gives this test its own abstract socket names.
    void SetUp() override { ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root"; }

    // As a member it outlives the Child objects of a test body: those processes are killed and
    // reaped before the scene goes.
    UpdateScene scene;
};

TEST_F(InstallCommand, InstallsTheUpdateKeepsTheOwnerAndReopensTheNewVersion) {
    Child daemon = scene.startDaemon();
    Child app = scene.startApp();
    // The bundle in the archive has another name than the installed one. The version is read back
    // from the installed path, so the update has to take over that path and not land beside it.
    const auto zip = scene.zipOf({scene.makeApp({.version = "2.0", .name = "Kivo 2.0.app"})});

    // Passing &app has the application quit and be reaped at the ready line. Reaping matters,
    // because an ended child keeps its pid until its parent waits for it.
    const auto run = scene.install(zip, app.pid(), &app);

    EXPECT_EQ(parsed(run), (std::vector<json>{kReady, kInstalled})) << run.err;
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(installedVersion(scene), "2.0");
    // The archive belongs to the user and the service runs as root, so either id would show here
    // if the files kept it. lstat checks a link itself, not its target.
    for (const auto& entry : fs::recursive_directory_iterator(scene.installed())) {
        struct stat st {};
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kAppOwner) << entry.path();
        EXPECT_EQ(st.st_gid, kAppGroup) << entry.path();
    }
    EXPECT_EQ(startsAfter(scene, 2), (std::vector<std::string>{"1.0", "2.0"}));
    EXPECT_TRUE(emptyDirectory(scene.userTmp())) << "the temporary directory never survives";
    EXPECT_EQ(scene.leftoversBesideApp(), std::vector<std::string>{}) << "no staging directory or old copy";
    // A timeout would give -1 and a signal 128 or more, so 0 means that the service ended by
    // itself.
    EXPECT_EQ(daemon.wait(30s), 0) << "the service ends itself after a commit";
}

TEST_F(InstallCommand, RefusedUpdatePrintsOneLineAndLeavesTheAppAlone) {
    Child daemon = scene.startDaemon();
    Child app = scene.startApp();
    // The same version as the installed one: equal is not newer.
    const auto zip = scene.zipOf({scene.makeApp({.version = "1.0"})});

    const auto run = scene.install(zip, app.pid(), &app);

    // The failure is the only line. No ready line came, so the application was not asked to quit
    // although &app was passed.
    EXPECT_EQ(parsed(run), std::vector<json>{failure("not newer than the installed Kivo")});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(installedVersion(scene), "1.0");
    // A start that must not happen can't be polled for, so a wrong reopening gets half a second to
    // be recorded.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(scene.recordedStarts(), std::vector<std::string>{"1.0"}) << "not reopened";
    EXPECT_TRUE(emptyDirectory(scene.userTmp()));
    EXPECT_EQ(scene.leftoversBesideApp(), std::vector<std::string>{});
}

// No service is started here. A run that got as far as connecting would report a connection error
// in place of these messages about the archive.
TEST_F(InstallCommand, ArchivesWithoutExactlyOneTopLevelAppAreRefusedBeforeTheServiceIsAsked) {
    const auto app = scene.makeApp({.version = "2.0"});
    const auto other = scene.makeApp({.version = "2.0", .name = "Other.app"});
    const auto nested = scene.userDir() / "Update";
    fs::create_directories(nested);
    // copy_symlinks keeps the links of the bundle as links; by default the copy would hold their
    // targets.
    fs::copy(app, nested / "Kivo.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto upper = scene.makeApp({.version = "2.0", .name = "Kivo.APP"});
    writeFile(scene.userDir() / "notes.txt", "not an app\n");
    writeFile(scene.userDir() / "plain.txt", "this is not a zip archive\n");
    writeZip(scene.userDir() / "escape.zip", {{"../escaped.app/", ZipEntry::directory, "", 0755}});
    // Read-only directories, as an archiver keeps them: the temporary directory still goes.
    writeZip(scene.userDir() / "read-only.zip", {{"Kivo.app/", ZipEntry::directory, "", 0555},
                                                  {"Kivo.app/Contents/", ZipEntry::directory, "", 0555},
                                                  {"Kivo.app/Contents/Info.plist", ZipEntry::file, "x", 0444},
                                                  {"Other.app/", ZipEntry::directory, "", 0500}});
    // A name the service could only be sent repaired, which would then name nothing.
    writeZip(scene.userDir() / "latin1.zip", {{"Kivo \xe9.app/", ZipEntry::directory, "", 0555},
                                               {"Kivo \xe9.app/Contents/", ZipEntry::directory, "", 0755}});

    struct Case {
        std::string name;
        fs::path zip;
        std::string message;
    };
    const std::string missing = (scene.userDir() / "missing.zip").string();
    const std::vector<Case> cases = {
        {"no app", scene.zipOf({scene.userDir() / "notes.txt"}, "none.zip"), "the update has no single app inside"},
        {"two apps", scene.zipOf({app, other}, "two.zip"), "the update has no single app inside"},
        {"app one level down", scene.zipOf({nested}, "nested.zip"), "the update has no single app inside"},
        {"extension in capitals", scene.zipOf({upper}, "upper.zip"), "the update has no single app inside"},
        {"read-only directories", scene.userDir() / "read-only.zip", "the update has no single app inside"},
        {"not a zip", scene.userDir() / "plain.txt", "couldn't unpack the update: Unrecognized archive format"},
        {"missing archive", missing,
         "couldn't unpack the update: Failed to open '" + missing + "': No such file or directory (errno ENOENT 2)"},
        {"escaping entry", scene.userDir() / "escape.zip", "couldn't unpack the update: Path contains '..'"},
        {"name not UTF-8", scene.userDir() / "latin1.zip", "the update's application name is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        // No application runs in this test, so pid 1 only fills the argument: each run has to end
        // before a ready line.
        const auto run = scene.install(c.zip, 1, nullptr);
        ASSERT_EQ(run.lines.size(), 1u) << c.name;
        EXPECT_EQ(json::parse(run.lines[0]), failure(c.message)) << c.name;
        EXPECT_EQ(run.exitStatus, 1) << c.name;
        // The cases share one scene, so files left by one of them would also spoil the check of
        // the next.
        EXPECT_TRUE(emptyDirectory(scene.userTmp())) << c.name;
        EXPECT_FALSE(fs::exists(scene.userDir() / "escaped.app")) << c.name;
    }
}

TEST_F(InstallCommand, UnreachableServiceGivesTheConnectionError) {
    // This archive is a valid update, so the run passes the archive checks and fails only when it
    // looks for the service.
    const auto zip = scene.zipOf({scene.makeApp({.version = "2.0"})});
    const auto run = scene.install(zip, 1, nullptr);
    ASSERT_EQ(run.lines.size(), 1u);
    const json object = json::parse(run.lines[0]);
    EXPECT_EQ(object["ok"], false);
    EXPECT_FALSE(object["error"].get<std::string>().empty());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(emptyDirectory(scene.userTmp()));
}

TEST_F(InstallCommand, AServiceThatDoesNotRunAsRootIsRefused) {
    // This uid owns the installed files, so the unchanged version below comes from the refusal and
    // not from a lack of write permission.
    Child impostor = scene.startDaemon(kAppOwner);
    Child app = scene.startApp();
    const auto zip = scene.zipOf({scene.makeApp({.version = "2.0"})});
    const auto run = scene.install(zip, app.pid(), &app);
    ASSERT_EQ(run.lines.size(), 1u);
    const json object = json::parse(run.lines[0]);
    EXPECT_EQ(object["ok"], false);
    EXPECT_FALSE(object["error"].get<std::string>().empty());
    EXPECT_EQ(installedVersion(scene), "1.0");
    EXPECT_EQ(scene.leftoversBesideApp(), std::vector<std::string>{}) << "the impostor staged nothing";
}

TEST_F(InstallCommand, ServiceKilledDuringTheCommitLeavesTheInstalledAppWhole) {
    Child daemon = scene.startDaemon();
    Child app = scene.startApp();
    const auto zip = scene.zipOf({scene.makeApp({.version = "2.0"})});
    // With no quitApp the application keeps running, which holds the commit at its wait. The
    // callback then kills the service and reaps it before the command's next line is read.
    const auto run = scene.install(zip, app.pid(), nullptr, [&] {
        std::this_thread::sleep_for(300ms);  // the commit is waiting for the app by now
        daemon.kill(SIGKILL);
        daemon.wait(10s);
    });
    ASSERT_EQ(run.lines.size(), 2u) << run.err;
    EXPECT_EQ(json::parse(run.lines[0]), kReady);
    const json object = json::parse(run.lines[1]);
    EXPECT_EQ(object["ok"], false);
    EXPECT_FALSE(object["error"].get<std::string>().empty());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(installedVersion(scene), "1.0");
    // The version alone would also pass for a bundle with some files replaced. Verifying the
    // signature covers the contents and the nested code too.
    const auto verify = runProgram({KIVO_CODESIGN_TOOL, "verify", "--strict", "--nested", scene.installed().string()});
    EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(scene.recordedStarts(), std::vector<std::string>{"1.0"}) << "still running: no second copy";
    EXPECT_TRUE(emptyDirectory(scene.userTmp()));
}

// The full quit timeout once: the product has no shorter setting.
TEST_F(InstallCommand, AppThatNeverQuitsFailsAfterTheTimeoutAndNoSecondCopyStarts) {
    Child daemon = scene.startDaemon();
    Child app = scene.startApp();
    const auto zip = scene.zipOf({scene.makeApp({.version = "2.0"})});
    // The command gets the pid, but nothing asks the application to quit, so this test lasts as
    // long as the command's own timeout.
    const auto run = scene.install(zip, app.pid(), nullptr);
    EXPECT_EQ(parsed(run), (std::vector<json>{kReady, failure("Kivo is still running")}));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(installedVersion(scene), "1.0");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(scene.recordedStarts(), std::vector<std::string>{"1.0"}) << "the running copy is not started again";
    // The staged update has to go after a timeout too, not only after a commit or an early
    // refusal.
    EXPECT_EQ(scene.leftoversBesideApp(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kivo::test
