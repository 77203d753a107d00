// The background service end to end: the real daemon as root, started from an
// installed signed host bundle inside a private network namespace (so the
// abstract name is ours), and client programs running as another user.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/service/service_scene.h"
#include "tests/support/test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks at a link itself, not its target. When lstat fails, the failure is recorded and a zeroed
// struct returned, so a caller's check against uid 0 may hold but the test fails all the same.
struct stat lstatOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// SetUp builds the scene straight into the inherited ServiceScene members; each test then starts
// the daemon itself, since some first change the bundles, the mounts or the way it is started.
// Clients run as separate processes, and their replies come back as JSON. TearDown ends whatever
// daemon and apps still name, so code that reaps a child early must also clear it there.
class ServiceTest : public ::testing::Test, protected ServiceScene {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body. TearDown still runs, and finds no daemon, no
        // apps and no output file to deal with.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_NO_FATAL_FAILURE(makeServiceScene(temp.path(), KIVO_TEST_DEMO_HOST,
                                                 {{KIVO_TEST_SIGNED_CLIENT, "signed-client"},
                                                  {KIVO_TEST_UNSIGNED_CLIENT, "unsigned-client"},
                                                  {KIVO_TEST_UNSIGNED_CLIENT, "other-team-client"}},
                                                 *this));
        // The programs "unsigned-client" and "other-team-client" are copies of the same file; only
        // this signature, made with another identity, tells them apart.
        sign(bin / "other-team-client", "other", "kivo-service-client", false);
        // Set again after signing, so that the client user can run the file whatever mode the
        // signing left it with.
        fs::permissions(bin / "other-team-client", fs::perms(0755));
    }

    void TearDown() override {
        // The value is -1 when no daemon was started or when daemonExit has already reaped it. The
        // daemon is ended before its output is read below, so nothing can be written after the
        // check.
        if (daemon > 0) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, nullptr, 0);
        }
        for (pid_t pid : apps) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // A test that expects output clears the path to switch this check off.
        if (!daemonOutput.empty() && fs::exists(daemonOutput)) {
            EXPECT_EQ(readFile(daemonOutput), "") << "the daemon writes nothing";
        }
    }

    static fs::path makeBundle(const fs::path& dir, const std::string& version, const std::string& name = "Kivo.app") {
        return makeSignedBundle(dir, version, name, KIVO_TEST_DEMO_HOST);
    }

    // prefix: a launcher the daemon runs under (socket activation).
    void startDaemon(std::vector<std::string> extra = {}, uid_t uid = 0, std::vector<std::string> prefix = {}) {
        daemonOutput = temp.path() / "daemon-output";
        const std::string program = (installed / "Contents/MacOS/kivo-updater").string();
        daemon = ::fork();
        ASSERT_GE(daemon, 0);
        if (daemon == 0) {
            // The file is opened before the ids change: it is created by root with mode 0600, and
            // a daemon run as another user only inherits the descriptor.
            const int out = ::open(daemonOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (::chdir("/") != 0) ::_exit(126);
            // The order matters: groups and gid go first, because after the uid has changed the
            // process no longer has the right to change them.
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0)) {
                ::_exit(126);
            }
            // With a prefix, the launcher is argv[0] and the daemon's command line follows as its
            // arguments: launcher, "--seqpacket", "--listen=...", program, "daemon". Without one,
            // the program itself is argv[0]. execv does not search PATH, so the first entry must
            // be a full path.
            std::vector<char*> argv;
            for (auto& p : prefix) argv.push_back(p.data());
            argv.push_back(const_cast<char*>(program.c_str()));
            argv.push_back(const_cast<char*>("daemon"));
            for (auto& e : extra) argv.push_back(e.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // This looks only for the socket's name, so with a launcher it returns once the launcher
        // listens, before the daemon itself has been started.
        waitUntilListening(daemon);
    }

    // Runs a client as the client user; one parsed JSON object per line.
    std::vector<nlohmann::json> client(const std::string& which, const std::vector<std::string>& ops,
                                       std::optional<uid_t> uid = kClientUid) {
        return runClient(bin / which, ops, uid);
    }

    nlohmann::json prepare(const fs::path& path, const std::string& which = "signed-client") {
        auto replies = client(which, {"prepare", path.string()});
        // One prepare prints one line. Another number of lines, for instance from a client that
        // could not start, becomes an object that shows up as such in the failure messages.
        return replies.size() == 1 ? replies[0] : nlohmann::json{{"noOutput", true}};
    }

    std::vector<fs::path> leftovers(const std::string& prefix) const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(applications)) {
            // rfind with position 0 can match only at the start of the name, so this is a prefix
            // test.
            if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
        }
        return found;
    }

    // Waits for the daemon to end; its exit status, or -1 after the time.
    int daemonExit(std::chrono::seconds limit) { return waitForExit(daemon, limit); }

    // The host application started from the installed bundle, as the client user.
    pid_t startApp(const fs::path& executable) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Groups, then gid, then uid, for the same reason as in startDaemon. If a step fails,
            // the child exits rather than run the application as root.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kClientUid, kClientUid, kClientUid) != 0 ||
                ::setresuid(kClientUid, kClientUid, kClientUid) != 0) {
                ::_exit(126);
            }
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(executable.c_str(), executable.c_str(), nullptr);
            ::_exit(127);
        }
        // Recorded before the wait below, so TearDown ends the process even if the test stops
        // early.
        apps.push_back(pid);
        // Its executable shows in /proc once exec has happened.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            // Until exec, the link names this test program. The error code overload keeps a link
            // that can't be read from throwing; the loop then tries again. After 30 s the pid is
            // returned without a failure, and the test's own checks decide.
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == executable) break;
            std::this_thread::sleep_for(10ms);
        }
        return pid;
    }

    void quitApp(pid_t pid) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        // The process is reaped, so its number must leave the list, or TearDown could signal an
        // unrelated process that was given it.
        std::erase(apps, pid);
    }

    std::string installedVersion() const { return bundleVersion(installed); }

    TempDir temp;
    // Where the daemon's standard output and error go. Empty means that no daemon was started or
    // that the test does not want the output checked.
    fs::path daemonOutput;
    // The running daemon, or the launcher that became it; -1 when there is none to end.
    pid_t daemon = -1;
    // Children still to be killed and reaped in TearDown. Besides the host application, this holds
    // other helper processes that a test forks.
    std::vector<pid_t> apps;
};

// Upper-case hexadecimal only. The tests use it with regex_match, so the whole string has to fit
// and not just a part of it.
const std::regex kUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// Tries a client without a signature and one signed by another identity. Both must lose the
// connection without a reply, which the client shows as replied false together with a
// connectionError.
TEST_F(ServiceTest, PeersNotSignedByTheTeamNeverReachTheUpdater) {
    startDaemon();
    for (const char* which : {"unsigned-client", "other-team-client"}) {
        const auto reply = prepare(update, which);
        EXPECT_EQ(reply["replied"], false) << which << ": " << reply.dump();
        EXPECT_TRUE(reply.contains("connectionError")) << which;
    }
    // No staging folder beside the application means that neither request got as far as a copy.
    EXPECT_TRUE(leftovers(".kivo-update-").empty());
    // The daemon is unaffected and still serves a signed client.
    EXPECT_EQ(prepare(update)["error"], nullptr);
}

TEST_F(ServiceTest, ClientsRefuseAServiceThatDoesNotRunAsRoot) {
    // Run as the client's own user, it could read the client's executable and
    // serve it; the client refuses its replies.
    startDaemon({}, kClientUid);
    const auto reply = prepare(update);
    EXPECT_EQ(reply["replied"], false) << reply.dump();
    // value() with a default turns a missing connectionError into an empty string, so the check
    // fails with the reply printed instead of throwing.
    EXPECT_NE(reply.value("connectionError", "").find("does not run as root"), std::string::npos) << reply.dump();
}

TEST_F(ServiceTest, PrepareRefusesASenderWhoseIdsDifferFromTheConnectingPeer) {
    startDaemon();
    // Connected as root (which also checks the service's signature), then
    // sending as the client user: the copy would read with the wrong ids.
    const auto replies = client("signed-client", {"commit", "NOT-A-TOKEN", "1", "become", std::to_string(kClientUid),
                                                  "prepare", update.string()},
                                std::nullopt);
    // Three operations give two lines, because "become" prints nothing. The first reply shows that
    // the connection worked before the ids changed, so the refusal in the second comes from the
    // change alone.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["error"], "unknown update") << replies[0].dump();
    EXPECT_EQ(replies[1]["error"], "the request came from another user than the connected client") << replies[1].dump();
    EXPECT_TRUE(leftovers(".kivo-update-").empty());
}

TEST_F(ServiceTest, WhereNeitherExchangeNorMoveIsAllowedTheInstalledApplicationStaysWhole) {
    // overlayfs without redirect_dir refuses to exchange or move a lower-layer
    // directory (EXDEV): the swap falls back to the rename sequence, whose first
    // move fails before anything has changed.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // Makes all mounts private in the new mount namespace, so the mounts below do not spread back
    // to the system's own.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const fs::path lower = temp.path() / "lower", scratch = temp.path() / "scratch";
    // The folder with the installed bundle becomes the lower layer, and an empty folder takes its
    // place as the mount point. Once the overlay is mounted, the bundle is visible again under its
    // old path, so installed stays valid.
    fs::rename(applications, lower);
    fs::create_directories(applications);
    fs::create_directories(scratch);
    // The upper and work directories must lie on one filesystem; a tmpfs gives them one that does
    // not depend on what holds the temporary folder.
    ASSERT_EQ(::mount("tmpfs", scratch.c_str(), "tmpfs", 0, nullptr), 0);
    struct Unmount {
        fs::path merged, scratch;
        // Runs on every way out of the test, also on a failed ASSERT or the skip. The overlay goes
        // before the tmpfs that holds its layers, and MNT_DETACH lets both go while the daemon,
        // which TearDown ends only later, still uses them.
        ~Unmount() {
            ::umount2(merged.c_str(), MNT_DETACH);
            ::umount2(scratch.c_str(), MNT_DETACH);
        }
    } unmount{applications, scratch};
    fs::create_directories(scratch / "upper");
    fs::create_directories(scratch / "work");
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (scratch / "upper").string() +
                                ",workdir=" + (scratch / "work").string() + ",redirect_dir=off";
    if (::mount("overlay", applications.c_str(), "overlay", 0, options.c_str()) != 0) GTEST_SKIP() << "no overlayfs";

    startDaemon();
    const auto prepared = prepare(update);
    ASSERT_TRUE(prepared["token"].is_string()) << prepared.dump();
    // The pid names a process that has already ended, so the commit has nothing to wait for and
    // goes straight to the swap.
    const auto replies = client("signed-client", {"commit", prepared["token"].get<std::string>(), std::to_string(endedPid())});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["error"], "move aside " + installed.string() + ": Invalid cross-device link (errno EXDEV 18)")
        << replies[0].dump();
    // The daemon ends with status 0 after this failed commit too, and its staged copy is gone with
    // it, as the checks below show.
    EXPECT_EQ(daemonExit(60s), 0);
    EXPECT_EQ(installedVersion(), "1.0");
    EXPECT_TRUE(leftovers(".kivo-update-").empty());
    EXPECT_TRUE(leftovers(".kivo-old-").empty());
}

TEST_F(ServiceTest, ASocketActivatedDaemonServesTheConnectionThatStartedIt) {
    // The launcher holds the socket and starts the daemon on the first
    // connection, which was queued before the daemon set its options.
    startDaemon({}, 0, {"/usr/bin/systemd-socket-activate", "--seqpacket", "--listen=@com.kivo.desktop.updater"});
    daemonOutput.clear();  // the launcher reports what it listens on
    const auto replies = client("signed-client", {"prepare", update.string(), "commit", "NOT-A-TOKEN", "1"});
    // Both operations run over the one connection that started the daemon, so the second reply
    // shows that it goes on being served after the first.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0]["token"].is_string()) << replies[0].dump();
    EXPECT_EQ(replies[1]["error"], "unknown update");
}

TEST_F(ServiceTest, ASignedPeerThatPassesItsConnectionToUnsignedCodeGetsNothingMore) {
    startDaemon();
    // With "exec", the unsigned program replaces the signed one under the same pid. With
    // "handover", it is a new process while the signed one still lives and waits. The service has
    // to notice both, although the connection itself stays the same.
    for (const char* how : {"exec", "handover"}) {
        const auto replies = client("signed-client", {"prepare", update.string(), how, (bin / "unsigned-client").string(),
                                                       "prepare", update.string()});
        // The unsigned program inherits standard output, so its line follows the signed client's:
        // the first reply is from signed code, the second from unsigned code.
        ASSERT_EQ(replies.size(), 2u) << how;
        EXPECT_EQ(replies[0]["replied"], true) << how;
        EXPECT_EQ(replies[1]["replied"], false) << how << ": " << replies[1].dump();
    }
    EXPECT_EQ(leftovers(".kivo-update-").size(), 2u);  // the two served prepares
}

TEST_F(ServiceTest, PrepareStagesAValidatedCopyOrRepliesWhyNot) {
    // Updates that fail, each beside the good one in the client's home.
    const fs::path older = makeBundle(home, "0.9", "Older.app");
    const fs::path modified = makeBundle(home, "3.0", "Modified.app");
    // A newline added after signing breaks the seal and nothing else. At 3.0 the update is newer
    // than the installed 1.0, so only the signature can be the reason to refuse it.
    writeFile(modified / "Contents/Info.plist", readFile(modified / "Contents/Info.plist") + "\n");
    const fs::path closed = temp.path() / "closed";
    fs::create_directory(closed);
    // The folder belongs to root, so the daemon could open it by its own rights. The expected
    // EACCES shows that the path is opened with the client's rights.
    fs::permissions(closed, fs::perms(0700));
    const fs::path unreadable = makeBundle(closed, "2.0");
    // The bundles added above were created by root; without this the client could meet other
    // errors than the ones the cases look for.
    chownTree(home, kClientUid, kClientUid);
    // The daemon has to serve as usual with an argument it does not know.
    startDaemon({"extra-argument"});

    struct Case {
        const char* name;
        fs::path path;
        std::string messageStart;
        std::string messagePart;
    };
    // A message must begin with messageStart and contain messagePart. An empty part is found in
    // any text, so those cases check the beginning only.
    const Case cases[] = {
        {"path missing", home / "Missing.app", "open ", "(errno ENOENT 2)"},
        {"path the client cannot read", unreadable, "open ", "(errno EACCES 13)"},
        {"not newer", older, "not newer than the installed Kivo", ""},
        {"bad signature", modified, "not signed by Kivo: ", ""},
    };
    for (const auto& c : cases) {
        const auto reply = prepare(c.path);
        // A refused update is still a reply with an error text, unlike a refused peer, which gets
        // no reply at all.
        ASSERT_EQ(reply["replied"], true) << c.name << ": " << reply.dump();
        EXPECT_EQ(reply["token"], nullptr) << c.name;
        const std::string message = reply["error"].is_string() ? reply["error"].get<std::string>() : "";
        EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << c.name << ": " << message;
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << c.name << ": " << message;
    }
    EXPECT_TRUE(leftovers(".kivo-update-").empty()) << "a failed prepare leaves nothing";

    const auto reply = prepare(update);
    ASSERT_EQ(reply["error"], nullptr) << reply.dump();
    EXPECT_TRUE(std::regex_match(reply["token"].get<std::string>(), kUuid));
    const auto staging = leftovers(".kivo-update-");
    ASSERT_EQ(staging.size(), 1u);
    // ".kivo-update-" has 13 characters, so substr(13) leaves what follows it in the folder's
    // name.
    EXPECT_TRUE(std::regex_match(staging[0].filename().string().substr(13), kUuid));
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so none of those three may be set either.
    EXPECT_EQ(lstatOf(staging[0]).st_mode & 07777, 0700u);
    EXPECT_EQ(lstatOf(staging[0]).st_uid, 0u);
    // Staged under the installed application's name, whatever the update is called.
    EXPECT_TRUE(fs::exists(staging[0] / "Kivo.app/Contents/MacOS/kivo-demo-host"));
}

// Two client processes prepare the same update at once. The threads behind std::async are created
// after SetUp has changed the network namespace, so they and the clients they start inherit it and
// find the daemon.
TEST_F(ServiceTest, ConcurrentPreparesGetTheirOwnTokensAndDirectories) {
    startDaemon();
    auto first = std::async(std::launch::async, [&] { return prepare(update); });
    auto second = std::async(std::launch::async, [&] { return prepare(update); });
    const auto a = first.get(), b = second.get();
    ASSERT_TRUE(a["token"].is_string()) << a.dump();
    ASSERT_TRUE(b["token"].is_string()) << b.dump();
    EXPECT_NE(a["token"], b["token"]);
    EXPECT_EQ(leftovers(".kivo-update-").size(), 2u);
}

TEST_F(ServiceTest, UnknownUpdateLeavesTheDaemonRunning) {
    startDaemon();
    const auto replies = client("signed-client", {"commit", "NOT-A-TOKEN", std::to_string(endedPid())});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["error"], "unknown update");
    // Here -1 is the good result: the daemon is still running after 3 s. In that case daemonExit
    // leaves the pid set, so the prepare below has a daemon to talk to and TearDown can end it.
    EXPECT_EQ(daemonExit(3s), -1) << "no exit was scheduled";
    EXPECT_TRUE(prepare(update)["token"].is_string());
}

// The client that prepared has ended before the second one commits, so the token must outlive its
// connection. A successful commit also ends the daemon, which is why the exit is awaited before
// the files are checked.
TEST_F(ServiceTest, CommitOnAnotherConnectionSwapsTheBundleAndEndsTheDaemon) {
    startDaemon();
    const auto prepared = prepare(update);
    ASSERT_TRUE(prepared["token"].is_string()) << prepared.dump();
    const std::string token = prepared["token"];
    const auto replies = client("signed-client", {"commit", token, std::to_string(endedPid())});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["replied"], true) << replies[0].dump();
    EXPECT_EQ(replies[0]["error"], nullptr) << replies[0].dump();

    EXPECT_EQ(daemonExit(60s), 0);
    EXPECT_EQ(installedVersion(), "2.0");
    // The update belonged to the client user, 65534. After the swap each entry must carry the
    // replaced bundle's owner, 4321:4322.
    EXPECT_EQ(lstatOf(installed).st_uid, kOwnerUid);
    for (const auto& e : fs::recursive_directory_iterator(installed)) {
        EXPECT_EQ(lstatOf(e.path()).st_uid, kOwnerUid) << e.path();
        EXPECT_EQ(lstatOf(e.path()).st_gid, kOwnerGid) << e.path();
    }
    EXPECT_TRUE(leftovers(".kivo-update-").empty());
    EXPECT_TRUE(leftovers(".kivo-old-").empty());
}

TEST_F(ServiceTest, CommitWaitsUntilTheApplicationAndEveryCopyHaveQuit) {
    const fs::path executable = installed / "Contents/MacOS/kivo-demo-host";
    struct Case {
        const char* name;
        bool named;  // the running copy is the named process, else another copy
        const char* before;
        const char* after;
    };
    // The first round goes from 1.0 to 2.0 and the second from 2.0 to 3.0 over the result of the
    // first. In the second, the commit names a process that has ended, so it can only be waiting
    // because another process runs from the installed path.
    for (const Case c : {Case{"the named process", true, "1.0", "2.0"},
                         Case{"another copy from the installed path", false, "2.0", "3.0"}}) {
        SCOPED_TRACE(c.name);
        // Each round needs a new daemon, since the commit at the end of the previous one made it
        // exit.
        startDaemon();
        const auto prepared = prepare(update);
        ASSERT_TRUE(prepared["token"].is_string()) << prepared.dump();
        const pid_t app = startApp(executable);
        const pid_t named = c.named ? app : endedPid();
        // The client blocks until the commit is answered, so it runs on another thread while this
        // one watches the version and ends the application.
        auto commit = std::async(std::launch::async, [&] {
            return client("signed-client", {"commit", prepared["token"].get<std::string>(), std::to_string(named)});
        });
        // Still no answer after 2 s, and the version below is still the old one, so the swap
        // itself waits and not just the reply.
        EXPECT_EQ(commit.wait_for(2s), std::future_status::timeout) << "the commit waits";
        EXPECT_EQ(installedVersion(), c.before);
        quitApp(app);
        const auto replies = commit.get();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["error"], nullptr) << replies[0].dump();
        EXPECT_EQ(installedVersion(), c.after);
        EXPECT_EQ(daemonExit(60s), 0);
        // The next round installs over the new version.
        chownTree(home, 0, 0);
        // The path stays the same while its content becomes 3.0. The new bundle is created by
        // root, so the home is handed back to the client user afterwards.
        fs::remove_all(update);
        update = makeBundle(home, "3.0", "Update.app");
        chownTree(home, kClientUid, kClientUid);
    }
}

// Between its end and its parent's waitpid, a process still has its pid. The test holds the
// application in that state and expects the commit to finish all the same.
TEST_F(ServiceTest, CommitEndsWhenTheApplicationEndsEvenBeforeItIsReaped) {
    // The application's parent (this test) does not collect it: kill() still
    // reaches it, but it has ended, and the commit must not wait for its parent.
    startDaemon();
    const auto prepared = prepare(update);
    ASSERT_TRUE(prepared["token"].is_string()) << prepared.dump();
    const pid_t app = startApp(installed / "Contents/MacOS/kivo-demo-host");
    auto commit = std::async(std::launch::async, [&] {
        return client("signed-client", {"commit", prepared["token"].get<std::string>(), std::to_string(app)});
    });
    EXPECT_EQ(commit.wait_for(2s), std::future_status::timeout) << "the commit waits";
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    // The wait is bounded, so a commit that never ends becomes a failed check and not a hanging
    // test.
    const bool replied = commit.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(replied) << "the commit still waits for the ended application";
    // Signal 0 only asks whether the pid exists. Success here proves that the reply came while the
    // application was ended but not yet reaped.
    EXPECT_EQ(::kill(app, 0), 0) << "the application is still unreaped";
    // This reaps the application before get() is called, so a commit that did wait for the parent
    // is released here and the test can finish.
    quitApp(app);
    const auto replies = commit.get();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["error"], nullptr) << replies[0].dump();
    EXPECT_EQ(installedVersion(), "2.0");
    EXPECT_EQ(daemonExit(60s), 0);
}

TEST_F(ServiceTest, PrepareGivesTheStagedCopyTheOwnerWhileTheApplicationRunsAndKeepsItOutOfReach) {
    startDaemon();
    const pid_t app = startApp(installed / "Contents/MacOS/kivo-demo-host");
    const auto prepared = prepare(update);
    ASSERT_TRUE(prepared["token"].is_string()) << prepared.dump();
    const auto staging = leftovers(".kivo-update-");
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_EQ(lstatOf(staging[0]).st_uid, 0u);
    EXPECT_EQ(lstatOf(staging[0]).st_mode & 07777, 0700u);
    const fs::path copy = staging[0] / "Kivo.app";
    // The copy already belongs to its later owner, while the folder around it stays with root at
    // 0700. That folder alone keeps the owner out until the swap.
    EXPECT_EQ(lstatOf(copy).st_uid, kOwnerUid);
    for (const auto& e : fs::recursive_directory_iterator(copy)) {
        EXPECT_EQ(lstatOf(e.path()).st_uid, kOwnerUid) << e.path();
        EXPECT_EQ(lstatOf(e.path()).st_gid, kOwnerGid) << e.path();
    }
    // Its owner can't reach it before the exchange.
    pid_t owner = ::fork();
    if (owner == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOwnerGid, kOwnerGid, kOwnerGid) != 0 ||
            ::setresuid(kOwnerUid, kOwnerUid, kOwnerUid) != 0) {
            ::_exit(2);
        }
        // The exit status carries the result: 0 only when the open failed with EACCES, 1 when it
        // worked or failed otherwise, and 2 when the ids could not be changed.
        const int fd = ::open((copy / "Contents").c_str(), O_RDONLY | O_DIRECTORY);
        ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    EXPECT_EQ(waitForExit(owner, 30s), 0) << "the owner reached the staged copy";
    EXPECT_EQ(installedVersion(), "1.0");
    quitApp(app);
    // quitApp has reaped the application, so this pid names a process that is gone and the commit
    // need not wait.
    const auto replies = client("signed-client", {"commit", prepared["token"].get<std::string>(), std::to_string(app)});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["error"], nullptr) << replies[0].dump();
    EXPECT_EQ(installedVersion(), "2.0");
    EXPECT_EQ(daemonExit(60s), 0);
}

TEST_F(ServiceTest, AnOwnerChangedSincePrepareIsGivenAgainWithoutFollowingALinkPlantedInTheStagedCopy) {
    // These ids differ from 4321:4322, which the staged copy received in prepare, so the commit
    // has to give the copy its owner a second time.
    constexpr uid_t kNewOwnerUid = 4323;
    constexpr gid_t kNewOwnerGid = 4324;
    startDaemon();
    const auto prepared = prepare(update);
    ASSERT_TRUE(prepared["token"].is_string()) << prepared.dump();
    const fs::path victim = temp.path() / "victim";
    writeFile(victim, "root's");
    const auto staging = leftovers(".kivo-update-");
    ASSERT_EQ(staging.size(), 1u);
    const fs::path planted = staging[0] / "Kivo.app/Contents/planted";
    // Root may write into the 0700 staging folder. One link leads to a file and one to a directory
    // outside the copy: following the first would give away the victim file, following the second
    // everything in the temporary folder.
    fs::create_symlink(victim, planted);
    fs::create_directory_symlink(temp.path(), staging[0] / "Kivo.app/Contents/planted-dir");
    // The installed application changes hands after the update was prepared.
    ASSERT_NO_FATAL_FAILURE(chownTree(installed, kNewOwnerUid, kNewOwnerGid));

    const auto replies = client("signed-client", {"commit", prepared["token"].get<std::string>(), std::to_string(endedPid())});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["error"], nullptr) << replies[0].dump();
    // These three show that neither link was followed: the file, the linked directory itself, and
    // a program below it that a recursive walk through the link would have reached.
    EXPECT_EQ(lstatOf(victim).st_uid, 0u);
    EXPECT_EQ(lstatOf(temp.path()).st_uid, 0u);
    EXPECT_EQ(lstatOf(temp.path() / "bin/signed-client").st_uid, 0u);
    EXPECT_EQ(lstatOf(installed).st_uid, kNewOwnerUid);
    // The planted links came along with the copy. The iterator does not enter the linked
    // directory, and lstatOf looks at the links themselves, so they too must have the new owner.
    for (const auto& e : fs::recursive_directory_iterator(installed)) {
        EXPECT_EQ(lstatOf(e.path()).st_uid, kNewOwnerUid) << e.path();
        EXPECT_EQ(lstatOf(e.path()).st_gid, kNewOwnerGid) << e.path();
    }
    EXPECT_EQ(daemonExit(60s), 0);
}

// Bytes the process has written (write, pwrite, copy_file_range, send), all its threads.
uint64_t bytesWritten(pid_t pid) {
    for (const auto& line : lines(readFile("/proc/" + std::to_string(pid) + "/io"))) {
        // The prefix has 7 characters, so "wchar: 4096" gives 4096. The counter only grows, so
        // callers take the difference of two readings.
        if (line.rfind("wchar: ", 0) == 0) return std::stoull(line.substr(7));
    }
    return 0;
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    // This lists another process's descriptors, so the one that the iteration opens in the test is
    // not counted.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

// A sparse file of size bytes with a little data at its start and its end.
void writeSparse(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, "data", 4, 0), 4);
    // Extending the file leaves a hole that takes no space on filesystems with sparse files, so a
    // file of 8 GiB is made at once.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    // The last four bytes: for 8 GiB, 8589934592 bytes, they start at 8589934588. The size must
    // therefore be at least 4.
    ASSERT_EQ(::pwrite(fd, "data", 4, size - 4), 4);
    ::close(fd);
}

// Differs from the client's 65534 and from the bundle's owner, so permission checks treat this
// user as a stranger to both.
constexpr uid_t kVictimUid = 4400;
constexpr uid_t kOtherClientUid = 4401;

TEST_F(ServiceTest, PrepareNeverPassesAProcMagicLinkIntoAnotherUsersFiles) {
    // The victim keeps its bundle in a folder it could share, behind its 0700 home,
    // and has a process sitting in that folder.
    const fs::path victimHome = temp.path() / "victim";
    fs::create_directories(victimHome / "Work");
    const fs::path victimBundle = makeBundle(victimHome / "Work", "5.0", "Update.app");
    chownTree(victimHome, kVictimUid, kVictimUid);
    fs::permissions(victimHome, fs::perms(0700));
    const pid_t victim = ::fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
        // The child enters the folder first and gives up root afterwards. From then on
        // /proc/<pid>/cwd leads straight to Work, without passing the closed home above it.
        if (::chdir((victimHome / "Work").c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(kVictimUid, kVictimUid, kVictimUid) != 0 || ::setresuid(kVictimUid, kVictimUid, kVictimUid) != 0) {
            ::_exit(126);
        }
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        ::_exit(127);
    }
    // TearDown ends this process too, long before its 600 s of sleep are over.
    apps.push_back(victim);
    // Any open or read of the victim's bundle shows here.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const char* dir : {"", "Contents", "Contents/MacOS", "Contents/_CodeSignature"}) {
        // A watch covers one directory and the files directly in it, not the levels below, so the
        // bundle's folders are added one by one. This comes after the bundle is built and signed,
        // so those accesses are not counted.
        ASSERT_GE(::inotify_add_watch(watch, (victimBundle / dir).c_str(), IN_OPEN | IN_ACCESS), 0) << dir;
    }

    startDaemon();
    // Another client's staged copy: the service must not lead anyone into it.
    const auto staged = prepare(update);
    ASSERT_TRUE(staged["token"].is_string()) << staged.dump();
    // Until the child has changed its directory, the link leads elsewhere and the first path would
    // test nothing.
    while (fs::exists("/proc/" + std::to_string(victim)) &&
           fs::read_symlink("/proc/" + std::to_string(victim) + "/cwd") != victimHome / "Work") {
        std::this_thread::sleep_for(10ms);
    }

    // The first two paths go through the victim's process and the other two through /proc/self,
    // which for the service means its own process. Each would reach the victim's bundle without
    // the client having rights to it.
    std::vector<std::string> paths = {"/proc/" + std::to_string(victim) + "/cwd/Update.app",
                                      "/proc/" + std::to_string(victim) + "/root" + victimBundle.string(),
                                      "/proc/self/root" + victimBundle.string(), "/proc/self/cwd" + victimBundle.string()};
    // Sixteen guesses at a descriptor the service might hold on a staging folder, where the copy
    // is named Kivo.app. Numbers that are not open give ENOENT.
    for (int fd = 0; fd < 16; ++fd) paths.push_back("/proc/self/fd/" + std::to_string(fd) + "/Kivo.app");
    std::vector<std::string> ops;
    for (const auto& path : paths) {
        ops.push_back("prepare");
        ops.push_back(path);
    }
    // All 20 paths go over one connection as prepare and path pairs, so the replies come back in
    // the order of paths.
    const auto replies = client("signed-client", ops, kOtherClientUid);
    ASSERT_EQ(replies.size(), paths.size());
    // Another user's process is closed to the client (EACCES); the service's own
    // links are the client's to name, but not to pass (ELOOP).
    const std::regex refused("open /proc/[^ ]+: .*\\(errno (ELOOP 40|EACCES 13|ENOENT 2)\\)");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(replies[i]["token"], nullptr) << paths[i] << ": " << replies[i].dump();
        const std::string error = replies[i]["error"].is_string() ? replies[i]["error"].get<std::string>() : "";
        EXPECT_TRUE(std::regex_match(error, refused)) << paths[i] << ": " << error;
    }
    // Indexes 2 and 3 are the /proc/self/root and /proc/self/cwd paths. Those links exist for any
    // process, so only the refusal to follow them, ELOOP, is accepted here.
    for (std::size_t i = 2; i < 4; ++i) EXPECT_NE(replies[i].dump().find("ELOOP"), std::string::npos) << paths[i];
    EXPECT_EQ(leftovers(".kivo-update-").size(), 1u) << "only the first client's copy";
    char events[4096];
    // The descriptor does not block, so a read that finds no event returns -1. Any event means
    // that something in the watched folders was opened or read.
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "nothing of the victim's bundle was opened";
    ::close(watch);
}

TEST_F(ServiceTest, AbandonedPreparesHoldNoDescriptorsAndEachUserKeepsOnlyItsNewest) {
    startDaemon();
    // Every prepare below is abandoned: its client ends without committing.
    const auto first = prepare(update);
    ASSERT_TRUE(first["token"].is_string()) << first.dump();
    // The count once the connections of ended clients are closed.
    const auto settled = [&](std::size_t atMost) {
        // Connections close some time after their clients end, so the count is polled. After 30 s
        // the last value is returned even if it is still too high, and the caller's check fails
        // with it.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::size_t now = openDescriptors(daemon);
        while (now > atMost && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            now = openDescriptors(daemon);
        }
        return now;
    };
    // Gives the daemon time to close the first client's connection, which would otherwise raise
    // the baseline and with it the limit below.
    std::this_thread::sleep_for(500ms);
    const std::size_t baseline = openDescriptors(daemon);
    // A descriptor limit that two held directories per staged update would exhaust.
    const struct rlimit limit = {baseline + 24, baseline + 24};
    // The room is 24 descriptors. Twelve staged updates that held two each would use up exactly
    // those 24 and leave none for a new connection or a copy.
    ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<std::string> tokens{first["token"].get<std::string>()};
    for (int i = 0; i < 6; ++i) {
        const auto reply = prepare(update);
        ASSERT_TRUE(reply["token"].is_string()) << i << ": " << reply.dump();
        tokens.push_back(reply["token"].get<std::string>());
    }
    // Seven updates were prepared, the first and these six. Four remain, so the three oldest,
    // tokens 0 to 2, have been removed.
    EXPECT_EQ(leftovers(".kivo-update-").size(), 4u) << "a user's oldest staged updates make way";
    for (const uid_t uid : {kOtherClientUid, kVictimUid}) {
        const fs::path own = temp.path() / ("home-" + std::to_string(uid));
        fs::create_directory(own);
        // Each user prepares from a folder of its own, because the first client's home is closed
        // to others. Links are copied as links, so the copy still matches its seal.
        fs::copy(update, own / "Update.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        chownTree(own, uid, uid);
        for (int i = 0; i < 4; ++i) {
            const auto replies = client("signed-client", {"prepare", (own / "Update.app").string()}, uid);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_TRUE(replies[0]["token"].is_string()) << uid << ": " << replies[0].dump();
        }
    }
    // Four from each of three users. The eight new ones have not pushed out any of the first
    // user's, so the limit counts per user.
    EXPECT_EQ(leftovers(".kivo-update-").size(), 12u);
    const std::size_t held = settled(baseline);
    RecordProperty("descriptorsHeldFor12StagedUpdates",
                   std::to_string(static_cast<long>(held) - static_cast<long>(baseline)));
    EXPECT_LE(held, baseline) << "descriptors held for 12 staged updates";

    // The removed ones are gone for good; the newest still commits.
    for (int i = 0; i < 3; ++i) {
        // The named process, pid 1, is running, so the answer can't come from a finished wait; the
        // token itself has to be unknown.
        const auto replies = client("signed-client", {"commit", tokens[static_cast<std::size_t>(i)], "1"});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["error"], "unknown update") << i;
    }
    // The newest token of the first user still works, although updates of two other users were
    // staged after it.
    const auto replies = client("signed-client", {"commit", tokens.back(), std::to_string(endedPid())});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["error"], nullptr) << replies[0].dump();
    EXPECT_EQ(daemonExit(60s), 0);
    EXPECT_EQ(installedVersion(), "2.0");
}

TEST_F(ServiceTest, PrepareCopiesOnlyWhatTheUpdatesSealHoldsAndRefusesTheRestBeforeWriting) {
    const fs::path unsealed = makeBundle(home, "2.0", "Unsealed.app");
    fs::create_directories(unsealed / "Contents/Resources");
    // Added after signing, so no seal lists it. A daemon that copied first and checked later would
    // write the 8 GiB hole as root.
    writeSparse(unsealed / "Contents/Resources/hole", off_t{8} << 30);
    const fs::path grown = makeBundle(home, "2.0", "Grown.app");
    // The file is cut to nothing and regrown, so the seal still names it, but neither its content
    // nor its size is what was signed.
    writeSparse(grown / "Contents/MacOS/kivo-updater", off_t{8} << 30);
    chownTree(home, kClientUid, kClientUid);
    startDaemon();

    struct Case {
        const char* name;
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {"an 8 GiB hole beside the sealed files", unsealed,
         "not signed by Kivo: a file is not sealed: Contents/Resources/hole"},
        {"a sealed file grown to 8 GiB", grown,
         "not signed by Kivo: nested code is modified or replaced: Contents/MacOS/kivo-updater"},
        {"a system directory", "/usr", "can't read the signature of usr"},
        {"the root directory", "/", "open /: Invalid argument (errno EINVAL 22)"},
        {"a relative path", "usr", "not an absolute path: usr"},
    };
    for (const auto& c : cases) {
        // The counter covers the whole daemon, so the cases run one after another and no other
        // client is active between the two readings.
        const uint64_t before = bytesWritten(daemon);
        const auto reply = prepare(c.path);
        const uint64_t written = bytesWritten(daemon) - before;
        RecordProperty(std::string("bytesWrittenByRoot: ") + c.name, std::to_string(written));
        EXPECT_EQ(reply["token"], nullptr) << c.name;
        EXPECT_EQ(reply["error"], c.error) << c.name << ": " << reply.dump();
        // A reply is far below 4096 bytes, while copying even one program of the bundle would go
        // well beyond it.
        EXPECT_LT(written, 4096u) << c.name << ": only the reply";
    }
    EXPECT_TRUE(leftovers(".kivo-update-").empty());
}

TEST_F(ServiceTest, PrepareRefusesAnUpdateThatDoesNotFitTheVolumesFreeSpace) {
    // The application's folder on a small volume of its own: room for the
    // installed application, one ordinary update and the reserve.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    uint64_t bundleBytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(installed)) {
        // The extra 4096 bytes for each file cover the last page, which a tmpfs fills only in part
        // but counts in full.
        if (e.is_regular_file()) bundleBytes += e.file_size() + 4096;
    }
    // With the installed bundle in place, one more bundle's size and 96 MiB are left. The big
    // update needs one bundle's size and 256 MiB, so it misses by 160 MiB however large the bundle
    // itself is.
    const uint64_t volumeBytes = 2 * bundleBytes + (uint64_t{96} << 20);
    const std::string options = "size=" + std::to_string(volumeBytes) + ",mode=0755";
    ASSERT_EQ(::mount("tmpfs", applications.c_str(), "tmpfs", 0, options.c_str()), 0);
    struct Unmount {
        fs::path volume;
        ~Unmount() { ::umount2(volume.c_str(), MNT_DETACH); }
    } unmount{applications};
    // The new mount hides the bundle that SetUp installed, so another is built on the small
    // volume, with the same owner.
    installed = makeBundle(applications, "1.0");
    chownTree(installed, kOwnerUid, kOwnerGid);

    const fs::path big = makeBundle(home, "2.0", "Big.app");
    fs::create_directories(big / "Contents/Resources");
    writeSparse(big / "Contents/Resources/data", off_t{256} << 20);
    // Signed again after the data was added, so the seal is valid and the missing space is the
    // only reason left to refuse the update.
    sign(big, "team", "com.kivo.desktop", true);
    chownTree(home, kClientUid, kClientUid);
    startDaemon();

    struct statvfs volumeBefore {}, volumeAfter {};
    ASSERT_EQ(::statvfs(applications.c_str(), &volumeBefore), 0);
    const uint64_t before = bytesWritten(daemon);
    const auto reply = prepare(big);
    const uint64_t written = bytesWritten(daemon) - before;
    ASSERT_EQ(::statvfs(applications.c_str(), &volumeAfter), 0);
    RecordProperty("bytesWrittenByRoot", std::to_string(written));
    EXPECT_EQ(reply["token"], nullptr);
    EXPECT_EQ(reply["error"], "not enough free space for the update on " + applications.string()) << reply.dump();
    EXPECT_LT(written, 4096u) << "only the reply";
    // An unchanged count of free blocks confirms, from the volume's side, that nothing was written
    // and then left behind.
    EXPECT_EQ(volumeAfter.f_bfree, volumeBefore.f_bfree);
    EXPECT_TRUE(leftovers(".kivo-update-").empty());

    // An ordinary update still fits, and is written.
    const uint64_t beforeOrdinary = bytesWritten(daemon);
    const auto fits = prepare(update);
    EXPECT_TRUE(fits["token"].is_string()) << fits.dump();
    const uint64_t ordinary = bytesWritten(daemon) - beforeOrdinary;
    RecordProperty("bytesWrittenByRootForAnOrdinaryUpdate", std::to_string(ordinary));
    // This is the counter-check for the limits of 4096 bytes: a real copy moves the same counter
    // by more than 1 MiB, so a low reading does mean that nothing was copied.
    EXPECT_GT(ordinary, uint64_t{1} << 20) << "the measure sees the copy's writes";
}

}  // namespace
}  // namespace kivo::test
