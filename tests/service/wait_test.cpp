// The commit's wait for the application to quit, driven by a test clock, and
// the scan for running copies.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/test_support.h"
#include "updater/service/updater.h"

namespace kivo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Time passes only when the commit waits; a readable pidfd is reported as such.
class TestClock : public WaitClock {
public:
    std::chrono::steady_clock::time_point now() override { return current; }
    bool wait(std::chrono::duration<double> interval, int fd) override {
        ++waits;
        if (fd >= 0) ++pidfdWaits;
        current += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        if (fd < 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point current{};
    int waits = 0;
    int pidfdWaits = 0;
};

pid_t endedPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(WaitForQuit, GivesUpAfterTheTimeoutWithOneLastCheck) {
    TestClock clock;
    int checks = 0;
    // Our own pid never ends; no copy is asked about while it lives.
    const auto outcome = waitForQuit(::getpid(), [&] { ++checks; return false; }, 120s, clock);
    EXPECT_EQ(outcome, QuitOutcome::stillRunning);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(clock.waits, 240);
    EXPECT_EQ(clock.current - clock.start, std::chrono::steady_clock::duration(120s));
}

TEST(WaitForQuit, SwapsAtOnceWhenNothingRuns) {
    TestClock clock;
    EXPECT_EQ(waitForQuit(endedPid(), [] { return false; }, 120s, clock), QuitOutcome::quit);
    EXPECT_EQ(clock.waits, 0);
}

TEST(WaitForQuit, WaitsForTheLastRunningCopy) {
    TestClock clock;
    int checks = 0;
    EXPECT_EQ(waitForQuit(endedPid(), [&] { return ++checks < 5; }, 120s, clock), QuitOutcome::quit);
    EXPECT_EQ(clock.waits, 4);
    TestClock late;
    EXPECT_EQ(waitForQuit(endedPid(), [] { return true; }, 120s, late), QuitOutcome::stillRunning);
    EXPECT_EQ(late.waits, 240);
}

TEST(WaitForQuit, ProcessIdsOfZeroOrBelowGetNoPidfd) {
    for (pid_t pid : {0, -1}) {
        TestClock clock;
        // kill(0, 0) and kill(-1, 0) reach live processes: the wait runs out.
        EXPECT_EQ(waitForQuit(pid, [] { return false; }, 2s, clock), QuitOutcome::stillRunning) << pid;
        EXPECT_EQ(clock.pidfdWaits, 0) << pid;
    }
}

TEST(WaitForQuit, AnEndingProcessEndsTheWaitEarlyThenPlainSleepsFollow) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::usleep(100 * 1000);
        ::_exit(0);
    }
    // The ended child stays a zombie, alive for kill(), until a plain wait reaps it.
    struct ReapingClock final : TestClock {
        pid_t child = 0;
        int readable = 0;
        bool wait(std::chrono::duration<double> interval, int fd) override {
            TestClock::wait(interval, fd);
            // Wait for real: the child ends during the first wait.
            const bool ready = systemWaitClock().wait(interval, fd);
            readable += ready;
            if (fd < 0) ::waitpid(child, nullptr, 0);
            return ready;
        }
    } clock;
    clock.child = child;
    EXPECT_EQ(waitForQuit(child, [] { return false; }, 120s, clock), QuitOutcome::quit);
    EXPECT_GE(clock.pidfdWaits, 1);
    EXPECT_EQ(clock.readable, 1);
    EXPECT_EQ(clock.waits, clock.pidfdWaits + 1);
}

TEST(RunningCopies, FindsProcessesOfTheBundlesMainExecutableByCanonicalEquivalence) {
    test::TempDir temp;
    // The same name composed (U+00E9) and decomposed (e + U+0301).
    const fs::path composed = temp.path() / "K\xC3\xA9vo.app";
    const fs::path decomposed = temp.path() / "Ke\xCC\x81vo.app";
    test::BundleOptions options;
    options.name = "K\xC3\xA9vo.app";
    options.executableName = "sleeper";
    test::makeHostBundle(temp.path(), options);
    fs::copy_file("/bin/sleep", composed / "Contents/MacOS/sleeper");
    fs::permissions(composed / "Contents/MacOS/sleeper", fs::perms(0755));
    fs::create_directory(decomposed);
    fs::create_directory(decomposed / "Contents");
    fs::copy_file(composed / "Contents/Info.plist", decomposed / "Contents/Info.plist");

    EXPECT_TRUE(runningCopies(composed).empty());
    const std::string exe = (composed / "Contents/MacOS/sleeper").string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(exe.c_str(), exe.c_str(), "60", nullptr);
        ::_exit(127);
    }
    std::vector<pid_t> found;
    for (int i = 0; i < 500 && found.empty(); ++i) {
        found = runningCopies(composed);
        if (found.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(found, std::vector<pid_t>{child});
    EXPECT_EQ(runningCopies(decomposed), std::vector<pid_t>{child});

    // Another bundle path, or no CFBundleExecutable: no copies.
    test::BundleOptions other;
    other.name = "Other.app";
    other.executableName = "sleeper";
    EXPECT_TRUE(runningCopies(test::makeHostBundle(temp.path(), other)).empty());
    test::BundleOptions none;
    none.name = "None.app";
    none.executableName = std::nullopt;
    EXPECT_TRUE(runningCopies(test::makeHostBundle(temp.path(), none)).empty());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kivo::updater
