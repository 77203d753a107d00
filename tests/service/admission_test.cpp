// Admission to the background service under attack: the real daemon as root,
// started from an installed signed bundle inside a private network namespace,
// a user that floods it with connections and another user that installs an
// update meanwhile.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/service/connection_flood.h"
#include "tests/service/service_scene.h"
#include "tests/support/test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kFloodUid = 4401;  // the user who floods the service

bool becomeUser(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A process of the flooding user that keeps kFloodConnections idle connections
// open (connection_flood.h), with its connections counted. It is the test
// program itself, so it fails the service's requirement.
class UnsignedFlood {
public:
    UnsignedFlood() {
        void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        made_ = new (shared) std::atomic<long>(0);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!becomeUser(kFloodUid)) ::_exit(126);
            floodConnections(made_);
        }
    }
    ~UnsignedFlood() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (made_) ::munmap(made_, sizeof(std::atomic<long>));
    }
    bool started() const { return pid_ > 0; }
    long connections() const { return made_ ? made_->load() : 0; }

private:
    std::atomic<long>* made_ = nullptr;
    pid_t pid_ = -1;
};

// A signed client of the flooding user with code preloaded into it
// (connection_hog.cpp) that floods the service instead of running the client:
// every connection it makes passes the peer check.
class PreloadedFlood {
public:
    PreloadedFlood(const fs::path& client, const fs::path& library) {
        const std::string program = client.string();
        const std::string preload = "LD_PRELOAD=" + library.string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        char* envp[] = {const_cast<char*>(preload.c_str()),
                        const_cast<char*>("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || !becomeUser(kFloodUid)) ::_exit(126);
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
    }
    ~PreloadedFlood() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Signed clients of the flooding user, each stopped with SIGSTOP right after
// connecting: kAtOnce at first, then, when renewed, a new one every kInterval.
class StoppedClients {
public:
    static constexpr std::size_t kAtOnce = 16;
    static constexpr std::size_t kMost = 200;
    static constexpr auto kInterval = 200ms;

    StoppedClients(fs::path client, bool renewed) : client_(std::move(client)) {
        for (std::size_t i = 0; i < kAtOnce; ++i) startOne();
        if (!renewed) return;
        spawner_ = std::thread([this] {
            while (!done_ && stopped_.size() < kMost) {
                std::this_thread::sleep_for(kInterval);
                startOne();
            }
        });
    }
    ~StoppedClients() {
        done_ = true;
        if (spawner_.joinable()) spawner_.join();
        for (pid_t pid : stopped_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::size_t started() const { return count_; }

private:
    void startOne() {
        const std::string program = client_.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("stop"), nullptr};
        const pid_t pid = ::fork();
        if (pid < 0) return;
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || !becomeUser(kFloodUid)) ::_exit(126);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        stopped_.push_back(pid);
        // It has connected once it has stopped itself.
        int status = 0;
        if (::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) ++count_;
    }

    fs::path client_;
    std::vector<pid_t> stopped_;  // only the spawner touches it until it is joined
    std::atomic<std::size_t> count_{0};
    std::atomic<bool> done_{false};
    std::thread spawner_;
};

class ServiceAdmissionTest : public ::testing::Test, protected ServiceScene {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_NO_FATAL_FAILURE(makeServiceScene(temp.path(), KIVO_TEST_DEMO_HOST,
                                                 {{KIVO_TEST_SIGNED_CLIENT, "signed-client"},
                                                  {KIVO_TEST_UNSIGNED_CLIENT, "unsigned-client"},
                                                  {KIVO_TEST_CONNECTION_HOG, "connection-hog.so"}},
                                                 *this));
    }

    void TearDown() override {
        if (daemon > 0) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, nullptr, 0);
        }
    }

    void startDaemon() { startServiceDaemon(installed / "Contents/MacOS/kivo-updater", {}, daemon); }

    // Runs a client as uid; one parsed JSON object per line.
    std::vector<nlohmann::json> client(const std::string& which, const std::vector<std::string>& ops, uid_t uid = kClientUid) {
        return runClient(bin / which, ops, uid);
    }

    // The sockets the daemon holds: its listener and its connections.
    std::size_t daemonSockets() const {
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fd", ec)) {
            if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++count;
        }
        return count;
    }

    // Waits for the daemon to end; its exit status, or -1 after the time.
    int daemonExit(std::chrono::seconds limit) { return waitForExit(daemon, limit); }

    std::string installedVersion() const { return bundleVersion(installed); }

    TempDir temp;
    pid_t daemon = -1;
};

TEST_F(ServiceAdmissionTest, AConnectionMadeByAPeerThatFailsTheRequirementServesNobody) {
    startDaemon();
    // The unsigned client connects and hands the connection to a signed one,
    // which sends; the connecting peer stays alive, unsigned, meanwhile.
    const auto replies =
        client("unsigned-client", {"handover", (bin / "signed-client").string(), "prepare", update.string()});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["replied"], false) << replies[0].dump();
    for (const auto& e : fs::directory_iterator(applications)) EXPECT_EQ(e.path(), installed) << "nothing staged";
    // The daemon goes on serving others.
    const auto served = client("signed-client", {"prepare", update.string()});
    ASSERT_EQ(served.size(), 1u);
    EXPECT_TRUE(served[0]["token"].is_string()) << served[0].dump();
}

TEST_F(ServiceAdmissionTest, ASignedClientThatSendsNothingIsClosedLongBeforeTheIdleLimit) {
    startDaemon();
    const std::size_t listening = daemonSockets();
    StoppedClients stopped(bin / "signed-client", false);
    ASSERT_EQ(stopped.started(), StoppedClients::kAtOnce);
    // Within the 60 s an idle connection may stay, with room for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    std::this_thread::sleep_for(1s);
    while (daemonSockets() > listening) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << daemonSockets() - listening << " connections still open";
        std::this_thread::sleep_for(100ms);
    }
}

TEST_F(ServiceAdmissionTest, AnotherUserInstallsWhileOneUserFloodsTheService) {
    startDaemon();
    const std::size_t listening = daemonSockets();
    // The time to serve a prepare undisturbed, for the figures: the second one,
    // once the service has checked the client's executable.
    double quietSeconds = 0;
    for (int i = 0; i < 2; ++i) {
        const auto quietStart = std::chrono::steady_clock::now();
        const auto quiet = client("signed-client", {"prepare", update.string()});
        quietSeconds = secondsSince(quietStart);
        ASSERT_EQ(quiet.size(), 1u);
        ASSERT_TRUE(quiet[0]["token"].is_string()) << quiet[0].dump();
    }

    UnsignedFlood unsignedFlood;
    ASSERT_TRUE(unsignedFlood.started());
    PreloadedFlood preloaded(bin / "signed-client", bin / "connection-hog.so");
    ASSERT_TRUE(preloaded.started());
    StoppedClients stopped(bin / "signed-client", true);
    ASSERT_GE(stopped.started(), StoppedClients::kAtOnce);
    // The flood is on once the unsigned process has made its connections and the
    // service holds connections of the flooding user (8, as many as one user may hold).
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (unsignedFlood.connections() < static_cast<long>(kFloodConnections) || daemonSockets() < listening + 8) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the flood never started";
        std::this_thread::sleep_for(10ms);
    }

    const auto prepareStart = std::chrono::steady_clock::now();
    const auto prepared = client("signed-client", {"prepare", update.string()});
    const double prepareSeconds = secondsSince(prepareStart);
    ASSERT_EQ(prepared.size(), 1u);
    ASSERT_TRUE(prepared[0]["token"].is_string()) << prepared[0].dump();

    const auto commitStart = std::chrono::steady_clock::now();
    const auto committed =
        client("signed-client", {"commit", prepared[0]["token"].get<std::string>(), std::to_string(endedPid())});
    const double commitSeconds = secondsSince(commitStart);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0]["error"], nullptr) << committed[0].dump();
    EXPECT_EQ(daemonExit(60s), 0);
    EXPECT_EQ(installedVersion(), "2.0");

    std::printf("flood: %ld unsigned connections, a preloaded signed client, %zu stopped signed clients of uid %u; "
                "prepare %.3f s (undisturbed %.3f s), commit %.3f s\n",
                unsignedFlood.connections(), stopped.started(), kFloodUid, prepareSeconds, quietSeconds, commitSeconds);
    RecordProperty("prepare_seconds_during_flood", std::to_string(prepareSeconds));
    RecordProperty("prepare_seconds_undisturbed", std::to_string(quietSeconds));
    RecordProperty("commit_seconds_during_flood", std::to_string(commitSeconds));
}

}  // namespace
}  // namespace kivo::test
