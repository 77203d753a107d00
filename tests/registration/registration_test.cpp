// status, register and unregister of kivo-updater, run from a test bundle
// against a real systemd booted in namespaces (with its own system bus and
// polkitd), as root and as other users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/codesign/signing_fixture.h"
#include "tests/support/systemd_ns.h"
#include "tests/support/test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Registration enables and starts the socket unit, while the service unit is left to be started by
// a connection. Hence the tests ask is-enabled and is-active of the socket, and ExecStart and
// MainPID of the service.
constexpr const char* socketUnit = "com.kivo.desktop.updater.socket";
constexpr const char* serviceUnit = "com.kivo.desktop.updater.service";

// Users the polkit rules inside know: one it lets manage units and run pkexec,
// one it refuses, one it lets manage units but not run pkexec; anyone else gets
// polkit's default (an administrator must authenticate, and there is no agent
// to ask).
constexpr uid_t allowedUser = 2;   // bin
constexpr uid_t refusedUser = 3;   // sys
constexpr uid_t unitsOnlyUser = 4; // sync
constexpr uid_t plainUser = 1;     // daemon

// The rules match users by name while the tests switch to them by number, so the numbers above
// must belong to bin, sys, sync and daemon in the user database. Daemon is named in no rule and
// falls through to NOT_HANDLED. Sync gets YES for systemd's actions and NO for pkexec, which lets
// a test get past stopping a unit and then fail at removing its file.
const char* const polkitRules = R"(
polkit.addRule(function(action, subject) {
    var ours = action.id.indexOf("org.freedesktop.systemd1.") == 0 ||
               action.id == "org.freedesktop.policykit.exec";
    if (!ours) return polkit.Result.NOT_HANDLED;
    if (subject.user == "bin") return polkit.Result.YES;
    if (subject.user == "sys") return polkit.Result.NO;
    if (subject.user == "sync") {
        return action.id == "org.freedesktop.policykit.exec" ? polkit.Result.NO : polkit.Result.YES;
    }
    return polkit.Result.NOT_HANDLED;
});
)";

// What one run of the updater left behind. The object stays null unless stdout was exactly one
// line, and is a discarded value if that line was not JSON. Calling value() on either throws,
// which ends the test as a failure.
struct Outcome {
    int exitStatus = -1;
    json object;
    // All of stdout, kept so that a failed expectation can show what was really printed.
    std::string raw;
};

// Every test boots a systemd of its own over a fresh temporary directory, so no units carry over
// from one test to the next. Bundles are built and changed from the outside by path, while the
// updater and the tools that inspect its work run inside through systemd_.
class RegistrationTest : public ::testing::Test {
protected:
    // The order matters: the rules file has to be written before the namespace that is given its
    // path is constructed. Without root the assertion returns first and systemd_ stays null.
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "these tests boot systemd and need root";
        // Other users run the bundle's program too; the directory stays root's.
        fs::permissions(dir_.path(), fs::perms(0755));
        // The namespace's files get a subdirectory apart from the bundles, which the tests create
        // beside it, chown and make writable.
        fs::create_directory(dir_.path() / "ns");
        writeFile(dir_.path() / "ns/test.rules", polkitRules);
        systemd_ = std::make_unique<SystemdNamespace>(dir_.path() / "ns",
                                                      SystemdOptions{.polkitRules = dir_.path() / "ns/test.rules"});
    }

    // Destroys the namespace while the directory it was given still exists. This also runs after a
    // SetUp that gave up, where resetting a null pointer does nothing.
    void TearDown() override { systemd_.reset(); }

    // Builds and signs a bundle in its own subdirectory of dir_ and returns the bundle's path. A
    // test that needs several bundles must pass different names. Signing comes last because the
    // signature covers the contents: a test that edits a file afterwards has to sign again, unless
    // a broken signature is what it wants.
    fs::path bundle(const std::string& sub = "app", bool withPlist = true) {
        fs::create_directories(dir_.path() / sub);
        const fs::path app = makeHostBundle(dir_.path() / sub, {.withDaemonPlist = withPlist});
        sign(app, Signer{}, {"--deep", "--identifier", "com.kivo.desktop"});
        return app;
    }

    // Runs the bundle's own copy of the updater inside the namespace, so the path of the app
    // decides which bundle is asked about. Without a uid the run is the one the tests take as
    // root's.
    Outcome updater(const fs::path& app, const std::vector<std::string>& arguments,
                    std::optional<uid_t> uid = std::nullopt) {
        std::vector<std::string> argv = {(app / "Contents/MacOS/kivo-updater").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const ProcessResult result = systemd_->run(argv, {.uid = uid});
        Outcome outcome{result.exitStatus, json(), result.out};
        const auto outputLines = lines(result.out);
        // Holds for failed commands too: errors are reported within the one JSON line, and stderr
        // stays empty. These are expectations, not assertions, so the caller still gets the
        // outcome.
        EXPECT_EQ(outputLines.size(), 1u) << "stdout: " << result.out << " stderr: " << result.err;
        EXPECT_EQ(result.err, "");
        // The last argument turns parse exceptions off, so malformed output gives a discarded
        // value here instead of throwing.
        if (outputLines.size() == 1) outcome.object = json::parse(outputLines.front(), nullptr, false);
        return outcome;
    }

    ProcessResult inside(const std::vector<std::string>& argv) { return systemd_->run(argv); }

    // The exit status is deliberately not looked at: is-active and is-enabled exit nonzero for
    // states such as "inactive" or "disabled", and the word they print is what the tests compare.
    // Trailing newlines are cut so that it can be compared directly.
    std::string systemctl(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"systemctl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const ProcessResult result = inside(argv);
        std::string out = result.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // The name is relative to systemd's directory for local units and may contain a subdirectory,
    // as in "sockets.target.wants/" followed by the socket's name.
    bool unitFileExists(const std::string& name) {
        return inside({"test", "-e", "/etc/systemd/system/" + name}).exitStatus == 0;
    }

    // Registered by root, then disabled by an administrator: installed, waiting for approval.
    void installDisabled(const fs::path& app) {
        ASSERT_EQ(updater(app, {"register"}).exitStatus, 0);
        // Disabling removes the link that starts the socket at boot, and --now stops it as well.
        // The unit files stay, which is the difference between requiresApproval and notRegistered.
        ASSERT_EQ(inside({"systemctl", "disable", "--now", socketUnit}).exitStatus, 0);
        ASSERT_EQ(updater(app, {"status"}).object.value("status", ""), "requiresApproval");
    }

    // The program the service unit runs, as systemd has it.
    std::string serviceProgram() {
        // systemctl prints a structure such as "{ path=/a/b ; argv[]=/a/b daemon ; ... }". Here
        // "path=" is found at 2 and the next " ;" at 11, so the result is the 11 - 2 - 5 = 4
        // characters from position 7: "/a/b".
        const std::string execStart = systemctl({"show", "-P", "ExecStart", serviceUnit});
        const auto from = execStart.find("path=");
        // Returning the whole text makes a failed comparison show what systemd did answer.
        if (from == std::string::npos) return execStart;
        return execStart.substr(from + 5, execStart.find(" ;", from) - from - 5);
    }

    // Connects to the service's socket inside, as a client would; the
    // connection starts the service. The program then running, or "" if it
    // did not start.
    std::string programStartedByAConnection() {
        // Joining another network namespace changes the calling process, so a child does it and
        // the test itself stays where it is. The child leaves with _exit, which skips the exit
        // handlers and buffered output it inherited from the test program.
        const pid_t child = fork();
        if (child == 0) {
            // Abstract socket names belong to a network namespace, so the service's name can be
            // reached only from the one systemd runs in.
            const std::string ns = "/proc/" + std::to_string(systemd_->pid()) + "/ns/net";
            const int nsFd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            // Status 2 means the namespace could not be entered and 3 that the socket or the
            // connection failed, which the message in the parent lets one tell apart.
            if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) _exit(2);
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const char name[] = "com.kivo.desktop.updater";
            // The copy starts at the second byte: the first stays zero from the initialisation,
            // which marks the name as abstract. systemctl shows that byte as "@".
            memcpy(address.sun_path + 1, name, sizeof name - 1);
            // Every byte within the length counts as part of an abstract name, so the length must
            // stop before the terminating zero. With sun_path at offset 2 and a name of 24
            // characters it is 2 + 1 + 25 - 1 = 27.
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof name - 1);
            _exit(fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? 0 : 3);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "connect failed: " << status;
        // A successful connect only shows that the socket listens; systemd starts the service
        // afterwards. The loop therefore polls, sleeping 200 times 50 ms, about 10 s, besides the
        // time the commands take.
        for (int i = 0; i < 200; ++i) {
            const std::string pid = systemctl({"show", "-P", "MainPID", serviceUnit});
            // systemd reports a MainPID of 0 while the unit has no main process.
            if (pid != "0" && !pid.empty()) {
                // The pid is the one systemd knows, so the link is read inside as well. It names
                // the file really being executed, not just the one written in the unit.
                std::string exe = inside({"readlink", "/proc/" + pid + "/exe"}).out;
                while (!exe.empty() && exe.back() == '\n') exe.pop_back();
                return exe;
            }
            // A failed unit ends the wait early. The caller gets the same empty string as after a
            // timeout.
            if (systemctl({"is-failed", serviceUnit}) == "failed") return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

    // Checks the parts of a reply that must agree: ok, the registration state, whether an error is
    // present, and the exit status, 0 for ok and 1 otherwise. The state is independent of ok,
    // since requiresApproval can come with success and enabled with a failed unregister.
    void expectObject(const Outcome& outcome, bool ok, const std::string& status, bool withError) {
        // The default is the opposite of what is expected, so a reply without "ok" fails here
        // instead of passing by accident.
        EXPECT_EQ(outcome.object.value("ok", !ok), ok) << outcome.raw;
        EXPECT_EQ(outcome.object.value("status", ""), status) << outcome.raw;
        EXPECT_EQ(outcome.object.contains("error"), withError) << outcome.raw;
        EXPECT_EQ(outcome.exitStatus, ok ? 0 : 1) << outcome.raw;
    }

    TempDir dir_{"kivo-registration-"};
    // Declared after dir_ and so destroyed before it, even where TearDown has not run.
    std::unique_ptr<SystemdNamespace> systemd_;
};

TEST_F(RegistrationTest, StatusWithoutThePropertyListIsNotFound) {
    const fs::path app = bundle("app", false);
    const Outcome outcome = updater(app, {"status"});
    expectObject(outcome, true, "notFound", false);
    EXPECT_EQ(outcome.object.value("bundle", ""), app.string());

    // The same missing file that status reports as a plain state is an error for register, which
    // cannot do its work without it.
    const Outcome registered = updater(app, {"register", "--quiet"});
    expectObject(registered, false, "notFound", true);
    EXPECT_NE(registered.object.value("error", "").find("ENOENT"), std::string::npos) << registered.raw;
}

TEST_F(RegistrationTest, StatusWithThePropertyListAndNothingInstalledIsNotRegistered) {
    const fs::path app = bundle();
    // The surplus argument is there on purpose: status accepts it and answers as usual.
    const Outcome outcome = updater(app, {"status", "extra"});
    expectObject(outcome, true, "notRegistered", false);
    EXPECT_EQ(outcome.object.value("bundle", ""), app.string());
    // Non-root callers read it over the system bus.
    expectObject(updater(app, {"status"}, plainUser), true, "notRegistered", false);
}

TEST_F(RegistrationTest, RegisterInstallsEnablesAndStartsTheSocket) {
    const fs::path app = bundle();
    expectObject(updater(app, {"register"}), true, "enabled", false);
    expectObject(updater(app, {"status"}), true, "enabled", false);
    expectObject(updater(app, {"status"}, plainUser), true, "enabled", false);

    EXPECT_EQ(systemctl({"is-enabled", socketUnit}), "enabled");
    EXPECT_EQ(systemctl({"is-active", socketUnit}), "active");
    // The "@" marks an abstract name, and SequentialPacket corresponds to the SOCK_SEQPACKET that
    // programStartedByAConnection uses. Changing either side alone would break the connection.
    EXPECT_EQ(systemctl({"show", "-P", "Listen", socketUnit}), "@com.kivo.desktop.updater (SequentialPacket)");
    // The " ;" after "daemon" closes the argument list, so this also shows that no further
    // argument follows.
    EXPECT_NE(systemctl({"show", "-P", "ExecStart", serviceUnit})
                  .find("argv[]=" + (app / "Contents/MacOS/kivo-updater").string() + " daemon ;"),
              std::string::npos);
    // The soft limit is the one the service meets (systemd's default: 1024).
    EXPECT_EQ(systemctl({"show", "-P", "LimitNOFILESoft", serviceUnit}), "65536");
    // These settings would give the service its own /tmp, hide home directories or make system
    // directories read-only. The unit must leave them off; an empty value is accepted as well as
    // "no".
    for (const char* setting : {"PrivateTmp", "ProtectHome", "ProtectSystem"}) {
        const std::string value = systemctl({"show", "-P", setting, serviceUnit});
        EXPECT_TRUE(value == "no" || value == "") << setting << "=" << value;
    }
    // Generated, root-owned files, not links into the bundle.
    for (const char* unit : {socketUnit, serviceUnit}) {
        // stat does not follow links unless told to, so a unit linked into the bundle would show
        // up as "symbolic link".
        const ProcessResult stat = inside({"stat", "-c", "%F %U %a", std::string("/etc/systemd/system/") + unit});
        EXPECT_EQ(stat.out, "regular file root 644\n") << unit;
    }
}

// Registering again is not an error, and the socket is still listening afterwards.
TEST_F(RegistrationTest, RegisterTwiceStaysEnabled) {
    const fs::path app = bundle();
    expectObject(updater(app, {"register", "--quiet"}), true, "enabled", false);
    expectObject(updater(app, {"register", "--quiet"}), true, "enabled", false);
    EXPECT_EQ(systemctl({"is-active", socketUnit}), "active");
}

TEST_F(RegistrationTest, UnregisterStopsDisablesAndRemovesBothUnits) {
    const fs::path app = bundle();
    expectObject(updater(app, {"register"}), true, "enabled", false);
    expectObject(updater(app, {"unregister"}), true, "notRegistered", false);
    EXPECT_FALSE(unitFileExists(socketUnit));
    EXPECT_FALSE(unitFileExists(serviceUnit));
    EXPECT_FALSE(unitFileExists(std::string("sockets.target.wants/") + socketUnit));
    // Compared with "active" alone, because the exact word systemd uses for a unit whose file is
    // gone does not matter here.
    EXPECT_NE(systemctl({"is-active", socketUnit}), "active");
    expectObject(updater(app, {"status"}), true, "notRegistered", false);
}

TEST_F(RegistrationTest, UnregisterWithNothingRegisteredFailsWithSystemdsError) {
    // The bundle is in order and has its property list, so the failure comes from there being no
    // unit to stop or remove. systemd's own D-Bus error name must reach the caller.
    const Outcome outcome = updater(bundle(), {"unregister"});
    expectObject(outcome, false, "notRegistered", true);
    EXPECT_NE(outcome.object.value("error", "").find("org.freedesktop.DBus.Error.FileNotFound"), std::string::npos)
        << outcome.raw;
}

TEST_F(RegistrationTest, RegisterRefusesBundlesSomeoneButRootCanChange) {
    struct Case {
        const char* name;
        // Applied after signing. The cases alter modes and owners but no contents, so what is
        // refused is who could change the bundle and not its signature. Both paths are passed
        // because some cases spoil the directory that holds the bundle.
        void (*spoil)(const fs::path& dir, const fs::path& app);
    };
    static const Case cases[] = {
        {"bundle writable by others", [](const fs::path&, const fs::path& app) { fs::permissions(app, fs::perms(0757)); }},
        {"MacOS writable by the group",
         [](const fs::path&, const fs::path& app) { fs::permissions(app / "Contents/MacOS", fs::perms(0775)); }},
        {"executable owned by a user",
         [](const fs::path&, const fs::path& app) {
             ASSERT_EQ(chown((app / "Contents/MacOS/kivo-updater").c_str(), plainUser, plainUser), 0);
         }},
        {"directory above owned by a user",
         [](const fs::path& dir, const fs::path&) { ASSERT_EQ(chown(dir.c_str(), plainUser, plainUser), 0); }},
        {"world-writable directory above without the sticky bit",
         [](const fs::path& dir, const fs::path&) { fs::permissions(dir, fs::perms(0777)); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for every case, case0 to case4, keeps one case's owner or mode from causing
        // the refusal in the next.
        const fs::path dir = dir_.path() / ("case" + std::to_string(index++));
        // bundle() takes a name relative to dir_, so the last component is passed and not the
        // whole path.
        const fs::path app = bundle(dir.filename().string());
        c.spoil(dir, app);
        const Outcome outcome = updater(app, {"register", "--quiet"});
        expectObject(outcome, false, "notRegistered", true);
        EXPECT_NE(outcome.object.value("error", "").find("refusing to register"), std::string::npos) << outcome.raw;
        EXPECT_FALSE(unitFileExists(socketUnit));
    }
}

TEST_F(RegistrationTest, RegisterRefusesBundlesNotSignedByTheMaker) {
    struct Case {
        const char* name;
        // Unlike in the test above, owners and modes stay acceptable here and the signature is
        // what is spoiled: made by another signer, no longer matching the contents, or removed.
        void (*spoil)(const fs::path& app);
    };
    static const Case cases[] = {
        {"another team's signature", [](const fs::path& app) { sign(app, Signer{"other"}, {"--deep"}); }},
        {"a file changed after signing",
         [](const fs::path& app) { writeFile(app / "Contents/Resources-added.txt", "not sealed\n"); }},
        {"unsigned",
         [](const fs::path& app) { fs::remove_all(app / "Contents/_CodeSignature"); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = bundle("unsigned" + std::to_string(index++));
        c.spoil(app);
        const Outcome outcome = updater(app, {"register", "--quiet"});
        expectObject(outcome, false, "notRegistered", true);
        EXPECT_NE(outcome.object.value("error", "").find("refusing to register"), std::string::npos) << outcome.raw;
        EXPECT_FALSE(unitFileExists(serviceUnit));
    }
}

TEST_F(RegistrationTest, RegisterAcceptsOnlyAPropertyListDescribingThisDaemon) {
    // Entries of the dictionary; %APP% stands for the bundle's path.
    static const struct {
        const char* name;
        const char* entries;
        // Text the error must contain. It ties a refusal to the entry that was changed, so a case
        // cannot pass because the bundle was refused for another reason.
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"BundleProgram",
         "<key>Label</key><string>com.kivo.desktop.updater</string>"
         "<key>BundleProgram</key><string>Contents/MacOS/kivo-updater</string>"
         "<key>MachServices</key><dict><key>com.kivo.desktop.updater</key><true/></dict>",
         nullptr},
        {"absolute Program",
         "<key>Label</key><string>com.kivo.desktop.updater</string>"
         "<key>Program</key><string>%APP%/Contents/MacOS/kivo-updater</string>"
         "<key>MachServices</key><dict><key>com.kivo.desktop.updater</key><dict/></dict>",
         nullptr},
        {"absolute first ProgramArguments",
         "<key>Label</key><string>com.kivo.desktop.updater</string>"
         "<key>ProgramArguments</key><array><string>%APP%/Contents/MacOS/kivo-updater</string>"
         "<string>daemon</string></array>"
         "<key>MachServices</key><dict><key>com.kivo.desktop.updater</key><true/></dict>",
         nullptr},
        {"another Label",
         "<key>Label</key><string>com.example.other</string>"
         "<key>BundleProgram</key><string>Contents/MacOS/kivo-updater</string>"
         "<key>MachServices</key><dict><key>com.kivo.desktop.updater</key><true/></dict>",
         "Label"},
        {"service not offered",
         "<key>Label</key><string>com.kivo.desktop.updater</string>"
         "<key>BundleProgram</key><string>Contents/MacOS/kivo-updater</string>"
         "<key>MachServices</key><dict><key>com.kivo.desktop.updater</key><false/></dict>",
         "MachServices"},
        {"another program in the bundle",
         "<key>Label</key><string>com.kivo.desktop.updater</string>"
         "<key>BundleProgram</key><string>Contents/MacOS/other</string>"
         "<key>MachServices</key><dict><key>com.kivo.desktop.updater</key><true/></dict>",
         "does not name the program"},
        {"a program outside the bundle",
         "<key>Label</key><string>com.kivo.desktop.updater</string>"
         "<key>ProgramArguments</key><array><string>/bin/sh</string></array>"
         "<key>MachServices</key><dict><key>com.kivo.desktop.updater</key><true/></dict>",
         "does not name the program"},
        {"a relative ProgramArguments",
         "<key>Label</key><string>com.kivo.desktop.updater</string>"
         "<key>ProgramArguments</key><array><string>kivo-updater</string></array>"
         "<key>MachServices</key><dict><key>com.kivo.desktop.updater</key><true/></dict>",
         "does not name the program"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = bundle("case" + std::to_string(index++));
        std::string entries = c.entries;
        // Replaces one occurrence, 5 being the length of the marker, and no case uses it more than
        // once. The path is known only after the bundle has been made, so it cannot be in the
        // table.
        if (const auto at = entries.find("%APP%"); at != std::string::npos) entries.replace(at, 5, app.string());
        writeFile(app / "Contents/Library/LaunchDaemons/com.kivo.desktop.updater.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
                      "</dict></plist>\n");
        // Writing the list has invalidated the signature made by bundle(). Without signing again,
        // register would refuse over the signature and the list would not be what is tested.
        sign(app, Signer{}, {"--deep", "--identifier", "com.kivo.desktop"});
        const Outcome outcome = updater(app, {"register", "--quiet"});
        if (!c.error) {
            expectObject(outcome, true, "enabled", false);
            // Clears the units away, because the cases share one systemd and the refused ones
            // expect notRegistered and no unit file.
            expectObject(updater(app, {"unregister"}), true, "notRegistered", false);
            continue;
        }
        expectObject(outcome, false, "notRegistered", true);
        EXPECT_NE(outcome.object.value("error", "").find(c.error), std::string::npos) << outcome.raw;
        EXPECT_FALSE(unitFileExists(serviceUnit));
    }
}

TEST_F(RegistrationTest, ExecStartKeepsAnUnusualPathLiteralAndRefusesOnesSystemdWouldNotRun) {
    // In a unit file systemd expands % specifiers and $ variables and splits at spaces, so any of
    // these left unescaped would change the path. The last two bytes are a letter outside ASCII in
    // UTF-8.
    const fs::path app = bundle("odd dir %n %% $HOME ${HOME} $$ \xc3\xa9");
    expectObject(updater(app, {"register"}), true, "enabled", false);
    const std::string execStart = systemctl({"show", "-P", "ExecStart", serviceUnit});
    // Compares the path as systemd has parsed it, not the escaped text in the file, so it must
    // come out exactly as it is on disk.
    EXPECT_NE(execStart.find("path=" + (app / "Contents/MacOS/kivo-updater").string() + " ;"), std::string::npos)
        << execStart;
    expectObject(updater(app, {"unregister"}), true, "notRegistered", false);

    // Apart from the name of their directory these bundles are like the accepted one. The expected
    // text tells which kind of character was objected to, and the unit file must not have been
    // written.
    static const struct {
        const char* directory;
        const char* error;
    } refused[] = {
        {"line\nbreak", "control character"},
        {"tab\there", "control character"},
        {"double\"quote", "a quote"},
        {"single'quote", "a quote"},
        {"back\\slash", "a backslash"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.directory);
        const Outcome outcome = updater(bundle(c.directory), {"register"});
        expectObject(outcome, false, "notRegistered", true);
        EXPECT_NE(outcome.object.value("error", "").find(c.error), std::string::npos) << outcome.raw;
        EXPECT_FALSE(unitFileExists(serviceUnit));
    }
}

TEST_F(RegistrationTest, QuietNonRootRegisterOfInstalledDisabledUnitsRequiresApproval) {
    const fs::path app = bundle();
    installDisabled(app);
    // Success without being enabled: the units are in place and nothing but an administrator's
    // consent is missing, so ok is true and there is no error.
    expectObject(updater(app, {"register", "--quiet"}, plainUser), true, "requiresApproval", false);
    EXPECT_EQ(systemctl({"is-enabled", socketUnit}), "disabled");
    // Without --quiet the second, interactive attempt finds no agent to ask anyone.
    expectObject(updater(app, {"register"}, plainUser), true, "requiresApproval", false);
    EXPECT_EQ(systemctl({"is-enabled", socketUnit}), "disabled");
}

TEST_F(RegistrationTest, QuietNonRootRegisterWithNothingInstalledFailsWithTheReason) {
    const fs::path app = bundle();
    const Outcome outcome = updater(app, {"register", "--quiet"}, plainUser);
    expectObject(outcome, false, "notRegistered", true);
    // Enabling installed units can be put to polkit, but here unit files would have to be written,
    // which a user other than root cannot do. With --quiet the updater reports that and does not
    // turn to pkexec.
    EXPECT_NE(outcome.object.value("error", "").find("EACCES"), std::string::npos) << outcome.raw;
    EXPECT_FALSE(unitFileExists(serviceUnit));
}

TEST_F(RegistrationTest, PolkitDecidesForNonRootCallersOfInstalledUnits) {
    // Once the units are installed, registering needs only systemd's own actions, on which the
    // rules answer differently for these two users. No file has to be written, so pkexec plays no
    // part.
    const fs::path app = bundle();
    installDisabled(app);
    // Refused, even with the interactive second attempt: still waiting, which counts as success.
    expectObject(updater(app, {"register"}, refusedUser), true, "requiresApproval", false);
    EXPECT_EQ(systemctl({"is-enabled", socketUnit}), "disabled");
    // Allowed without asking.
    expectObject(updater(app, {"register", "--quiet"}, allowedUser), true, "enabled", false);
    EXPECT_EQ(systemctl({"is-active", socketUnit}), "active");
}

TEST_F(RegistrationTest, NonRootRegisterWithNothingInstalledGoesThroughPkexec) {
    const fs::path app = bundle();
    const Outcome refused = updater(app, {"register"}, refusedUser);
    expectObject(refused, false, "notRegistered", true);
    // The error names the step that failed. Refusal by a rule and the lack of an agent both end
    // here, with nothing installed.
    EXPECT_NE(refused.object.value("error", "").find("pkexec"), std::string::npos) << refused.raw;
    EXPECT_FALSE(unitFileExists(serviceUnit));

    // No agent to ask an administrator.
    const Outcome unanswered = updater(app, {"register"}, plainUser);
    expectObject(unanswered, false, "notRegistered", true);
    EXPECT_NE(unanswered.object.value("error", "").find("pkexec"), std::string::npos) << unanswered.raw;

    expectObject(updater(app, {"register"}, allowedUser), true, "enabled", false);
    // The caller was bin, yet the file belongs to root, because it was written by the run that
    // pkexec started.
    EXPECT_EQ(inside({"stat", "-c", "%U", std::string("/etc/systemd/system/") + serviceUnit}).out, "root\n");
}

TEST_F(RegistrationTest, AMovedBundleIsNotRegisteredUntilItRegistersAgain) {
    const fs::path first = bundle("first");
    expectObject(updater(first, {"register"}), true, "enabled", false);
    fs::create_directory(dir_.path() / "moved");
    const fs::path moved = dir_.path() / "moved/Kivo.app";
    // A rename leaves contents, owners and signature as they were, so the path is the one thing
    // that changes. The target's parent has to exist already, hence the directory made before.
    fs::rename(first, moved);
    const std::string oldProgram = (first / "Contents/MacOS/kivo-updater").string();
    const std::string newProgram = (moved / "Contents/MacOS/kivo-updater").string();

    // The units still run the old path: not this bundle's registration.
    expectObject(updater(moved, {"status"}), true, "notRegistered", false);
    expectObject(updater(moved, {"status"}, plainUser), true, "notRegistered", false);
    // Only root can rewrite them: a quiet register by anyone else changes nothing.
    const Outcome quiet = updater(moved, {"register", "--quiet"}, allowedUser);
    expectObject(quiet, false, "notRegistered", true);
    EXPECT_NE(quiet.object.value("error", "").find("EACCES"), std::string::npos) << quiet.raw;
    EXPECT_EQ(serviceProgram(), oldProgram);

    // Through pkexec, as for a first registration.
    expectObject(updater(moved, {"register"}, allowedUser), true, "enabled", false);
    EXPECT_EQ(serviceProgram(), newProgram);
    EXPECT_EQ(systemctl({"is-enabled", socketUnit}), "enabled");
    // Goes further than the unit's text: a client that connects now must really be served by the
    // program at its new place.
    EXPECT_EQ(programStartedByAConnection(), newProgram);
}

TEST_F(RegistrationTest, TwoCopiesRegisteredOneAfterTheOther) {
    const fs::path a = bundle("a");
    const fs::path b = bundle("b");
    const std::string programA = (a / "Contents/MacOS/kivo-updater").string();
    const std::string programB = (b / "Contents/MacOS/kivo-updater").string();

    expectObject(updater(a, {"register"}), true, "enabled", false);
    // B is a valid bundle and units exist, but they run A's program. Status answers for the bundle
    // that is asked, not for the unit names.
    expectObject(updater(b, {"status"}), true, "notRegistered", false);
    // Besides checking A, this leaves A's service running, which is the situation the takeover
    // below has to cope with.
    EXPECT_EQ(programStartedByAConnection(), programA);

    // B takes the registration over; A's running service makes way for B's.
    expectObject(updater(b, {"register"}), true, "enabled", false);
    expectObject(updater(a, {"status"}), true, "notRegistered", false);
    expectObject(updater(b, {"status"}), true, "enabled", false);
    // Had A's process survived, it would still be the main process and its path would be returned
    // here.
    EXPECT_EQ(programStartedByAConnection(), programB);

    // A cannot remove what is now B's.
    const Outcome unregistered = updater(a, {"unregister"});
    expectObject(unregistered, false, "notRegistered", true);
    // The message names the program that does hold the registration, so the user can tell which
    // copy to unregister.
    EXPECT_NE(unregistered.object.value("error", "").find(programB), std::string::npos) << unregistered.raw;
    expectObject(updater(b, {"status"}), true, "enabled", false);
    EXPECT_TRUE(unitFileExists(serviceUnit));
    EXPECT_EQ(systemctl({"is-active", socketUnit}), "active");
}

TEST_F(RegistrationTest, NonRootUnregisterStopsThroughPolkitAndRemovesThroughPkexec) {
    const fs::path app = bundle();
    expectObject(updater(app, {"register"}), true, "enabled", false);

    // Unregistering first stops the socket, which polkit decides, and then removes the files,
    // which takes pkexec. The first two users fail at the first step; the third passes it and
    // fails at the second, after the socket has already been stopped.
    static const struct {
        const char* name;
        uid_t uid;
        const char* error;
    } refused[] = {
        {"refused by polkit", refusedUser, "stop com.kivo.desktop.updater.socket"},
        {"no agent to ask an administrator", plainUser, "stop com.kivo.desktop.updater.socket"},
        {"units stopped, pkexec refused", unitsOnlyUser, "pkexec"},
    };
    // All cases work on the one registration made above, so a refusal that left it damaged would
    // also upset the next case.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = updater(app, {"unregister"}, c.uid);
        // A failed unregister still reports enabled, since the units are as they were before the
        // attempt.
        expectObject(outcome, false, "enabled", true);
        EXPECT_NE(outcome.object.value("error", "").find(c.error), std::string::npos) << outcome.raw;
        // The registration is whole again.
        EXPECT_TRUE(unitFileExists(socketUnit));
        EXPECT_TRUE(unitFileExists(serviceUnit));
        EXPECT_EQ(systemctl({"is-enabled", socketUnit}), "enabled");
        // For the user who gets as far as pkexec this means that the socket was started again
        // after the removal failed.
        EXPECT_EQ(systemctl({"is-active", socketUnit}), "active");
    }

    expectObject(updater(app, {"unregister"}, allowedUser), true, "notRegistered", false);
    EXPECT_FALSE(unitFileExists(socketUnit));
    EXPECT_FALSE(unitFileExists(serviceUnit));
    EXPECT_FALSE(unitFileExists(std::string("sockets.target.wants/") + socketUnit));
    EXPECT_NE(systemctl({"is-active", socketUnit}), "active");
    expectObject(updater(app, {"status"}, allowedUser), true, "notRegistered", false);
}

}  // namespace
}  // namespace kivo::test
