// Privileged tree operations as root: what the copy reads with the client's
// ids, and that no operation follows a planted link.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/fsops/fsops.h"
#include "tests/support/test_support.h"

namespace kivo::fsops {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

constexpr uid_t kNobody = 65534;
const Credentials nobody{kNobody, kNobody, {}};

class FsopsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        fs::permissions(temp.path(), fs::perms(0755));
        source = temp.path() / "source";
        fs::create_directories(source / "Contents/MacOS");
        writeFile(source / "Contents/Info.plist", "info");
        writeFile(source / "Contents/MacOS/app", "binary");
        ::chmod((source / "Contents/MacOS/app").c_str(), 04755);
        fs::create_directory_symlink("../../outside", source / "Contents/link");
        chownAll(source, kNobody, kNobody);
        dest.reset(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY));
    }

    static void chownAll(const fs::path& root, uid_t uid, gid_t gid) {
        ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0);
        }
    }

    static struct stat lstatOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }

    TempDir temp;
    fs::path source;
    UniqueFd dest;
};

TEST_F(FsopsTest, CopyKeepsDirectoriesFilesAndLinksWithoutSpecialBitsCreatedByRoot) {
    ASSERT_TRUE(copyTree(source.string(), nobody, dest.get(), "copy").ok());
    const fs::path copy = temp.path() / "copy";
    EXPECT_EQ(test::readFile(copy / "Contents/MacOS/app"), "binary");
    EXPECT_EQ(lstatOf(copy / "Contents/MacOS/app").st_mode & 07777, 0755u);
    EXPECT_EQ(lstatOf(copy / "Contents/MacOS/app").st_uid, 0u);
    EXPECT_EQ(fs::read_symlink(copy / "Contents/link"), "../../outside");
    EXPECT_EQ(lstatOf(copy).st_mode & 07777, 0755u);
}

TEST_F(FsopsTest, CopyNeverLetsGroupOrOthersWriteWhatRootInstalls) {
    ASSERT_EQ(::chmod((source / "Contents/MacOS/app").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((source / "Contents/Info.plist").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((source / "Contents").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(source.c_str(), 0775), 0);
    ASSERT_TRUE(copyTree(source.string(), nobody, dest.get(), "copy").ok());
    const fs::path copy = temp.path() / "copy";
    EXPECT_EQ(lstatOf(copy / "Contents/MacOS/app").st_mode & 07777, 0755u);
    EXPECT_EQ(lstatOf(copy / "Contents/Info.plist").st_mode & 07777, 0644u);
    EXPECT_EQ(lstatOf(copy / "Contents").st_mode & 07777, 0755u);
    EXPECT_EQ(lstatOf(copy).st_mode & 07777, 0755u);
}

TEST_F(FsopsTest, CopyReadsOnlyWhatTheClientCouldRead) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& source);
        const char* expected;
    };
    static const Case cases[] = {
        {"a root-only file", [](const fs::path& s) {
             writeFile(s / "Contents/secret", "root's");
             ASSERT_EQ(::chmod((s / "Contents/secret").c_str(), 0600), 0);
         }, "open "},
        {"a directory the client can't search", [](const fs::path& s) {
             fs::create_directory(s / "Contents/closed");
             writeFile(s / "Contents/closed/x", "x");
             ASSERT_EQ(::chown((s / "Contents/closed").c_str(), 0, 0), 0);
             ASSERT_EQ(::chmod((s / "Contents/closed").c_str(), 0700), 0);
         }, "open "},
    };
    for (const auto& c : cases) {
        TempDir local;
        fs::permissions(local.path(), fs::perms(0755));
        const fs::path s = local.path() / "source";
        fs::copy(source, s, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        chownAll(s, kNobody, kNobody);
        c.plant(s);
        UniqueFd d(::open(local.path().c_str(), O_RDONLY | O_DIRECTORY));
        const auto copied = copyTree(s.string(), nobody, d.get(), "copy");
        ASSERT_FALSE(copied.ok()) << c.name;
        EXPECT_NE(copied.error().message.find(c.expected), std::string::npos) << c.name << ": " << copied.error().message;
        EXPECT_NE(copied.error().message.find("(errno EACCES 13)"), std::string::npos) << c.name;
        EXPECT_NE(copied.error().message.find(s.string()), std::string::npos) << c.name;
    }
}

TEST_F(FsopsTest, CopyRefusesOtherFileTypes) {
    ASSERT_EQ(::mkfifo((source / "Contents/fifo").c_str(), 0644), 0);
    const auto copied = copyTree(source.string(), nobody, dest.get(), "copy");
    ASSERT_FALSE(copied.ok());
    EXPECT_NE(copied.error().message.find("Contents/fifo"), std::string::npos) << copied.error().message;
}

TEST_F(FsopsTest, CopyOfAMissingPathNamesIt) {
    const auto copied = copyTree((temp.path() / "missing").string(), nobody, dest.get(), "copy");
    ASSERT_FALSE(copied.ok());
    EXPECT_NE(copied.error().message.find("(errno ENOENT 2)"), std::string::npos) << copied.error().message;
    EXPECT_FALSE(fs::exists(temp.path() / "copy"));
}

TEST_F(FsopsTest, ChownWalkChangesEveryEntryAndNeverFollowsALink) {
    const fs::path outside = temp.path() / "outside";
    fs::create_directory(outside);
    writeFile(outside / "victim", "v");
    fs::create_symlink(outside / "victim", source / "Contents/MacOS/planted");
    ASSERT_EQ(::lchown((source / "Contents/MacOS/planted").c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(chownTree(dest.get(), "source", 1234, 5678).ok());
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        EXPECT_EQ(lstatOf(entry.path()).st_uid, 1234u) << entry.path();
        EXPECT_EQ(lstatOf(entry.path()).st_gid, 5678u) << entry.path();
    }
    EXPECT_EQ(lstatOf(outside / "victim").st_uid, 0u);
    EXPECT_EQ(lstatOf(outside).st_uid, 0u);
}

TEST_F(FsopsTest, RemovalTakesLinksAwayWithoutFollowingThem) {
    const fs::path outside = temp.path() / "outside";
    fs::create_directory(outside);
    writeFile(outside / "keep", "k");
    ASSERT_TRUE(removeTree(dest.get(), "source").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(FsopsTest, OriginAttributeRemovedFromFilesAndDirectories) {
    const std::string url = "https://example.invalid/u.zip";
    const fs::path file = source / "Contents/Info.plist";
    if (::setxattr(file.c_str(), kOriginAttribute, url.data(), url.size(), 0) != 0) {
        GTEST_SKIP() << "no user extended attributes here";
    }
    ASSERT_EQ(::setxattr(source.c_str(), kOriginAttribute, url.data(), url.size(), 0), 0);
    removeXattrTree(dest.get(), "source", kOriginAttribute);
    char buffer[256];
    EXPECT_LT(::getxattr(file.c_str(), kOriginAttribute, buffer, sizeof buffer), 0);
    EXPECT_LT(::getxattr(source.c_str(), kOriginAttribute, buffer, sizeof buffer), 0);
}

TEST_F(FsopsTest, ExchangeSwapsTwoDirectories) {
    fs::create_directory(temp.path() / "other");
    writeFile(temp.path() / "other/marker", "m");
    const auto swapped = exchange(dest.get(), "source", dest.get(), "other");
    ASSERT_TRUE(swapped.ok()) << swapped.error().message;
    ASSERT_TRUE(*swapped);
    EXPECT_TRUE(fs::exists(temp.path() / "source/marker"));
    EXPECT_TRUE(fs::exists(temp.path() / "other/Contents/Info.plist"));
}

}  // namespace
}  // namespace kivo::fsops
