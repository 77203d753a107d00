// The commit's wait for the application to quit, driven by a test clock, and
// the scan for running copies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>

#include "tests/support/test_support.h"
#include "updater/service/updater.h"

namespace kivo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Time passes only when the commit waits and no watched process has ended;
// the pidfds it is given are looked at without waiting, or, when blocking,
// waited for until one is readable (the test makes sure one becomes so).
class TestClock : public WaitClock {
public:
    std::chrono::steady_clock::time_point now() override { return current; }
    void wait(std::chrono::duration<double> interval, std::span<pollfd> fds) override {
        ++waits;
        if (!fds.empty()) ++pidfdWaits;
        if (onWait) onWait();
        if (!fds.empty() && ::poll(fds.data(), fds.size(), blocking ? -1 : 0) > 0) return;
        current += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    }
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point current{};
    int waits = 0;
    int pidfdWaits = 0;
    bool blocking = false;
    std::function<void()> onWait;
};

pid_t endedPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

const std::function<std::vector<pid_t>()> kNoCopies = [] { return std::vector<pid_t>{}; };

// A child that runs until end() and is then left unreaped, as an application
// whose parent has not yet collected it.
class QuittingChild {
public:
    QuittingChild() {
        int pipe[2];
        EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        pid = ::fork();
        if (pid == 0) {
            char byte;
            ::close(pipe[1]);
            while (::read(pipe[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(pipe[0]);
        hold = pipe[1];
    }
    ~QuittingChild() {
        end();
        ::waitpid(pid, nullptr, 0);
    }
    void end() {
        if (hold >= 0) ::close(hold);
        hold = -1;
    }
    // As runningCopies sees it: an ended process has no executable any more.
    bool listed() const {
        std::error_code ec;
        return !fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).empty();
    }
    pid_t pid = -1;
    int hold = -1;
};

TEST(WaitForQuit, GivesUpAfterTheTimeoutWithOneLastCheck) {
    TestClock clock;
    int checks = 0;
    // Our own pid never ends; no copy is asked about while it lives.
    const auto outcome = waitForQuit(::getpid(), [&] { ++checks; return std::vector<pid_t>{}; }, 120s, clock);
    EXPECT_EQ(outcome, QuitOutcome::stillRunning);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(clock.waits, 240);
    EXPECT_EQ(clock.current - clock.start, std::chrono::steady_clock::duration(120s));
}

TEST(WaitForQuit, SwapsAtOnceWhenNothingRuns) {
    TestClock clock;
    EXPECT_EQ(waitForQuit(endedPid(), kNoCopies, 120s, clock), QuitOutcome::quit);
    EXPECT_EQ(clock.waits, 0);
}

TEST(WaitForQuit, WaitsForTheLastRunningCopy) {
    TestClock clock;
    int checks = 0;
    // The "copy" is this process, which never ends while it is listed.
    const auto copies = [&] { return ++checks < 5 ? std::vector<pid_t>{::getpid()} : std::vector<pid_t>{}; };
    EXPECT_EQ(waitForQuit(endedPid(), copies, 120s, clock), QuitOutcome::quit);
    EXPECT_EQ(clock.waits, 4);
    TestClock late;
    EXPECT_EQ(waitForQuit(endedPid(), [] { return std::vector<pid_t>{::getpid()}; }, 120s, late),
              QuitOutcome::stillRunning);
    EXPECT_EQ(late.waits, 240);
}

TEST(WaitForQuit, ProcessIdsOfZeroOrBelowGetNoPidfd) {
    for (pid_t pid : {0, -1}) {
        TestClock clock;
        // kill(0, 0) and kill(-1, 0) reach live processes: the wait runs out.
        EXPECT_EQ(waitForQuit(pid, kNoCopies, 2s, clock), QuitOutcome::stillRunning) << pid;
        EXPECT_EQ(clock.pidfdWaits, 0) << pid;
    }
}

// The application ends during the wait and stays unreaped (kill() still
// reaches it): its end alone ends the wait, before any interval has passed.
TEST(WaitForQuit, AnApplicationThatEndsEndsTheWaitAtOnceEvenUnreaped) {
    QuittingChild app;
    TestClock clock;
    clock.blocking = true;
    clock.onWait = [&] { app.end(); };
    EXPECT_EQ(waitForQuit(app.pid, kNoCopies, 120s, clock), QuitOutcome::quit);
    EXPECT_EQ(clock.waits, 1);
    EXPECT_EQ(std::chrono::duration<double>(clock.current - clock.start).count(), 0.0) << "no interval passed";
    EXPECT_EQ(::kill(app.pid, 0), 0) << "still unreaped";
}

// The same for another running copy of the application: its pidfd is watched.
TEST(WaitForQuit, AnotherCopyThatEndsEndsTheWaitAtOnce) {
    QuittingChild copy;
    TestClock clock;
    clock.blocking = true;
    clock.onWait = [&] { copy.end(); };
    const auto copies = [&] { return copy.listed() ? std::vector<pid_t>{copy.pid} : std::vector<pid_t>{}; };
    EXPECT_EQ(waitForQuit(endedPid(), copies, 120s, clock), QuitOutcome::quit);
    EXPECT_EQ(clock.pidfdWaits, clock.waits);
    EXPECT_EQ(std::chrono::duration<double>(clock.current - clock.start).count(), 0.0) << "no interval passed";
}

// The application has ended but is still unreaped (kill() reaches it) while
// another copy runs: the copies are asked about again until none is left.
TEST(WaitForQuit, CopiesAreAskedAboutAgainAfterTheApplicationEndedUnreaped) {
    QuittingChild app;
    app.end();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(app.pid), &info, WEXITED | WNOWAIT), 0);
    TestClock clock;
    int checks = 0;
    // The "copy" is this process, which never ends while it is listed.
    const auto copies = [&] { return ++checks < 5 ? std::vector<pid_t>{::getpid()} : std::vector<pid_t>{}; };
    EXPECT_EQ(waitForQuit(app.pid, copies, 120s, clock), QuitOutcome::quit);
    EXPECT_EQ(checks, 5);
}

// A copy listed but gone before its pidfd could be opened has ended too.
TEST(WaitForQuit, ACopyGoneBeforeItsPidfdIsOpenedDoesNotHoldTheWait) {
    TestClock clock;
    const pid_t gone = endedPid();
    EXPECT_EQ(waitForQuit(endedPid(), [&] { return std::vector<pid_t>{gone}; }, 120s, clock), QuitOutcome::quit);
    EXPECT_EQ(clock.waits, 0);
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
