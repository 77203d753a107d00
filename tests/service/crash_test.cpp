// A crash of the service at any point of an update. The real daemon runs as
// root from an installed signed bundle in a private network namespace, clients
// run as another user. A seccomp filter stops each of the daemon's file-changing
// system calls until the test lets it run; the sweep kills the daemon with
// SIGKILL before its n-th one runs, for every n until an update completes.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/unique_fd.h"
#include "platform/codesign/codesign.h"
#include "tests/service/service_scene.h"
#include "tests/support/test_support.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr pid_t kNoProcess = 4 * 1024 * 1024;  // pids stay below the kernel's limit of 2^22

// --- Stopping the daemon at its n-th file change --------------------------------

// Every system call that can change a file or directory. Those that take flags
// or write through a descriptor are judged by changesAFile() below.
constexpr long kFileSystemCalls[] = {
    // open, create, write, truncate
    SYS_open, SYS_openat, SYS_openat2, SYS_creat, SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2,
    SYS_sendfile, SYS_splice, SYS_copy_file_range, SYS_truncate, SYS_ftruncate, SYS_fallocate,
    // names
    SYS_mkdir, SYS_mkdirat, SYS_mknod, SYS_mknodat, SYS_rmdir, SYS_unlink, SYS_unlinkat, SYS_rename, SYS_renameat,
    SYS_renameat2, SYS_link, SYS_linkat, SYS_symlink, SYS_symlinkat,
    // attributes
    SYS_chmod, SYS_fchmod, SYS_fchmodat, SYS_fchmodat2, SYS_chown, SYS_fchown, SYS_lchown, SYS_fchownat,
    SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr, SYS_utime,
    SYS_utimes, SYS_utimensat, SYS_futimesat,
};

// Hands every call of the list to the supervisor; everything else runs.
std::vector<sock_filter> fileSystemCallFilter() {
    constexpr auto count = static_cast<uint8_t>(std::size(kFileSystemCalls));
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, count + 1),  // else: allow
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (uint8_t i = 0; i < count; ++i) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kFileSystemCalls[i]),
                                  static_cast<uint8_t>(count - i), 0));  // match: notify
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    return filter;
}

bool isRegularFile(pid_t tid, uint64_t fd) {
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(static_cast<int>(fd));
    return ::stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t openat2Flags(pid_t tid, uint64_t howAddress) {
    open_how how{};
    UniqueFd memory(::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!memory || ::pread(memory.get(), &how, sizeof how, static_cast<off_t>(howAddress)) != sizeof how) return 0;
    return how.flags;
}

// Whether the stopped call creates, writes, removes, renames or changes the
// attributes of a file: writes to sockets and pipes and opens for reading don't.
bool changesAFile(const seccomp_notif& call) {
    const auto& a = call.data.args;
    constexpr uint64_t kChanging = O_CREAT | O_TRUNC;
    switch (call.data.nr) {
        case SYS_open: return (a[1] & kChanging) != 0;
        case SYS_openat: return (a[2] & kChanging) != 0;
        case SYS_openat2: return (openat2Flags(call.pid, a[2]) & kChanging) != 0;
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
        case SYS_pwritev2:
        case SYS_sendfile:
        case SYS_ftruncate:
        case SYS_fallocate: return isRegularFile(call.pid, a[0]);
        case SYS_splice:
        case SYS_copy_file_range: return isRegularFile(call.pid, a[2]);
        default: return true;
    }
}

// Serves the filter's notifications: lets every call run, except that the
// killAt-th file change (counting from 1) is never answered; its process is
// killed with SIGKILL instead, so that call and every later one never run.
class FileChangeKiller {
public:
    FileChangeKiller(UniqueFd listener, pid_t target, long killAt)
        : listener_(std::move(listener)), target_(target), killAt_(killAt), thread_([this] { serve(); }) {}
    ~FileChangeKiller() {
        stop_ = true;
        thread_.join();
    }
    FileChangeKiller(const FileChangeKiller&) = delete;
    FileChangeKiller& operator=(const FileChangeKiller&) = delete;

    bool killed() const { return killed_; }
    long fileChanges() const { return seen_; }  // including the one stopped

private:
    void serve() {
        while (!stop_) {
            struct pollfd p = {listener_.get(), POLLIN, 0};
            const int n = ::poll(&p, 1, 100);
            if (n < 0 && errno != EINTR) return;
            if (n <= 0) continue;
            if (p.revents & POLLIN) {
                answer();
            } else if (p.revents & (POLLHUP | POLLERR)) {
                return;  // every process under the filter has ended
            }
        }
    }

    void answer() {
        seccomp_notif call{};
        if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) return;  // its caller is gone
        if (killed_) return;
        if (changesAFile(call) && ++seen_ == killAt_) {
            killed_ = true;  // before the kill, which the test may see at once
            ::kill(target_, SIGKILL);
            return;
        }
        seccomp_notif_resp reply{};
        reply.id = call.id;
        reply.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        (void)::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, &reply);
    }

    UniqueFd listener_;
    pid_t target_;
    long killAt_;
    std::atomic<bool> stop_{false}, killed_{false};
    std::atomic<long> seen_{0};
    std::thread thread_;
};

// One byte with room for one descriptor beside it.
struct DescriptorMessage {
    char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    struct iovec io = {&byte, 1};
    struct msghdr message {};

    DescriptorMessage() {
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// Between fork and exec: only system calls.
bool sendDescriptor(int socket, int fd) {
    DescriptorMessage m;
    struct cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(socket, &m.message, MSG_NOSIGNAL) == 1;
}

UniqueFd receiveDescriptor(int socket) {
    DescriptorMessage m;
    if (::recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC) != 1) return UniqueFd();
    const struct cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    if (!header || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int))) return UniqueFd();
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return UniqueFd(fd);
}

// --- The installed application and its updates --------------------------------

// The same tree again, its files hard links to the original's: the service only
// ever removes the installed files, never writes them.
void cloneTree(const fs::path& from, const fs::path& to) {
    fs::create_directory(to);
    fs::permissions(to, fs::status(from).permissions());
    struct stat st {};
    ASSERT_EQ(::lstat(from.c_str(), &st), 0);
    ASSERT_EQ(::lchown(to.c_str(), st.st_uid, st.st_gid), 0);
    for (const auto& e : fs::directory_iterator(from)) {
        const fs::path target = to / e.path().filename();
        if (e.is_symlink()) {
            fs::copy_symlink(e.path(), target);
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            ASSERT_EQ(::lchown(target.c_str(), st.st_uid, st.st_gid), 0);
        } else if (e.is_directory()) {
            cloneTree(e.path(), target);
        } else {
            fs::create_hard_link(e.path(), target);
        }
    }
}

class CrashTest : public ::testing::Test, protected ServiceScene {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        // Small bundles throughout: the updater (their main executable) and the property list.
        ASSERT_NO_FATAL_FAILURE(
            makeServiceScene(temp.path(), std::nullopt, {{KIVO_TEST_SIGNED_CLIENT, "signed-client"}}, *this));
        // Without the exchange the swap falls back to two renames, whose gap
        // leaves no application: that window is known, not swept.
        fs::create_directory(applications / "a");
        fs::create_directory(applications / "b");
        const bool exchanges = ::renameat2(AT_FDCWD, (applications / "a").c_str(), AT_FDCWD,
                                           (applications / "b").c_str(), RENAME_EXCHANGE) == 0;
        fs::remove(applications / "a");
        fs::remove(applications / "b");
        if (!exchanges) GTEST_SKIP() << "the file system of " << applications << " offers no exchange";
        // The version every round starts from; its files are linked into place.
        pristine = temp.path() / "pristine";
        fs::create_directory(pristine);
        fs::rename(installed, pristine / "Kivo.app");

        later = makeSignedBundle(home, "3.0", "Later.app", std::nullopt);
        chownTree(later, kClientUid, kClientUid);
    }

    void TearDown() override {
        stopDaemon();
        killer.reset();
    }

    void installPristine() {
        for (const auto& e : fs::directory_iterator(applications)) fs::remove_all(e.path());
        cloneTree(pristine / "Kivo.app", installed);
    }

    // Starts the daemon from the installed bundle; with killAt, under the filter.
    // False when it ended before it listened.
    bool startDaemon(std::optional<long> killAt = std::nullopt) {
        const std::string program = (installed / "Contents/MacOS/kivo-updater").string();
        const auto filter = fileSystemCallFilter();
        const struct sock_fprog filterProgram = {static_cast<unsigned short>(filter.size()),
                                                  const_cast<sock_filter*>(filter.data())};
        int channel[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
        UniqueFd ours(channel[0]), theirs(channel[1]);
        const fs::path output = temp.path() / "daemon-output";
        daemon = ::fork();
        if (daemon == 0) {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (::chdir("/") != 0) ::_exit(126);
            if (killAt) {
                const int listener = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                                SECCOMP_FILTER_FLAG_NEW_LISTENER, &filterProgram));
                if (listener < 0 || !sendDescriptor(theirs.get(), listener)) ::_exit(126);
            }
            ::execl(program.c_str(), program.c_str(), "daemon", nullptr);
            ::_exit(127);
        }
        theirs.reset();
        if (killAt) {
            UniqueFd listener = receiveDescriptor(ours.get());
            EXPECT_TRUE(listener.valid()) << "no seccomp listener from the daemon";
            if (!listener) return false;
            killer = std::make_unique<FileChangeKiller>(std::move(listener), daemon, *killAt);
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!socketListed()) {
            if (::waitpid(daemon, &daemonStatus, WNOHANG) == daemon) {
                daemon = -1;
                return false;
            }
            EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon never listened";
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The daemon's end: its exit status, or 128 + the signal that ended it.
    int daemonEnd() {
        if (daemon > 0) {
            ::waitpid(daemon, &daemonStatus, 0);
            daemon = -1;
        }
        return WIFEXITED(daemonStatus) ? WEXITSTATUS(daemonStatus) : 128 + WTERMSIG(daemonStatus);
    }

    // prepare and commit of the update on one connection, as the client user.
    std::vector<nlohmann::json> install(const fs::path& from) {
        RunOptions options;
        options.uid = kClientUid;
        options.timeout = 300s;
        options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // its leaks are service_test's
        const auto result = runProgram({(bin / "signed-client").string(), "prepare", from.string(), "commit", "@",
                                        std::to_string(kNoProcess)},
                                       options);
        std::vector<nlohmann::json> replies;
        for (const auto& line : lines(result.out)) replies.push_back(nlohmann::json::parse(line));
        return replies;
    }

    static bool updateSucceeded(const std::vector<nlohmann::json>& replies) {
        // A run killed before a reply has lines without these keys.
        return replies.size() == 2 && replies[0].contains("token") && replies[0]["token"].is_string() &&
               replies[1].value("replied", false) && replies[1].contains("error") && replies[1]["error"].is_null();
    }

    std::set<std::string> leftovers() const {
        std::set<std::string> found;
        for (const auto& e : fs::directory_iterator(applications)) {
            const std::string name = e.path().filename().string();
            if (name != "Kivo.app") found.insert(name);
        }
        return found;
    }

    // Waits until nothing but the application is left beside it.
    bool leftoversGone(std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!leftovers().empty()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    void stopDaemon() {
        if (daemon <= 0) return;
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, nullptr, 0);
        daemon = -1;
    }

    std::string installedVersion() const { return bundleVersion(installed); }

    // The installed path holds a whole application: its signature verifies
    // strictly and with nested code, and every entry has the owner's ids.
    void expectWholeApplication(const std::set<std::string>& versions) {
        struct stat st {};
        ASSERT_EQ(::lstat(installed.c_str(), &st), 0) << "no application at " << installed;
        ASSERT_TRUE(S_ISDIR(st.st_mode));
        codesign::CodeError error;
        auto code = codesign::staticCodeFromPath(installed, &error);
        ASSERT_TRUE(code) << error.description;
        const auto verified = codesign::checkValidity(
            code.value(), codesign::kCheckAllArchitectures | codesign::kStrictValidate | codesign::kCheckNestedCode,
            nullptr);
        EXPECT_TRUE(verified.ok()) << verified.description;
        EXPECT_EQ(versions.count(installedVersion()), 1u) << installedVersion();
        expectOwnedTree();
    }

    void expectOwnedTree() {
        struct stat st {};
        ASSERT_EQ(::lstat(installed.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOwnerUid);
        EXPECT_EQ(st.st_gid, kOwnerGid);
        for (const auto& e : fs::recursive_directory_iterator(installed)) {
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOwnerUid) << e.path();
            EXPECT_EQ(st.st_gid, kOwnerGid) << e.path();
        }
    }

    TempDir temp;
    fs::path pristine, later;
    pid_t daemon = -1;
    int daemonStatus = 0;
    std::unique_ptr<FileChangeKiller> killer;
};

TEST_F(CrashTest, AKillAtAnyFileChangeLeavesAWholeApplicationThatTheNextStartCleansUpAndUpdates) {
    constexpr long kMostPoints = 400;  // far above what the small update needs
    long killPoints = 0, withLeftovers = 0, oldCopiesAfterReply = 0, fileChanges = 0;
    for (long n = 1;; ++n) {
        ASSERT_LT(n, kMostPoints) << "the update never completed";
        SCOPED_TRACE("killed before file change " + std::to_string(n));
        installPristine();
        const bool listened = startDaemon(n);
        std::vector<nlohmann::json> replies;
        if (listened) replies = install(update);
        const int end = daemonEnd();
        ASSERT_TRUE(killer);
        const bool killed = killer->killed();
        fileChanges = killer->fileChanges();
        killer.reset();
        if (!killed) {
            // The update ran to its end: the sweep is complete.
            EXPECT_EQ(end, 0);
            EXPECT_TRUE(updateSucceeded(replies)) << (replies.empty() ? "" : replies.back().dump());
            expectWholeApplication({"2.0"});
            EXPECT_EQ(leftovers(), std::set<std::string>{});
            RecordProperty("killPoints", std::to_string(killPoints));
            std::printf("[ figures  ] kill points tried: %ld (%ld of them left entries beside the application, "
                        "%ld an old copy after a successful reply); the update ran to its end with %ld file changes\n",
                        killPoints, withLeftovers, oldCopiesAfterReply, fileChanges);
            break;
        }
        ++killPoints;
        ASSERT_EQ(end, 128 + SIGKILL);
        expectWholeApplication({"1.0", "2.0"});
        if (!leftovers().empty()) ++withLeftovers;
        // The old copy is deleted after the reply: a kill then leaves it beside the new one.
        if (updateSucceeded(replies)) {
            EXPECT_EQ(installedVersion(), "2.0");
            for (const auto& entry : leftovers()) {
                if (fs::exists(fs::symlink_status(applications / entry / "Kivo.app"))) ++oldCopiesAfterReply;
            }
        }

        // The next start removes what the killed run left; the next update installs.
        ASSERT_TRUE(startDaemon());
        const auto next = install(later);
        EXPECT_TRUE(updateSucceeded(next)) << (next.empty() ? "" : next.back().dump());
        EXPECT_EQ(installedVersion(), "3.0");
        expectOwnedTree();
        // Its last file change removes the staging directory; the exit after
        // the commit's delay changes nothing, so it isn't waited for.
        EXPECT_TRUE(leftoversGone(30s)) << nlohmann::json(leftovers()).dump();
        stopDaemon();
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
    EXPECT_GT(withLeftovers, 0);
    EXPECT_GT(oldCopiesAfterReply, 0);
    EXPECT_EQ(readFile(temp.path() / "daemon-output"), "") << "the daemon writes nothing";
}

TEST_F(CrashTest, TheServiceStartRemovesOnlyWhatItCouldHaveLeft) {
    installPristine();
    const fs::path outside = temp.path() / "outside";  // what a link points to survives
    fs::create_directory(outside);
    writeFile(outside / "keep", "root's");
    const auto directory = [](uid_t uid, mode_t mode) {
        return [uid, mode](const fs::path& p) {
            fs::create_directories(p / "Kivo.app/Contents");
            writeFile(p / "Kivo.app/Contents/Info.plist", "old");
            ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0);
            ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        };
    };
    struct Case {
        const char* name;
        std::string entry;
        std::function<void(const fs::path&)> make;
        bool removed;
    };
    const Case cases[] = {
        {"a staging directory", ".kivo-update-0123ABCD-4567-89EF-0123-456789ABCDEF",
         [&](const fs::path& p) {
             directory(0, 0700)(p);
             fs::create_directory_symlink(outside, p / "Kivo.app/Contents/link");
             fs::create_symlink(outside / "keep", p / "file-link");
         },
         true},
        {"an application moved aside by root", ".kivo-old-11111111-2222-3333-4444-555555555555", directory(0, 0755),
         true},
        {"a link named like a staging directory", ".kivo-update-21111111-2222-3333-4444-555555555555",
         [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, false},
        {"another user's staging-named directory", ".kivo-update-31111111-2222-3333-4444-555555555555",
         directory(kClientUid, 0700), false},
        {"a staging-named directory others may enter", ".kivo-update-41111111-2222-3333-4444-555555555555",
         directory(0, 0755), false},
        {"an application its owner moved aside", ".kivo-old-51111111-2222-3333-4444-555555555555",
         directory(kOwnerUid, 0755), false},
        {"a file named like a moved application", ".kivo-old-61111111-2222-3333-4444-555555555555",
         [](const fs::path& p) { writeFile(p, "x"); }, false},
        {"a lower-case UUID", ".kivo-update-71111111-2222-3333-4444-55555555555a", directory(0, 0700), false},
        {"a longer name", ".kivo-update-81111111-2222-3333-4444-555555555555-", directory(0, 0700), false},
        {"another prefix", ".kivo-updates-91111111-2222-3333-4444-555555555555", directory(0, 0700), false},
    };
    for (const auto& c : cases) c.make(applications / c.entry);

    ASSERT_TRUE(startDaemon());
    // A request is served only after the start's removal.
    RunOptions options;
    options.uid = kClientUid;
    const auto served = runProgram({(bin / "signed-client").string(), "commit", "NOT-A-TOKEN", "1"}, options);
    EXPECT_NE(served.out.find("unknown update"), std::string::npos) << served.out << served.err;

    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(fs::symlink_status(applications / c.entry)), !c.removed) << c.name;
    }
    EXPECT_EQ(readFile(outside / "keep"), "root's");
    expectWholeApplication({"1.0"});
}

}  // namespace
}  // namespace kivo::test
