// What register reads as root before it writes a unit: nothing of a bundle
// that someone other than root can still change, and the daemon's property
// list never through a link. The checks run before systemd is asked for
// anything, so no service manager is needed; an inotify watch sees every open.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/registration/registration.h"
#include "tests/support/test_support.h"
#include "updater/constants.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kPlainUser = 4601;
constexpr const char* kPlistName = "com.kivo.desktop.updater.plist";

void signDeep(const fs::path& bundle) {
    const fs::path pki = KIVO_CODESIGN_PKI_DIR;
    const auto result = runProgram({KIVO_CODESIGN_TOOL, "sign", "--key", (pki / "team.key").string(), "--cert",
                                    (pki / "team.pem").string(), "--chain", (pki / "chain.pem").string(),
                                    "--identifier", "com.kivo.desktop", "--deep", bundle.string()},
                                   RunOptions{.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
}

// Opens of files in dir from now on.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS), 0) << dir;
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool opened() const {
        char events[4096];
        return ::read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
};

class RegistrationSurface : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        updater::initConstants();
        fs::permissions(temp.path(), fs::perms(0755));
    }

    // A signed bundle with the daemon's property list, in a directory of its own.
    fs::path bundle(const std::string& sub) {
        fs::create_directories(temp.path() / sub);
        const fs::path app = makeHostBundle(temp.path() / sub, {.withDaemonPlist = true});
        signDeep(app);
        return app;
    }

    static Result<void> check(const fs::path& app) {
        const auto service = registration::systemdDaemonService(app, updater::constants().label,
                                                                updater::constants().teamRequirement);
        return service->checkBundle();
    }

    TempDir temp;
};

TEST_F(RegistrationSurface, ABundleIsCheckedWhole) {
    // The scene itself passes every check, so that the refusals below are the spoiled parts'.
    const auto checked = check(bundle("whole"));
    EXPECT_TRUE(checked.ok()) << (checked ? "" : checked.error().message);
}

TEST_F(RegistrationSurface, NothingOfABundleSomeoneElseCanChangeIsRead) {
    const fs::path app = bundle("owned");
    ASSERT_EQ(::chown((temp.path() / "owned").c_str(), kPlainUser, kPlainUser), 0);
    const OpenWatch watch(app / "Contents/Library/LaunchDaemons");
    const auto checked = check(app);
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().message.find("refusing to register: " + (temp.path() / "owned").string() +
                                           " is not owned by root"),
              std::string::npos)
        << checked.error().message;
    EXPECT_FALSE(watch.opened()) << "the property list was read before the ownership check";
}

TEST_F(RegistrationSurface, ThePropertyListIsNeverReadThroughALink) {
    // The folders that lead to the property list are not the daemon's path, so
    // the ownership check does not cover them: a link there leads elsewhere.
    const fs::path app = bundle("linked");
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(app / "Contents/Library/LaunchDaemons" / kPlistName, elsewhere / kPlistName);
    fs::remove_all(app / "Contents/Library/LaunchDaemons");
    fs::create_directory_symlink(elsewhere, app / "Contents/Library/LaunchDaemons");
    const OpenWatch watch(elsewhere);
    const auto checked = check(app);
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().message.find("open Contents/Library/LaunchDaemons: Not a directory (errno ENOTDIR 20)"),
              std::string::npos)
        << checked.error().message;
    EXPECT_FALSE(watch.opened()) << "the property list was read through the link";
}

}  // namespace
}  // namespace kivo::test
