/*
 * Runs the archive functions on small zips written entry by entry, many of them malformed on
 * purpose, and compares the files on disk and the exact error texts. A test that touches the disk
 * has its own TempDir and mostly unpacks into "out" below it, so an entry that climbs one level
 * would appear beside "out" where the test can see it. Unpacking needs a destination that doesn't
 * exist yet, which is why loops take a new TempDir or remove "out" after each case. Removal is
 * partly run in a child process as an ordinary user, since root isn't held back by directory
 * modes; switching to that user needs root.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/archive/unzip.h"
#include "tests/install/zip_fixture.h"
#include "tests/support/test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

TEST(Unzip, UnpacksFilesDirectoriesAndLinksIntoAPrivateDirectory) {
    TempDir dir;
    const auto zip = dir.path() / "update.zip";
    // The archive has no entries for Contents, MacOS or Resources, so the unpacker has to create
    // missing parent directories itself.
    writeZip(zip, {{"Kivo.app/", ZipEntry::directory, "", 0755},
                   {"Kivo.app/Contents/MacOS/Kivo", ZipEntry::file, "#!/bin/sh\n", 0755},
                   {"Kivo.app/Contents/Resources/link", ZipEntry::symlink, "../MacOS/Kivo"}});
    const auto out = dir.path() / "out";
    ASSERT_TRUE(archive::unpackZip(zip, out).ok());
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The destination is closed to other users, whatever modes the archive gives to the entries
    // inside it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(readFile(out / "Kivo.app/Contents/MacOS/Kivo"), "#!/bin/sh\n");
    EXPECT_EQ(fs::read_symlink(out / "Kivo.app/Contents/Resources/link"), "../MacOS/Kivo");
    ASSERT_EQ(stat((out / "Kivo.app/Contents/MacOS/Kivo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Unzip, DropsSetuidSetgidAndStickyBits) {
    TempDir dir;
    const auto zip = dir.path() / "update.zip";
    writeZip(zip, {{"tool", ZipEntry::file, "x", 06755}, {"shared/", ZipEntry::directory, "", 01777}});
    ASSERT_TRUE(archive::unpackZip(zip, dir.path() / "out").ok());
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "out/tool").c_str(), &st), 0);
    // The mask 07777 keeps the special bits visible: 06755 has to come out as 0755, and a mask of
    // 0777 would hide a setuid bit that was left.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Every refusal and read failure, with the exact reason the install command shows.
TEST(Unzip, RefusesEntriesThatLeaveTheDestination) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string error;
    };
    // Both entry paths and link targets are judged. "a/../../escaped" goes down one level and up
    // two, ending one above the destination. The target "a/up/.." looks like "a" on paper, but
    // "a/up" leads back to the destination, so the last ".." leaves it.
    const Case cases[] = {
        {"dot-dot", {{"../escaped", ZipEntry::file, "x"}}, "Path contains '..'"},
        {"nested dot-dot", {{"a/../../escaped", ZipEntry::file, "x"}}, "Path contains '..'"},
        {"absolute path", {{"/tmp/kivo-escaped-absolute", ZipEntry::file, "x"}}, "Path is absolute"},
        {"write through a link",
         {{"sub/", ZipEntry::directory, "", 0755},
          {"link", ZipEntry::symlink, "sub"},
          {"link/escaped", ZipEntry::file, "x"}},
         "Cannot extract through symlink link/escaped"},
        {"link with an absolute target",
         {{"link", ZipEntry::symlink, "/etc/passwd"}},
         "link leads outside the update: link -> /etc/passwd"},
        {"link climbing out",
         {{"a/", ZipEntry::directory, "", 0755}, {"a/link", ZipEntry::symlink, "../.."}},
         "link leads outside the update: a/link -> ../.."},
        {"link climbing after a name (through another link)",
         {{"a/", ZipEntry::directory, "", 0755},
          {"a/up", ZipEntry::symlink, ".."},
          {"link", ZipEntry::symlink, "a/up/.."}},
         "link leads outside the update: link -> a/up/.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, because the destination must not exist and a stray file
        // of one case must not be blamed on the next.
        TempDir dir;
        const auto zip = dir.path() / "evil.zip";
        writeZip(zip, c.entries);
        const auto result = archive::unpackZip(zip, dir.path() / "out");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
        // This path lies outside the TempDir, so it needs a check of its own.
        EXPECT_FALSE(fs::exists("/tmp/kivo-escaped-absolute"));
    }
}

// Many entries, so that the reader and the writers each have a share.
std::vector<ZipEntry> manyEntries(int directories, int filesEach) {
    std::vector<ZipEntry> entries{{"Kivo.app/", ZipEntry::directory, "", 0755}};
    for (int d = 0; d < directories; ++d) {
        const std::string dir = "Kivo.app/set-" + std::to_string(d) + "/";
        // Directories 0, 3, 6 and so on are read-only, yet their files follow later in the
        // archive. For an ordinary user, a mode set as soon as the directory is made would block
        // those files.
        entries.push_back({dir, ZipEntry::directory, "", d % 3 == 0 ? 0555u : 0755u});
        for (int f = 0; f < filesEach; ++f) {
            // Length and letter change from file to file, so data that ends up in the wrong file
            // is noticed. File 0 is empty, file 22 has 2882 bytes and file 23 has 3013 % 3000 =
            // 13.
            entries.push_back({dir + "file-" + std::to_string(f), ZipEntry::file,
                               std::string(static_cast<size_t>(f * 131 % 3000), char('a' + f % 26)), f % 2 ? 0755u : 0600u});
        }
        entries.push_back({dir + "first", ZipEntry::symlink, "file-0"});
    }
    return entries;
}

TEST(Unzip, ManyEntriesUnpackedAtOnceKeepTheirDataAndModes) {
    TempDir dir;
    // 8 directories with 200 files and one link each, plus the top directory, make 1617 entries.
    auto entries = manyEntries(8, 200);
    // A file larger than the writers are handed whole, written as it is read.
    std::string large(3 << 20, '\0');
    // The pattern repeats after 251 bytes, which doesn't divide a power of two, so blocks of such
    // a size that are swapped or shifted don't match.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    entries.push_back({"Kivo.app/large", ZipEntry::file, large, 0644});
    const auto zip = dir.path() / "update.zip";
    writeZip(zip, entries);
    const auto out = dir.path() / "out";
    ASSERT_TRUE(archive::unpackZip(zip, out).ok());
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        struct stat st {};
        // lstat, because following a link would check the mode of its target.
        ASSERT_EQ(lstat((out / e.name).c_str(), &st), 0);
        if (e.kind == ZipEntry::symlink) {
            EXPECT_EQ(fs::read_symlink(out / e.name), e.contents);
            continue;
        }
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        if (e.kind == ZipEntry::file) {
            EXPECT_EQ(readFile(out / e.name), e.contents);
        }
    }
}

TEST(Unzip, HostileEntriesAmongManyAreRefusedWithNothingLeftOutside) {
    const struct {
        const char* name;
        std::vector<ZipEntry> hostile;
        std::string error;
    } cases[] = {
        {"dot-dot", {{"../escaped", ZipEntry::file, "x"}}, "Path contains '..'"},
        {"absolute", {{"/tmp/kivo-escaped-absolute", ZipEntry::file, "x"}}, "Path is absolute"},
        {"link leading out", {{"Kivo.app/out", ZipEntry::symlink, "../.."}}, "link leads outside the update: Kivo.app/out -> ../.."},
        {"a file where a directory is", {{"Kivo.app/set-1", ZipEntry::file, "x"}},
         "Can't create 'Kivo.app/set-1': File exists (errno EEXIST 17)"},
        {"the same file twice", {{"Kivo.app/set-2/file-3", ZipEntry::file, "again"}},
         "Can't create 'Kivo.app/set-2/file-3': File exists (errno EEXIST 17)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A link early, and far later a file that would be written through it.
        auto entries = manyEntries(6, 150);
        // Placed right after the top directory, so the link is read before the directory it points
        // to. Its target stays inside, so the link alone is no reason to refuse the archive.
        entries.insert(entries.begin() + 1, {"Kivo.app/through", ZipEntry::symlink, "set-0"});
        // 100 entries before the end lies within the last directory, set-5. The set-1 and
        // set-2/file-3 that two of the cases collide with therefore come much earlier in the
        // archive.
        entries.insert(entries.end() - 100, c.hostile.begin(), c.hostile.end());
        const auto zip = dir.path() / "evil.zip";
        writeZip(zip, entries);
        const auto result = archive::unpackZip(zip, dir.path() / "out");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.error);
        // Every writer has ended when the call returns.
        std::vector<fs::path> left;
        // The partly filled destination is still there after a failure, and removing it is left to
        // the caller. Two counts 100 ms apart differ if a writer is still creating files.
        for (const auto& e : fs::recursive_directory_iterator(dir.path() / "out")) left.push_back(e.path());
        usleep(100 * 1000);
        size_t now = 0;
        for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir.path() / "out")) ++now;
        EXPECT_EQ(now, left.size());
        EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
        EXPECT_FALSE(fs::exists("/tmp/kivo-escaped-absolute"));
    }
    TempDir dir;
    auto entries = manyEntries(6, 150);
    entries.insert(entries.begin() + 1, {"Kivo.app/through", ZipEntry::symlink, "set-0"});
    // The very last entry, when set-0 has long been in the archive and the link has a real
    // directory to lead to.
    entries.push_back({"Kivo.app/through/escaped", ZipEntry::file, "x"});
    writeZip(dir.path() / "evil.zip", entries);
    const auto result = archive::unpackZip(dir.path() / "evil.zip", dir.path() / "out");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Cannot extract through symlink Kivo.app/through/escaped");
    // Through the link the file would land in set-0, still inside the destination. Writing through
    // a link is refused even then.
    EXPECT_FALSE(fs::exists(dir.path() / "out/Kivo.app/set-0/escaped"));
}

TEST(Unzip, ASpecialFileInTheArchiveNeverBecomesOne) {
    TempDir dir;
    const auto zip = dir.path() / "update.zip";
    writeZip(zip, {{"pipe", ZipEntry::fifo, "", 0644}});
    const auto result = archive::unpackZip(zip, dir.path() / "out");
    // Either result is accepted, a plain file or a refusal, but never a pipe. symlink_status
    // doesn't open the entry, so the test can't block on one.
    if (result.ok()) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "out/pipe")));
    } else {
        EXPECT_EQ(result.error().message, "unsupported entry type: pipe");
    }
}

TEST(Unzip, KeepsLinksThatStayInside) {
    TempDir dir;
    const auto zip = dir.path() / "update.zip";
    // The last link sits three directories deep and climbs exactly three levels, which ends at the
    // destination itself and is still allowed. One more ".." would leave it.
    writeZip(zip, {{"F.framework/Versions/A/F", ZipEntry::file, "code"},
                   {"F.framework/Versions/Current", ZipEntry::symlink, "A"},
                   {"F.framework/F", ZipEntry::symlink, "Versions/Current/F"},
                   {"F.framework/Versions/A/root", ZipEntry::symlink, "../../.."}});
    ASSERT_TRUE(archive::unpackZip(zip, dir.path() / "out").ok());
    // The read passes two links: F leads to Versions/Current/F, and Current leads to A.
    EXPECT_EQ(readFile(dir.path() / "out/F.framework/F"), "code");
}

// A target may start with as many ".." as the link has directories above it, and then only go
// down. "a/b/link" may climb two levels, "a/link" only one. A ".." after a name is refused, as
// that name may be a link itself; "./b", "b//c" and "b/" are refused as well. In the link's own
// name "." and doubled slashes don't count as levels, so "./a//link" is one deep, but a ".." there
// is refused.
TEST(Unzip, LinkTargetsMustStayInsideWhateverLinksTheyPass) {
    static const struct {
        const char* name;
        const char* target;
        bool inside;
    } cases[] = {
        {"link", "file", true},
        {"a/link", "..", true},
        {"a/b/link", "../../c/d", true},
        {"./a//link", "..", true},
        {"link", "..", false},
        {"a/link", "../..", false},
        {"link", "/etc", false},
        {"link", "", false},
        {"a/link", "b/../c", false},
        {"a/link", "./b", false},
        {"a/link", "b//c", false},
        {"a/link", "b/", false},
        {"a/../link", "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(archive::linkStaysInside(c.name, c.target), c.inside) << c.name << " -> " << c.target;
    }
}

TEST(Unzip, ReadFailuresGiveTheLibrarysReasonWithoutStrayErrnoText) {
    TempDir dir;
    writeFile(dir.path() / "not.zip", "this is not a zip archive");
    writeFile(dir.path() / "empty.zip", "");
    std::string noise(8192, '\0');
    uint32_t state = 1;
    // Noise hardly compresses, so the cut at 1000 bytes below falls inside the file's data. The
    // fixed start value gives the same bytes on each run, and the unsigned product wraps by
    // definition. The first byte is 1103527590 >> 24 = 65.
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    writeZip(dir.path() / "good.zip", {{"file", ZipEntry::file, noise}});
    writeFile(dir.path() / "truncated.zip", readFile(dir.path() / "good.zip").substr(0, 1000));
    // Only the missing file has an errno in its message, because only there did a system call
    // fail.
    const struct {
        fs::path zip;
        std::string error;
    } cases[] = {
        {dir.path() / "missing.zip",
         "Failed to open '" + (dir.path() / "missing.zip").string() + "': No such file or directory (errno ENOENT 2)"},
        {dir.path() / "not.zip", "Unrecognized archive format"},
        {dir.path() / "empty.zip", "Unrecognized archive format"},
        {dir.path() / "truncated.zip", "ZIP decompression failed (-5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zip.filename().string());
        const auto result = archive::unpackZip(c.zip, dir.path() / "out");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.error);
        std::error_code ignored;
        // A failed call may leave "out" behind, and the next case would then be refused because
        // the directory exists, with another message than the expected one.
        fs::remove_all(dir.path() / "out", ignored);
    }
}

TEST(Unzip, NeverUnpacksIntoAnExistingDirectory) {
    TempDir dir;
    const auto zip = dir.path() / "update.zip";
    writeZip(zip, {{"file", ZipEntry::file, "x"}});
    // Even an empty directory is refused, so what a successful call leaves in the destination came
    // from the archive.
    fs::create_directory(dir.path() / "out");
    EXPECT_FALSE(archive::unpackZip(zip, dir.path() / "out").ok());
    EXPECT_FALSE(fs::exists(dir.path() / "out/file"));
}

// Runs body in a child process with uid and gid; its exit status.
int asUser(uid_t uid, const std::function<bool()>& body) {
    // Giving up root can't be undone, so it happens in a child and the test process keeps its
    // rights.
    const pid_t child = fork();
    if (child == 0) {
        // The uid goes last: after setuid the process may no longer change its groups. Exit status
        // 2 tells a failed switch from a body that returned false, which gives 1.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        // _exit skips the destructors and exit handlers copied from the parent, so the child
        // doesn't remove the parent's TempDir.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr uid_t kNobody = 65534;

TEST(RemoveUnpacked, RemovesReadOnlyDirectoriesAsTheirOwner) {
    TempDir dir;
    // The child creates and later removes "out" in this directory, so its user needs write
    // permission here.
    ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNobody), 0);
    const auto zip = dir.path() / "update.zip";
    // Each mode hinders removal in its own way: in 0555 nothing can be deleted, 0000 can't even be
    // entered, and 0111 can be entered but not listed. The owner has to widen the modes first.
    writeZip(zip, {{"Kivo.app/", ZipEntry::directory, "", 0555},
                   {"Kivo.app/Contents/", ZipEntry::directory, "", 0555},
                   {"Kivo.app/Contents/file", ZipEntry::file, "x", 0444},
                   {"Kivo.app/Contents/link", ZipEntry::symlink, "file"},
                   {"Kivo.app/Locked/", ZipEntry::directory, "", 0000},
                   {"Kivo.app/Entered/", ZipEntry::directory, "", 0111}});
    const auto out = dir.path() / "out";
    EXPECT_EQ(asUser(kNobody, [&] { return archive::unpackZip(zip, out).ok(); }), 0);
    struct stat st {};
    ASSERT_EQ(stat((out / "Kivo.app/Contents").c_str(), &st), 0);
    // Had the unpacker left the directories writable, the removal below would prove nothing.
    ASSERT_EQ(st.st_mode & 0777, 0555u) << "the archive's modes are kept";
    EXPECT_EQ(asUser(kNobody, [&] { return archive::removeUnpacked(out.string()).ok(); }), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
}

TEST(RemoveUnpacked, NeverFollowsALinkAndAcceptsAMissingDirectory) {
    TempDir dir;
    fs::create_directories(dir.path() / "elsewhere/keep");
    writeFile(dir.path() / "elsewhere/keep/file", "kept");
    // The mode serves as a tripwire: a removal that followed the link and widened modes on its way
    // would change it.
    fs::permissions(dir.path() / "elsewhere/keep", fs::perms(0555));
    fs::create_directories(dir.path() / "out/sub");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "out/sub/link");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "top-link");

    EXPECT_TRUE(archive::removeUnpacked((dir.path() / "out").string()).ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "out")));
    EXPECT_TRUE(archive::removeUnpacked((dir.path() / "top-link").string()).ok()) << "the link itself goes";
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "top-link")));
    EXPECT_EQ(readFile(dir.path() / "elsewhere/keep/file"), "kept");
    EXPECT_EQ(fs::status(dir.path() / "elsewhere/keep").permissions(), fs::perms(0555)) << "modes outside untouched";
    // A directory that is already gone counts as removed, so cleanup can run twice or before
    // anything was unpacked.
    EXPECT_TRUE(archive::removeUnpacked((dir.path() / "missing").string()).ok());
}

TEST(RemoveUnpacked, RemovesTreesDeeperThanTheDescriptorLimit) {
    TempDir dir;
    fs::path deep = dir.path() / "out";
    fs::create_directory(deep);
    // Built step by step: the whole path is longer than PATH_MAX.
    int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 1500 levels exceed the common limit of 1024 open descriptors, so a removal that kept one
    // open per level would fail. The loop itself holds two at most, and closes the old one before
    // the check so that a failure doesn't leak it. Creating "d" inside a 0555 directory works only
    // because the test runs as root.
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0555), 0);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
    EXPECT_TRUE(archive::removeUnpacked(deep.string()).ok());
    EXPECT_FALSE(fs::exists(deep));
}

}  // namespace
}  // namespace kivo::test
