// "publish": one atomic rename that never replaces anything.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Runs the signer's publish command on a source and a destination path and checks the exit status,
// the messages and what is left on disk. The tests use a temporary directory with one fixed name
// for each file, and create only the files their case needs. Failure cases also check that the
// source keeps its content, so a failed publish loses nothing. The working directory defaults to
// "/", so only the test of relative paths depends on it.
ProcessResult publish(const fs::path& source, const fs::path& destination, const fs::path& cwd = "/") {
    RunOptions options;
    options.cwd = cwd;
    return runProgram({signerProgram().string(), "publish", source.string(), destination.string()}, options);
}

class PublishTest : public ::testing::Test {
protected:
    // Declared first, because the initialisers of the two paths below use it.
    TempDir dir;
    fs::path source = dir.path() / "signed.tmp";
    fs::path destination = dir.path() / "Drawing.pdf";
};

TEST_F(PublishTest, MovesTheFileIntoPlace) {
    writeFile(source, "signed drawing");
    const ProcessResult result = publish(source, destination);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(readFile(destination), "signed drawing");
}

TEST_F(PublishTest, RelativePathsResolveAgainstTheCurrentDirectory) {
    writeFile(source, "signed drawing");
    const ProcessResult result = publish("signed.tmp", "Drawing.pdf", dir.path());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(readFile(destination), "signed drawing");
}

TEST_F(PublishTest, ExistingDestinationIsLeftAloneWithStatus17) {
    writeFile(source, "new");
    writeFile(destination, "old");
    const ProcessResult result = publish(source, destination);
    EXPECT_EQ(result.exitStatus, 17);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // Both files are read back: the refused source has to survive as well as the old destination.
    EXPECT_EQ(readFile(source), "new");
    EXPECT_EQ(readFile(destination), "old");
}

TEST_F(PublishTest, DanglingLinkAtTheDestinationCountsAsExisting) {
    writeFile(source, "new");
    // The link's target does not exist, so a check that follows links would report the destination
    // as free.
    fs::create_symlink(dir.path() / "elsewhere", destination);
    const ProcessResult result = publish(source, destination);
    EXPECT_EQ(result.exitStatus, 17);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_symlink(destination));
    // Shows that nothing was written through the link.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    EXPECT_EQ(readFile(source), "new");
}

TEST_F(PublishTest, MissingSourceIsReported) {
    const ProcessResult result = publish(source, destination);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    // Unlike an existing destination, which gives status 17 and no text, this failure is status 1
    // with the system's reason.
    EXPECT_EQ(result.err, "Could not save signed drawings: No such file or directory\n");
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(PublishTest, MissingDestinationDirectoryIsReported) {
    writeFile(source, "new");
    // The missing part is now the destination's directory. The system reports the same reason as
    // for a missing source, so the message is identical.
    const ProcessResult result = publish(source, dir.path() / "gone/Drawing.pdf");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "Could not save signed drawings: No such file or directory\n");
    EXPECT_EQ(readFile(source), "new");
}

// A destination on another file system: the rename fails and nothing is copied.
TEST_F(PublishTest, AnotherFileSystemIsNeverCopiedTo) {
    writeFile(source, "new");
    struct stat here{}, shm{};
    ASSERT_EQ(stat(dir.path().c_str(), &here), 0);
    ProcessResult result;
    fs::path target;
    // /dev/shm serves only if it exists and its device number differs from that of the test
    // directory; otherwise the rename would simply succeed.
    if (stat("/dev/shm", &shm) == 0 && shm.st_dev != here.st_dev) {
        std::string pattern = "/dev/shm/kivo-publish-XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // from here on.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        target = fs::path(pattern) / "Drawing.pdf";
        result = publish(source, target);
        // Checked before the directory is removed, as afterwards the check could not fail.
        EXPECT_FALSE(fs::exists(target));
        fs::remove_all(pattern);
    } else {
        // Same device: mount a private tmpfs in a mount namespace of its own.
        const fs::path mountPoint = dir.path() / "other";
        fs::create_directory(mountPoint);
        target = mountPoint / "Drawing.pdf";
        RunOptions options;
        // The arguments after the script are $0 for the signer, $1 for the mount point, $2 for the
        // source and $3 for the target. The && keeps publish from running on the same file system
        // if the mount fails. The mount is visible only inside the new namespace and disappears
        // with it, so nothing has to be unmounted.
        result = runProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                             "mount -t tmpfs kivo \"$1\" && exec \"$0\" publish \"$2\" \"$3\"",
                             signerProgram().string(), mountPoint.string(), source.string(), target.string()},
                            options);
    }
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    // Both branches end here. The exact text also tells a refused rename from a failed unshare or
    // mount, which would print something else.
    EXPECT_EQ(result.err, "Could not save signed drawings: Invalid cross-device link\n");
    EXPECT_EQ(readFile(source), "new");
}

}  // namespace
}  // namespace kivo::test
