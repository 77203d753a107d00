// Privileged tree operations as root: what the copy reads with the client's
// ids, and that no operation follows a planted link.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/fsops/fsops.h"
#include "tests/support/test_support.h"

namespace kivo::fsops {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// Runs the fsops calls as root on a small tree that belongs to an unprivileged user, then checks
// owners, modes, contents and exact error texts. The copy helper opens the source with
// openClientPath and hands it to copyTree together with a plan, which planOf takes as a snapshot
// of the tree. Whether a test changes the tree before or after that snapshot therefore decides if
// the copy meets a deviation or a plain permission error. The calls that change a tree work on
// names relative to dest, a descriptor of the temporary directory that holds the source.
constexpr uid_t kNobody = 65534;
const Credentials nobody{kNobody, kNobody, {}};

// These words begin the refusal messages that tests compare in full, such as "too large:
// Contents/MacOS/app".
const char* deviationName(Deviation d) {
    switch (d) {
        case Deviation::notPlanned: return "not planned";
        case Deviation::otherType: return "other type";
        case Deviation::tooLarge: return "too large";
        case Deviation::unsupportedType: return "unsupported type";
    }
    return "?";
}

// A plan holding every entry below root as it is now, files at their sizes.
CopyPlan planOf(const fs::path& root) {
    CopyPlan plan;
    // The iterator does not descend through links to directories, so what lies behind a link never
    // enters the plan. The root itself is not listed either.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string relative = e.path().lexically_relative(root).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // The data comes from lstat, so a link is seen as a link and not as its target.
        if (S_ISLNK(st.st_mode)) {
            plan.entries[relative] = {EntryType::link, 0};
        } else if (S_ISDIR(st.st_mode)) {
            plan.entries[relative] = {EntryType::directory, 0};
        } else {
            // Anything that is neither link nor directory is planned as a file, a fifo included.
            // That is why the fifo test gets "unsupported type" and not "not planned".
            plan.entries[relative] = {EntryType::file, static_cast<uint64_t>(st.st_size)};
        }
    }
    plan.refusal = [](const std::string& path, Deviation d) { return Error{std::string(deviationName(d)) + ": " + path}; };
    return plan;
}

// The calling thread's entry of /proc/thread-self/status, e.g. "CapEff".
std::string threadStatus(const std::string& key) {
    // Ids and capabilities belong to a thread on Linux, and /proc/self would show those of the
    // main thread.
    for (const auto& line : test::lines(test::readFile("/proc/thread-self/status"))) {
        // A match at position 0 makes this a prefix test. The tab after the colon stays in the
        // result, so callers have to allow for it.
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

// Gives each test a fresh tree under temp, owned by kNobody, with two files and one link. Tests
// that add entries later create them as root and call chownAll again if the client is to own them.
class FsopsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on being
        // root.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        // Lets other users pass through the temporary directory, so that a refusal comes from the
        // modes a test sets further down.
        fs::permissions(temp.path(), fs::perms(0755));
        source = temp.path() / "source";
        fs::create_directories(source / "Contents/MacOS");
        writeFile(source / "Contents/Info.plist", "info");
        writeFile(source / "Contents/MacOS/app", "binary");
        ::chmod((source / "Contents/MacOS/app").c_str(), 04755);
        // Seen from source/Contents this leads to temp/outside. It dangles until a test creates
        // that directory, and from then on it is a way out of the tree for any walk that follows
        // links.
        fs::create_directory_symlink("../../outside", source / "Contents/link");
        chownAll(source, kNobody, kNobody);
        dest.reset(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY));
    }

    // Changes links themselves, not their targets, and takes the root separately because the
    // iterator leaves it out. A failed ASSERT returns from this function only; the calling test
    // goes on, marked as failed.
    static void chownAll(const fs::path& root, uid_t uid, gid_t gid) {
        ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0);
        }
    }

    // Copies source (opened as a client path) to <destDir>/<name> with plan.
    static Result<void> copy(const fs::path& source, int destDir, const CopyPlan& plan, const std::string& name = "copy") {
        auto opened = openClientPath(source.string(), O_RDONLY | O_DIRECTORY);
        if (!opened) return opened.error();
        // copyTree borrows the descriptor, so opened has to live until it returns. The path goes
        // along as well, and error messages show it in front of the entry's name.
        return copyTree(opened->get(), source.string(), plan, nobody, destDir, name);
    }

    // ASSERT can't be used in a function that returns a value, so after a failure the caller gets
    // a zeroed struct.
    static struct stat lstatOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }

    TempDir temp;
    fs::path source;
    // Declared after temp and so destroyed before it: the descriptor is closed before the
    // directory object goes.
    UniqueFd dest;
};

TEST_F(FsopsTest, CopyKeepsDirectoriesFilesAndLinksWithoutSpecialBitsCreatedByRoot) {
    ASSERT_TRUE(copy(source, dest.get(), planOf(source)).ok());
    // From here on this path hides the helper of the same name, so the helper has to be called
    // first.
    const fs::path copy = temp.path() / "copy";
    EXPECT_EQ(test::readFile(copy / "Contents/MacOS/app"), "binary");
    EXPECT_EQ(lstatOf(copy / "Contents/MacOS/app").st_mode & 07777, 0755u);
    EXPECT_EQ(lstatOf(copy / "Contents/MacOS/app").st_uid, 0u);
    // The link's text is taken over as it stands; its target does not even exist in this test.
    EXPECT_EQ(fs::read_symlink(copy / "Contents/link"), "../../outside");
    EXPECT_EQ(lstatOf(copy).st_mode & 07777, 0755u);
}

TEST_F(FsopsTest, CopyNeverLetsGroupOrOthersWriteWhatRootInstalls) {
    ASSERT_EQ(::chmod((source / "Contents/MacOS/app").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((source / "Contents/Info.plist").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((source / "Contents").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(source.c_str(), 0775), 0);
    ASSERT_TRUE(copy(source, dest.get(), planOf(source)).ok());
    const fs::path copy = temp.path() / "copy";
    // The write bits of group and others are masked out: 0777 becomes 0755, and 0666 becomes 0644.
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
    // Both entries are planted after chownAll and stay root's, and their modes shut out everyone
    // else.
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
        // Without copy_symlinks the copy would try to follow the dangling link. The new entries
        // belong to root, hence the chownAll that follows.
        fs::copy(source, s, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        chownAll(s, kNobody, kNobody);
        c.plant(s);
        UniqueFd d(::open(local.path().c_str(), O_RDONLY | O_DIRECTORY));
        // The plan is made by root after planting, so it holds the closed entries too. The refusal
        // can then only come from the client's missing rights.
        const auto copied = copy(s, d.get(), planOf(s));
        ASSERT_FALSE(copied.ok()) << c.name;
        EXPECT_NE(copied.error().message.find(c.expected), std::string::npos) << c.name << ": " << copied.error().message;
        EXPECT_NE(copied.error().message.find("(errno EACCES 13)"), std::string::npos) << c.name;
        EXPECT_NE(copied.error().message.find(s.string()), std::string::npos) << c.name;
    }
}

// Many directories of many files, so that the copy's workers share them out.
void plantManyFiles(const fs::path& root, int directories, int filesEach) {
    for (int d = 0; d < directories; ++d) {
        const fs::path dir = root / "Contents/Resources" / ("set-" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < filesEach; ++f) {
            // 37 and 5000 share no factor, so the sizes within a directory differ: file-0 is empty
            // and file-77 has 2849 bytes. The letter changes with the directory, so a worker that
            // mixed up two files would show in size or content.
            writeFile(dir / ("file-" + std::to_string(f)), std::string(static_cast<size_t>(f * 37 % 5000), char('a' + d % 26)));
        }
        fs::create_symlink("file-0", dir / "first");
    }
}

// Sorted because directory order is unspecified and two trees are compared as lists.
std::vector<std::string> entriesBelow(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) found.push_back(e.path().lexically_relative(root).string());
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(FsopsTest, CopyOfManyFilesSharedOutToWorkersMatchesTheSource) {
    plantManyFiles(source, 12, 150);
    chownAll(source, kNobody, kNobody);
    ASSERT_TRUE(copy(source, dest.get(), planOf(source)).ok());
    const fs::path copied = temp.path() / "copy";
    // Equal lists let the loop below walk the source alone: each entry has its twin, and the copy
    // holds nothing more.
    ASSERT_EQ(entriesBelow(copied), entriesBelow(source));
    for (const auto& e : fs::recursive_directory_iterator(source)) {
        const fs::path twin = copied / e.path().lexically_relative(source);
        const struct stat st = lstatOf(twin);
        EXPECT_EQ(st.st_uid, 0u) << twin;
        // A file of 0644 is expected as 0644. Linux reports links as 0777 whatever they were
        // created with, so for them the full mask is added.
        EXPECT_EQ(st.st_mode & 07777, (lstatOf(e.path()).st_mode & 0755) | (S_ISLNK(st.st_mode) ? 0777 : 0)) << twin;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(test::readFile(twin), test::readFile(e.path())) << twin;
        } else if (S_ISLNK(st.st_mode)) {
            EXPECT_EQ(fs::read_symlink(twin), fs::read_symlink(e.path())) << twin;
        }
    }
}

TEST_F(FsopsTest, EveryWorkerReadsWithTheClientsRightsAndTheFirstRefusalStopsThemAll) {
    constexpr int kDirectories = 8;
    plantManyFiles(source, kDirectories, 100);
    chownAll(source, kNobody, kNobody);
    // One file the client can't read, in each directory in turn: whichever
    // worker takes it must refuse it.
    for (int d = 0; d < kDirectories; ++d) {
        // The file sits late in its directory, behind many that can be read, so workers may
        // already be busy elsewhere when it is refused.
        const fs::path secret = source / "Contents/Resources" / ("set-" + std::to_string(d)) / "file-77";
        ASSERT_EQ(::lchown(secret.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        const std::string name = "copy-" + std::to_string(d);
        const auto copied = copy(source, dest.get(), planOf(source), name);
        ASSERT_FALSE(copied.ok()) << secret;
        // The full text is compared, so whichever worker fails, the caller must get the refusal of
        // this very file and not a follow-up error from another one.
        EXPECT_EQ(copied.error().message, "open " + secret.string() + ": Permission denied (errno EACCES 13)");
        // Every worker has ended: the partial copy no longer changes, and holds
        // nothing the client could not read.
        const auto partial = entriesBelow(temp.path() / name);
        ::usleep(100 * 1000);
        // Compares two listings 100 ms apart; a worker still running would probably have added
        // entries in between.
        EXPECT_EQ(entriesBelow(temp.path() / name), partial);
        EXPECT_FALSE(fs::exists(temp.path() / name / secret.lexically_relative(source)));
        ASSERT_TRUE(removeTree(dest.get(), name).ok());
        // Gives the file back to the client, who as owner can read it despite mode 0600. Each
        // round thus has exactly one unreadable file.
        ASSERT_EQ(::lchown(secret.c_str(), kNobody, kNobody), 0);
    }
}

TEST_F(FsopsTest, CopyRefusesOtherFileTypes) {
    // Opening a fifo for plain reading waits for a writer, so a copy that did not look at the type
    // first could hang here. Mode 0644 rules out a permission error.
    ASSERT_EQ(::mkfifo((source / "Contents/fifo").c_str(), 0644), 0);
    const auto copied = copy(source, dest.get(), planOf(source));
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().message, "unsupported type: Contents/fifo");
}

TEST_F(FsopsTest, CopyTakesOnlyWhatThePlanHoldsAndRefusesBeforeWritingAnything) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& source, CopyPlan& plan);
        const char* expected;
    };
    // The size case sets the limit to 5 while the file holds the 6 bytes of "binary", one too
    // many. For the unplanned directory the message names the file inside it, because directories
    // without content are passed over and not refused. The last case shows that this leniency ends
    // where the plan expects a file at that path, even if the directory is empty.
    static const Case cases[] = {
        {"a file the plan does not hold",
         [](const fs::path& s, CopyPlan&) { writeFile(s / "Contents/extra", "x"); }, "not planned: Contents/extra"},
        {"a link the plan does not hold",
         [](const fs::path& s, CopyPlan&) { fs::create_symlink("MacOS/app", s / "Contents/extra"); },
         "not planned: Contents/extra"},
        {"a file inside a directory the plan does not hold",
         [](const fs::path& s, CopyPlan&) {
             fs::create_directories(s / "Contents/Extra/deeper");
             writeFile(s / "Contents/Extra/deeper/file", "x");
         },
         "not planned: Contents/Extra/deeper/file"},
        {"a file larger than planned",
         [](const fs::path&, CopyPlan& p) { p.entries["Contents/MacOS/app"].maxSize = 5; }, "too large: Contents/MacOS/app"},
        {"a directory where a file is planned",
         [](const fs::path& s, CopyPlan&) {
             fs::remove(s / "Contents/Info.plist");
             fs::create_directory(s / "Contents/Info.plist");
         },
         "other type: Contents/Info.plist"},
    };
    for (const auto& c : cases) {
        TempDir local;
        fs::permissions(local.path(), fs::perms(0755));
        const fs::path s = local.path() / "source";
        fs::copy(source, s, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The order matters: the plan is taken first so that the change departs from it, and
        // chownAll comes last so that the client can read the new entries and is refused for the
        // plan alone.
        CopyPlan plan = planOf(s);
        c.change(s, plan);
        chownAll(s, kNobody, kNobody);
        UniqueFd d(::open(local.path().c_str(), O_RDONLY | O_DIRECTORY));
        const auto copied = copy(s, d.get(), plan);
        ASSERT_FALSE(copied.ok()) << c.name;
        EXPECT_EQ(copied.error().message, c.expected) << c.name;
        // Not even the top directory of the copy may exist.
        EXPECT_FALSE(fs::exists(local.path() / "copy")) << c.name << ": nothing is written before the whole source fits";
    }
}

TEST_F(FsopsTest, CopySkipsDirectoriesThePlanDoesNotHoldWhenTheyHoldNothing) {
    // Taken before the empty directories are made, so the plan does not know them.
    const CopyPlan plan = planOf(source);
    fs::create_directories(source / "Contents/Empty/a/b/c");
    chownAll(source, kNobody, kNobody);
    ASSERT_TRUE(copy(source, dest.get(), plan).ok());
    EXPECT_TRUE(fs::exists(temp.path() / "copy/Contents/MacOS/app"));
    EXPECT_FALSE(fs::exists(temp.path() / "copy/Contents/Empty"));
}

TEST_F(FsopsTest, CopyKeepsHolesAndWritesOnlyTheData) {
    // 8 GiB, shifted as off_t because the value does not fit an int. The middle text lands at 4
    // GiB, an offset that 32 bits can't hold.
    constexpr off_t kSize = off_t{8} << 30;
    const fs::path sparse = source / "Contents/sparse";
    {
        // The inner scope closes this descriptor before the file is copied.
        UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fd);
        // Sets the size without writing data, which leaves the whole file a hole until the two
        // writes below.
        ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
        ASSERT_EQ(::pwrite(fd.get(), "middle", 6, kSize / 2), 6);
        // Data right up to the last byte, so the copy has to handle a file that ends in data and
        // not in a hole.
        ASSERT_EQ(::pwrite(fd.get(), "end", 3, kSize - 3), 3);
    }
    chownAll(source, kNobody, kNobody);
    ASSERT_TRUE(copy(source, dest.get(), planOf(source)).ok());
    const fs::path copied = temp.path() / "copy/Contents/sparse";
    const struct stat st = lstatOf(copied);
    EXPECT_EQ(st.st_size, kSize);
    // st_blocks counts units of 512 bytes. Two short pieces of data stay far below 1 MiB, while
    // written zeros would take up to 8 GiB.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "holes stay holes";
    UniqueFd fd(::open(copied.c_str(), O_RDONLY));
    char buffer[6] = {};
    ASSERT_EQ(::pread(fd.get(), buffer, 6, kSize / 2), 6);
    EXPECT_EQ(std::string(buffer, 6), "middle");
    ASSERT_EQ(::pread(fd.get(), buffer, 3, kSize - 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "end");
}

TEST_F(FsopsTest, ClientPathsNeverPassAProcMagicLink) {
    // Held open so that /proc/self/fd has an entry that really leads to a directory.
    UniqueFd held(::open(source.c_str(), O_RDONLY | O_DIRECTORY));
    const std::string self = "/proc/" + std::to_string(::getpid());
    // The magic link stands at the end of some paths and in the middle of others. The last path
    // ends in a name that need not exist: the lookup must stop at cwd with ELOOP before it gets
    // that far.
    for (const std::string& path : {self + "/cwd", std::string("/proc/self/root/tmp"), std::string("/proc/thread-self/root"),
                                    "/proc/self/fd/" + std::to_string(held.get()) + "/Contents", self + "/cwd/x"}) {
        const auto opened = openClientPath(path, O_RDONLY | O_DIRECTORY);
        ASSERT_FALSE(opened.ok()) << path;
        EXPECT_EQ(opened.error().message, "open " + path + ": Too many levels of symbolic links (errno ELOOP 40)");
    }
    // Ordinary links are the client's to use.
    fs::create_directory_symlink(source, temp.path() / "link");
    EXPECT_TRUE(openClientPath((temp.path() / "link/Contents").string(), O_RDONLY | O_DIRECTORY).ok());
    // A missing path keeps its own error, so ELOOP is not the answer to every failure.
    const auto missing = openClientPath((temp.path() / "missing").string(), O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "open " + (temp.path() / "missing").string() + ": No such file or directory (errno ENOENT 2)");
}

TEST_F(FsopsTest, TheReaderHasNoEffectiveCapabilitiesAndTheServiceGetsThemBack) {
    const std::string before = threadStatus("CapEff");
    // An empty result would mean the key was not found, and the comparison with before at the end
    // would then prove nothing.
    ASSERT_NE(before, "");
    std::string during, ids;
    int initCwdErrno = 0;
    // The values are collected inside the callback, while the reader's ids are in force, and
    // judged after asReader has returned.
    const auto read = asReader(nobody, [&]() -> Result<void> {
        during = threadStatus("CapEff");
        ids = threadStatus("Uid");
        // pid 1 belongs to root: only ptrace rights (CAP_SYS_PTRACE) would let this user in.
        UniqueFd initCwd(::open("/proc/1/cwd", O_PATH | O_DIRECTORY | O_CLOEXEC));
        // errno is kept at once, before another call can overwrite it.
        initCwdErrno = initCwd ? 0 : errno;
        return success();
    });
    ASSERT_TRUE(read.ok()) << read.error().message;
    // The value is a tab and hex digits, so any character other than tab and zero is a capability
    // still held.
    EXPECT_EQ(during.find_first_not_of("\t0"), std::string::npos) << during;
    EXPECT_NE(ids.find(std::to_string(kNobody)), std::string::npos) << ids;
    EXPECT_EQ(initCwdErrno, EACCES);
    EXPECT_EQ(threadStatus("CapEff"), before);
    // The Uid line lists the real, effective, saved and filesystem ids; none of them may still be
    // the client's.
    EXPECT_EQ(threadStatus("Uid").find(std::to_string(kNobody)), std::string::npos);
}

TEST_F(FsopsTest, ChownWalkChangesEveryEntryAndNeverFollowsALink) {
    const fs::path outside = temp.path() / "outside";
    fs::create_directory(outside);
    writeFile(outside / "victim", "v");
    // Together with the fixture's Contents/link, the tree now has one link to a file outside and
    // one to the directory that holds it.
    fs::create_symlink(outside / "victim", source / "Contents/MacOS/planted");
    ASSERT_EQ(::lchown((source / "Contents/MacOS/planted").c_str(), kNobody, kNobody), 0);
    // Two different numbers, so that a swap of uid and gid would show.
    ASSERT_TRUE(chownTree(dest.get(), "source", 1234, 5678).ok());
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        EXPECT_EQ(lstatOf(entry.path()).st_uid, 1234u) << entry.path();
        EXPECT_EQ(lstatOf(entry.path()).st_gid, 5678u) << entry.path();
    }
    // Both still belong to root, which a walk that followed either link would have changed.
    EXPECT_EQ(lstatOf(outside / "victim").st_uid, 0u);
    EXPECT_EQ(lstatOf(outside).st_uid, 0u);
}

TEST_F(FsopsTest, OwnershipAndAttributeWalksSharedOutReachEveryEntryAndFollowNoLink) {
    plantManyFiles(source, 12, 40);
    // Sets 0, 3, 6 and 9 get nested directories, and the even ones below get a link, so sets 0 and
    // 6 have both.
    for (int d = 0; d < 12; d += 3) fs::create_directories(source / "Contents/Resources" / ("set-" + std::to_string(d)) / "a/b/c");
    const fs::path outside = temp.path() / "outside";
    fs::create_directory(outside);
    writeFile(outside / "victim", "v");
    for (int d = 0; d < 12; d += 2) {
        fs::create_directory_symlink(outside, source / "Contents/Resources" / ("set-" + std::to_string(d)) / "planted");
    }
    const std::string url = "https://example.invalid/u.zip";
    // Marks the outside file and finds out at the same time whether the filesystem takes the
    // attribute. If not, just the ownership checks remain.
    const bool attributes = ::setxattr((outside / "victim").c_str(), kOriginAttribute, url.data(), url.size(), 0) == 0;
    for (const auto& e : fs::recursive_directory_iterator(source)) {
        // setxattr follows links, so marking a link would mark what it points to.
        if (attributes && !e.is_symlink()) {
            ASSERT_EQ(::setxattr(e.path().c_str(), kOriginAttribute, url.data(), url.size(), 0), 0) << e.path();
        }
    }
    ASSERT_TRUE(chownTree(dest.get(), "source", 1234, 5678).ok());
    removeXattrTree(dest.get(), "source", kOriginAttribute);
    // Has to be larger than the stored value: getxattr also fails when the buffer is too small,
    // and that would look like a removed attribute.
    char buffer[256];
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        EXPECT_EQ(lstatOf(entry.path()).st_uid, 1234u) << entry.path();
        EXPECT_EQ(lstatOf(entry.path()).st_gid, 5678u) << entry.path();
        if (attributes && !entry.is_symlink()) {
            EXPECT_LT(::getxattr(entry.path().c_str(), kOriginAttribute, buffer, sizeof buffer), 0) << entry.path();
        }
    }
    EXPECT_EQ(lstatOf(outside).st_uid, 0u);
    EXPECT_EQ(lstatOf(outside / "victim").st_uid, 0u);
    if (attributes) {
        // The outside file keeps its mark, so the removal did not go through a planted link.
        EXPECT_GT(::getxattr((outside / "victim").c_str(), kOriginAttribute, buffer, sizeof buffer), 0);
    }
}

TEST_F(FsopsTest, RemovalTakesLinksAwayWithoutFollowingThem) {
    const fs::path outside = temp.path() / "outside";
    fs::create_directory(outside);
    writeFile(outside / "keep", "k");
    // The fixture's Contents/link now leads to the directory just made, so a removal that followed
    // it would delete keep.
    ASSERT_TRUE(removeTree(dest.get(), "source").ok());
    // symlink_status does not follow links, so a link left under this name would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(FsopsTest, OriginAttributeRemovedFromFilesAndDirectories) {
    const std::string url = "https://example.invalid/u.zip";
    const fs::path file = source / "Contents/Info.plist";
    if (::setxattr(file.c_str(), kOriginAttribute, url.data(), url.size(), 0) != 0) {
        GTEST_SKIP() << "no user extended attributes here";
    }
    // Marks the top of the tree as well, which the recursive iterator of the shared-out test
    // leaves out.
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
    // Success and the returned value are checked apart: a call without an error may still report
    // false, and then the checks below would make no sense.
    ASSERT_TRUE(*swapped);
    // Both names still exist afterwards and have traded contents: the marker is now under source,
    // and the old tree under other.
    EXPECT_TRUE(fs::exists(temp.path() / "source/marker"));
    EXPECT_TRUE(fs::exists(temp.path() / "other/Contents/Info.plist"));
}

}  // namespace
}  // namespace kivo::fsops
