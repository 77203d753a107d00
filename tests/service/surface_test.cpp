// Guards of the service's privileged surface (docs/SERVICE.md) that the other
// service tests do not prove: which peer checks may be remembered, and whose
// staged update a commit may take. Real executables signed by our own tool, the
// real daemon as root, clients dropped to other users.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/codesign/codesign.h"
#include "platform/fsops/fsops.h"
#include "platform/transport/frames.h"
#include "platform/transport/peer.h"
#include "platform/transport/socket_io.h"
#include "tests/service/service_scene.h"
#include "tests/support/test_support.h"
#include "updater/constants.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherUserUid = 4501;

std::string teamRequirement() {
    updater::initConstants();
    return updater::constants().teamRequirement;
}

UniqueFd openRead(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

void writeInPlace(const fs::path& path, const std::string& bytes) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755));
    ASSERT_TRUE(fd) << path;
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// A pass proves what the file held when it was read; its identity (device,
// inode, change time, size) proves nothing more once someone other than root
// can rewrite it in place.
TEST(SurfacePeerCheck, APassIsRememberedOnlyForAnExecutableThatOnlyRootCanWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    static const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        std::size_t validations;  // of three checks
    } cases[] = {
        {"owned by root, writable by root only", 0, 0755, 1},
        {"owned by a user", kOtherUserUid, 0755, 3},
        {"owned by root, writable by the group", 0, 0775, 3},
        {"owned by root, writable by others", 0, 0757, 3},
    };
    TempDir temp;
    const std::string requirement = teamRequirement();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = temp.path() / ("client" + std::to_string(index++));
        fs::copy_file(KIVO_TEST_SIGNED_CLIENT, copy);
        ASSERT_EQ(::chown(copy.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(copy.c_str(), c.mode), 0);
        transport::CheckCache cache;
        const UniqueFd fd = openRead(copy);
        ASSERT_TRUE(fd);
        for (int i = 0; i < 3; ++i) {
            const auto checked = cache.check(fd.get(), requirement);
            EXPECT_TRUE(checked.ok()) << (checked ? "" : checked.error().message);
        }
        EXPECT_EQ(cache.validations(), c.validations);
    }
}

// The attack the rule stops: a user's signed client passes, then the user
// rewrites the file within the same second of a volume with one-second change
// times, so device, inode, change time and size all stay; the bytes are
// another program's.
TEST(SurfacePeerCheck, AnExecutableRewrittenWithItsIdentityKeptIsCheckedAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir temp;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const fs::path image = temp.path() / "volume.img";
    const fs::path volume = temp.path() / "volume";
    fs::create_directory(volume);
    {
        const UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
    }
    // ext4 with 128-byte inodes keeps whole seconds only.
    const auto made = runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", "-I", "128", image.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    const auto mounted = runProgram({"/usr/bin/mount", "-o", "loop", image.string(), volume.string()});
    if (mounted.exitStatus != 0) GTEST_SKIP() << "no loop device: " << mounted.err;
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{volume};

    const std::string good = readFile(KIVO_TEST_SIGNED_CLIENT);
    std::string bad = readFile(KIVO_TEST_UNSIGNED_CLIENT);
    bad.resize(good.size(), '\0');
    const fs::path client = volume / "client";
    ASSERT_NO_FATAL_FAILURE(writeInPlace(client, good));
    ASSERT_EQ(::chown(client.c_str(), kOtherUserUid, kOtherUserUid), 0);
    ASSERT_EQ(::chmod(client.c_str(), 0755), 0);

    const std::string requirement = teamRequirement();
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Start early in a second, so that the check and the rewrite fit in it.
        const auto now = std::chrono::system_clock::now();
        std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 20ms);
        ASSERT_NO_FATAL_FAILURE(writeInPlace(client, good));
        transport::CheckCache cache;
        const UniqueFd before = openRead(client);
        ASSERT_TRUE(before);
        const auto passed = cache.check(before.get(), requirement);
        ASSERT_TRUE(passed.ok()) << (passed ? "" : passed.error().message);
        const auto identity = codesign::fileIdentity(before.get());
        ASSERT_TRUE(identity.ok());

        ASSERT_NO_FATAL_FAILURE(writeInPlace(client, bad));
        const UniqueFd after = openRead(client);
        ASSERT_TRUE(after);
        const auto rewritten = codesign::fileIdentity(after.get());
        ASSERT_TRUE(rewritten.ok());
        if (!(*rewritten == *identity)) continue;  // the second ended meanwhile: again

        const auto checked = cache.check(after.get(), requirement);
        EXPECT_FALSE(checked.ok()) << "the rewritten program passed as the signed one";
        return;
    }
    FAIL() << "never rewrote the file within the second it was written";
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// What the service receives: one packet within its bound, with the sender's
// pidfd and credentials and nothing else; whatever else came with a refused
// packet is closed at once.
TEST(SurfaceReceive, APacketBeyondItsBoundOrWithDescriptorsIsRefusedAndWhatCameWithItClosed) {
    static const struct {
        const char* name;
        std::size_t bytes;
        int descriptors;
        bool accepted;
    } cases[] = {
        {"a packet at the bound", transport::kMaxFrameBytes, 0, true},
        {"one byte beyond it", transport::kMaxFrameBytes + 1, 0, false},
        {"a descriptor with it", 16, 1, false},
        {"more descriptors than the control buffer holds", 16, 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        const UniqueFd sender(pair[0]), service(pair[1]);
        ASSERT_TRUE(transport::passSenderIdentity(service.get()).ok());
        const std::size_t before = openDescriptors();

        const std::vector<char> bytes(c.bytes, 'x');
        std::vector<int> passed(static_cast<std::size_t>(c.descriptors));
        for (int& fd : passed) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        struct iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
        struct msghdr message {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        std::vector<char> control(CMSG_SPACE(passed.size() * sizeof(int)));
        if (!passed.empty()) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            struct cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(passed.size() * sizeof(int));
            std::memcpy(CMSG_DATA(header), passed.data(), passed.size() * sizeof(int));
        }
        ASSERT_EQ(::sendmsg(sender.get(), &message, 0), static_cast<ssize_t>(bytes.size()));
        for (int fd : passed) ::close(fd);

        auto received = transport::receivePacket(service.get(), transport::kMaxFrameBytes);
        if (c.accepted) {
            EXPECT_EQ(received.status, transport::ReceiveStatus::packet);
            EXPECT_EQ(received.packet.bytes.size(), c.bytes);
            EXPECT_TRUE(received.packet.senderPidfd) << "the kernel's word on the sender";
            EXPECT_TRUE(received.packet.credentials.has_value());
            received.packet.senderPidfd.reset();
        } else {
            EXPECT_EQ(received.status, transport::ReceiveStatus::malformed);
        }
        EXPECT_EQ(openDescriptors(), before) << "a descriptor that came with the packet stayed open";
    }
}

// The copy looks through directories the seal does not hold, but only so deep.
TEST(SurfaceCopy, ACopyLooksNoDeeperThanItsBound) {
    TempDir temp;
    fs::path deepest = temp.path() / "Update.app";
    for (int i = 0; i < 140; ++i) deepest /= "d";
    fs::create_directories(deepest);
    fs::create_directory(temp.path() / "staging");
    const UniqueFd source(::open((temp.path() / "Update.app").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd staging(::open((temp.path() / "staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(source && staging);
    fsops::CopyPlan plan;
    plan.refusal = [](const std::string& path, fsops::Deviation) { return Error{"refused " + path}; };
    const auto copied = fsops::copyTree(source.get(), (temp.path() / "Update.app").string(), plan,
                                        fsops::Credentials{::getuid(), ::getgid(), {}}, staging.get(), "Kivo.app");
    ASSERT_FALSE(copied.ok());
    EXPECT_NE(copied.error().message.find("(errno ELOOP 40)"), std::string::npos) << copied.error().message;
    EXPECT_TRUE(fs::is_empty(temp.path() / "staging")) << "refused before anything was written";
}

// The real daemon as root with clients of two users.
class SurfaceService : public ::testing::Test, protected ServiceScene {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_NO_FATAL_FAILURE(
            makeServiceScene(temp.path(), KIVO_TEST_DEMO_HOST, {{KIVO_TEST_SIGNED_CLIENT, "signed-client"}}, *this));
    }

    void TearDown() override {
        if (daemon > 0) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, nullptr, 0);
        }
    }

    void startDaemon() {
        startServiceDaemon(installed / "Contents/MacOS/kivo-updater", temp.path() / "daemon-output", daemon);
    }

    nlohmann::json one(const std::vector<std::string>& ops, uid_t uid) {
        const auto replies = runClient(bin / "signed-client", ops, uid);
        return replies.size() == 1 ? replies[0] : nlohmann::json{{"replies", replies.size()}};
    }

    TempDir temp;
    pid_t daemon = -1;
};

TEST_F(SurfaceService, OnlyTheUserWhoPreparedAnUpdateCanCommitIt) {
    startDaemon();
    const auto prepared = one({"prepare", update.string()}, kClientUid);
    ASSERT_TRUE(prepared["token"].is_string()) << prepared.dump();
    const std::string token = prepared["token"];

    // Another user who learned the token: the update is not theirs to swap in,
    // nor to use up.
    const auto stranger = one({"commit", token, std::to_string(endedPid())}, kOtherUserUid);
    EXPECT_EQ(stranger["error"], "unknown update") << stranger.dump();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(::waitpid(daemon, nullptr, WNOHANG), 0) << "the daemon keeps serving";
    EXPECT_EQ(bundleVersion(installed), "1.0");

    const auto owner = one({"commit", token, std::to_string(endedPid())}, kClientUid);
    EXPECT_EQ(owner["replied"], true) << owner.dump();
    EXPECT_EQ(owner["error"], nullptr) << owner.dump();
    EXPECT_EQ(waitForExit(daemon, 60s), 0);
    EXPECT_EQ(bundleVersion(installed), "2.0");
}

// The client's path: ordinary links on the way are followed with the client's
// rights, but the update itself is the directory named, never a link to one
// (O_DIRECTORY | O_NOFOLLOW refuses a link with ENOTDIR).
TEST_F(SurfaceService, TheUpdateNamedIsOpenedWithoutFollowingALink) {
    startDaemon();
    const fs::path linked = home / "Linked.app";
    fs::create_directory_symlink(update, linked);
    ASSERT_EQ(::lchown(linked.c_str(), kClientUid, kClientUid), 0);
    const auto reply = one({"prepare", linked.string()}, kClientUid);
    EXPECT_EQ(reply["token"], nullptr) << reply.dump();
    EXPECT_EQ(reply["error"], "open " + linked.string() + ": Not a directory (errno ENOTDIR 20)")
        << reply.dump();
}

// Commit reopens what prepare recorded by name, and swaps nothing but those
// very directories.
TEST_F(SurfaceService, CommitSwapsOnlyTheDirectoriesThatPrepareRecorded) {
    static const struct {
        const char* name;
        void (*replace)(const ServiceScene& scene);
        const char* error;
    } cases[] = {
        {"the staged copy replaced",
         [](const ServiceScene& scene) {
             for (const auto& entry : fs::directory_iterator(scene.applications)) {
                 if (entry.path().filename().string().rfind(".kivo-update-", 0) != 0) continue;
                 fs::rename(entry.path(), scene.applications / "moved-staging");
                 fs::create_directory(entry.path());
                 fs::permissions(entry.path(), fs::perms(0700));
             }
         },
         "the staged update changed since it was prepared"},
        {"the installed application replaced",
         [](const ServiceScene& scene) {
             fs::rename(scene.installed, scene.applications / "moved-Kivo.app");
             fs::copy(scene.applications / "moved-Kivo.app", scene.installed,
                      fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         },
         "the installed Kivo changed since the update was prepared"},
        {"the folder holding it replaced",
         [](const ServiceScene& scene) {
             const fs::path moved = scene.applications.parent_path() / "moved-Applications";
             fs::rename(scene.applications, moved);
             fs::create_directory(scene.applications);
             fs::copy(moved / "Kivo.app", scene.installed,
                      fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         },
         "the installed Kivo changed since the update was prepared"},
    };
    const fs::path pristine = temp.path() / "pristine.app";
    fs::copy(installed, pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an installed 1.0 of its own.
        fs::remove_all(applications.parent_path() / "moved-Applications");
        std::vector<fs::path> previous;
        for (const auto& entry : fs::directory_iterator(applications)) previous.push_back(entry.path());
        for (const auto& path : previous) fs::remove_all(path);
        fs::copy(pristine, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ASSERT_NO_FATAL_FAILURE(chownTree(installed, kOwnerUid, kOwnerGid));
        startDaemon();
        const auto prepared = one({"prepare", update.string()}, kClientUid);
        ASSERT_TRUE(prepared["token"].is_string()) << prepared.dump();
        c.replace(*this);
        const auto committed = one({"commit", prepared["token"].get<std::string>(), std::to_string(endedPid())}, kClientUid);
        EXPECT_EQ(committed["error"], c.error) << committed.dump();
        EXPECT_EQ(waitForExit(daemon, 60s), 0);
        EXPECT_EQ(bundleVersion(installed), "1.0") << "nothing was swapped in";
    }
}

// A reply waits at most 60 s for a client to take it: a client that sends and
// never reads loses its connection, and the service goes on serving others.
TEST_F(SurfaceService, AClientThatReadsNoRepliesLosesItsConnection) {
    startDaemon();
    const auto hog = runProgram({(bin / "signed-client").string()},
                                RunOptions{.env = {{"LD_PRELOAD", KIVO_TEST_REPLY_HOG},
                                                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}},
                                           .uid = kClientUid,
                                           .gid = kClientUid,
                                           .timeout = 400s});
    EXPECT_EQ(hog.out, "sending blocked\nclosed\n") << hog.err;
    const auto prepared = one({"prepare", update.string()}, kClientUid);
    EXPECT_TRUE(prepared["token"].is_string()) << prepared.dump();
}

// Prepares in progress are budgeted per user: the first open of the update's
// Info.plist by each prepare is held (a fanotify permission event), so that
// the prepares stay in progress while one more is asked for.
TEST_F(SurfaceService, AUserHasAtMostFourPreparesInProgress) {
    startDaemon();
    const UniqueFd watch(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE));
    ASSERT_TRUE(watch) << std::strerror(errno);
    ASSERT_EQ(::fanotify_mark(watch.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                              (update / "Contents/Info.plist").c_str()),
              0)
        << std::strerror(errno);
    std::vector<std::future<nlohmann::json>> prepares;
    for (int i = 0; i < 5; ++i) {
        prepares.push_back(std::async(std::launch::async, [&] { return one({"prepare", update.string()}, kClientUid); }));
    }
    std::vector<int> held;  // event descriptors of the opens being held
    bool releasing = false;
    const auto answer = [&](int fd) {
        struct fanotify_response response = {fd, FAN_ALLOW};
        EXPECT_EQ(::write(watch.get(), &response, sizeof response), static_cast<ssize_t>(sizeof response));
        ::close(fd);
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::size_t done = 0;
    while (done < prepares.size() && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {watch.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            alignas(struct fanotify_event_metadata) char buffer[4096];
            ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
            for (auto* event = reinterpret_cast<struct fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
                 event = FAN_EVENT_NEXT(event, n)) {
                if (event->fd < 0) continue;
                if (releasing) {
                    answer(event->fd);
                } else {
                    held.push_back(event->fd);
                }
            }
        }
        done = 0;
        for (auto& prepare : prepares) done += prepare.wait_for(0s) == std::future_status::ready;
        if (!releasing && held.size() == 4 && done == 1) {
            releasing = true;
            for (int fd : held) answer(fd);
        }
    }
    ASSERT_TRUE(releasing) << "held " << held.size() << " opens, " << done << " prepares ended";
    ASSERT_EQ(done, prepares.size());
    std::size_t staged = 0, refused = 0;
    for (auto& prepare : prepares) {
        const auto reply = prepare.get();
        if (reply["token"].is_string()) ++staged;
        if (reply["error"] == "too many updates are being prepared for this user at once") ++refused;
    }
    EXPECT_EQ(staged, 4u);
    EXPECT_EQ(refused, 1u);
}

}  // namespace
}  // namespace kivo::test
