// Update validation against real bundles signed by kivo-codesign with the
// generated PKI.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include "tests/codesign/crafting.h"
#include "updater/constants.h"
#include "updater/service/validate.h"

namespace kivo::test {
namespace {

using updater::BundleRef;
using updater::Version;

// Each test gets its own installed bundle at version 1.9.9 and an empty directory for the update.
// Tests may therefore damage, delete or re-sign either one without affecting the others.
class ValidateTest : public ::testing::Test {
protected:
    // Runs before any call to validate in the suite. ValidateFailureTest inherits it, so the
    // parameterized cases get the same preparation.
    static void SetUpTestSuite() { updater::initConstants(); }

    void SetUp() override {
        fs::create_directories(dir_.path() / "installed");
        fs::create_directories(dir_.path() / "update");
        installed_ = makeSignedBundle(dir_.path() / "installed", {.name = "Kivo.app", .version = "1.9.9"});
    }

    fs::path updateDir() const { return dir_.path() / "update"; }

    // Turns the result into one string, so that a test compares the exact reason and an unexpected
    // success shows up as "ok". It reads installed_ at the time of the call, which lets a test
    // swap the installed bundle first.
    std::string validateMessage(const fs::path& update) {
        auto result = updater::validate(update, installed_);
        return result ? std::string("ok") : result.error().message;
    }

    TempDir dir_;
    fs::path installed_;
};

TEST_F(ValidateTest, GoodUpdatePasses) {
    fs::path update = makeSignedBundle(updateDir(), {.name = "Update.app", .version = "2.0"});
    EXPECT_EQ(validateMessage(update), "ok");
}

TEST_F(ValidateTest, UpdateRelativeToAnOpenDirectoryPasses) {
    fs::path update = makeSignedBundle(updateDir(), {.name = "Update.app", .version = "2.0"});
    // The bundle name is resolved against this descriptor, so it has to stay open until validate
    // returns.
    UniqueFd staging(::open(updateDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(staging);
    auto result = updater::validate(BundleRef(staging.get(), "Update.app"), installed_);
    EXPECT_TRUE(result) << result.error().message;
}

TEST_F(ValidateTest, LinkAsTheStagedBundleIsNotFollowed) {
    fs::path update = makeSignedBundle(updateDir(), {.name = "Update.app", .version = "2.0"});
    // The link leads to a bundle built just like the one that passes above, so only the link
    // itself can be the reason for the refusal.
    fs::create_directory_symlink(update, updateDir() / "Link.app");
    UniqueFd staging(::open(updateDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto result = updater::validate(BundleRef(staging.get(), "Link.app"), installed_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "can't read the signature of Link.app");
}

// One way to spoil an update. The signer and signArguments change how it is signed, while before
// and after change its files on either side of signing; an empty function is skipped. The name
// becomes part of the test's name, so it must be unique and made of letters and digits.
struct FailureCase {
    const char* name;
    Signer signer;
    std::vector<std::string> signArguments;
    std::function<void(const fs::path& bundle)> before;  // before signing
    std::function<void(const fs::path& bundle)> after;   // after signing
    std::string expected;
};

// Names the case in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Starts the reasons that come from checking the update's own signature and requirement. A
// mismatch with the installed bundle and a version that is not newer are worded differently, so
// the prefix also shows which check refused.
const std::string notSigned = "not signed by Kivo: ";

std::vector<FailureCase> failureCases() {
    // Most cases start from a properly signed update and change one thing, so the expected text
    // can name the exact path. "sealed resourcE" has the length of the original text, so a
    // comparison of sizes alone would miss it. Where a requirement fails, the message quotes just
    // the clause that failed, not the whole requirement.
    return {
        {"ModifiedFile", {}, {}, nullptr,
         [](const fs::path& b) { writeFile(b / "Contents/Resources/data.txt", "tampered resource\n"); },
         notSigned + "a sealed resource is missing or invalid: Contents/Resources/data.txt"},
        {"ModifiedFileOfTheSameSize", {}, {}, nullptr,
         [](const fs::path& b) { writeFile(b / "Contents/Resources/data.txt", "sealed resourcE\n"); },
         notSigned + "a sealed resource is missing or invalid: Contents/Resources/data.txt"},
        {"ModifiedMainExecutable", {}, {}, nullptr,
         [](const fs::path& b) {
             // Opened without truncation, so a single byte changes and the size stays the same.
             UniqueFd fd(::open((b / "Contents/MacOS/kivo-updater").c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_EQ(pwrite(fd.get(), "X", 1, 100), 1);
         },
         notSigned + "the main executable was modified: Contents/MacOS/kivo-updater"},
        {"ModifiedInfoPlist", {}, {}, nullptr,
         [](const fs::path& b) {
             // The identifier and executable name keep their values and the version is raised, so
             // the bundle still looks like a newer Kivo. The signature has to catch the edit.
             writePlist(b / "Contents/Info.plist", {{"CFBundleIdentifier", "com.kivo.desktop"},
                                                    {"CFBundleExecutable", "kivo-updater"},
                                                    {"CFBundleShortVersionString", "9.0"}});
         },
         notSigned + "Info.plist of Update.app was modified"},
        {"AddedFile", {}, {}, nullptr,
         [](const fs::path& b) { writeFile(b / "Contents/Resources/extra.txt", "unsealed\n"); },
         notSigned + "a file is not sealed: Contents/Resources/extra.txt"},
        {"AddedFileAtTheTop", {}, {}, nullptr,
         [](const fs::path& b) { writeFile(b / "README", "unsealed\n"); },
         notSigned + "only Contents may stand at the top of the bundle: README"},
        {"RemovedFile", {}, {}, nullptr,
         [](const fs::path& b) { fs::remove(b / "Contents/Resources/en.lproj/strings.txt"); },
         notSigned + "a sealed resource is missing or invalid: Contents/Resources/en.lproj/strings.txt"},
        {"ReplacedNestedHelper", {}, {}, nullptr,
         [](const fs::path& b) {
             // Another signed executable of the same team and identifier.
             fs::path helper = b / "Contents/Helpers/kivo-helper";
             // The helper needs other code than the /bin/true that makeTestBundle put there.
             // Signed again by the same team under the same identifier, it differs from the sealed
             // helper in its content, and the outer bundle's seal must notice.
             copyExecutable("/bin/false", helper);
             sign(helper, {}, {"--identifier", "kivo-helper"});
         },
         notSigned + "nested code is modified or replaced: Contents/Helpers/kivo-helper"},
        {"ReplacedNestedBundleExecutable", {}, {}, nullptr,
         [](const fs::path& b) {
             fs::path plugin = b / "Contents/PlugIns/Plugin.bundle";
             // Puts back the same program and then signs it as another team, so here the signer is
             // what differs. The expected message names the executable inside the plug-in, not the
             // plug-in's directory.
             copyExecutable("/bin/true", plugin / "Contents/MacOS/plugin");
             sign(plugin, {"other"});
         },
         notSigned + "nested code is modified or replaced: Contents/PlugIns/Plugin.bundle/Contents/MacOS/plugin"},
        // Sealed by a signer that does not check links (ours refuses to).
        {"SealedLinkPointingOutside",  {}, {}, nullptr,
         [](const fs::path& b) { addSealedLinks(b, {{"Contents/Resources/passwd", "/etc/passwd"}}); },
         notSigned + "a symbolic link points outside the bundle: Contents/Resources/passwd -> /etc/passwd"},
        {"SealedRelativeLinkClimbingOut", {}, {}, nullptr,
         [](const fs::path& b) { addSealedLinks(b, {{"Contents/Resources/up", "../../../x"}}); },
         notSigned + "a symbolic link points outside the bundle: Contents/Resources/up -> ../../../x"},
        {"SealedLinkClimbingOutThroughAnotherLink", {}, {}, nullptr,
         [](const fs::path& b) {
             // From Contents/Resources, "../.." is the bundle's top directory, so
             // "up/../secret.txt" lands beside the bundle. Removing "up/.." as plain text would
             // give Contents/Resources/secret.txt, which is inside. The check therefore has to
             // resolve the first link before it applies the "..".
             addSealedLinks(b, {{"Contents/Resources/up", "../.."}, {"Contents/Resources/esc", "up/../secret.txt"}});
         },
         notSigned + "a symbolic link points outside the bundle: Contents/Resources/esc -> up/../secret.txt"},
        {"AddedLinkPointingOutside", {}, {}, nullptr,
         [](const fs::path& b) { fs::create_symlink("/etc", b / "Contents/Resources/etc"); },
         notSigned + "a symbolic link points outside the bundle: Contents/Resources/etc -> /etc"},
        {"RetargetedLink", {}, {}, nullptr,
         [](const fs::path& b) {
             // The new target is itself a sealed file inside the bundle, so the refusal shows that
             // the link's own target is sealed too. The old link is removed first because
             // create_symlink fails on an existing name.
             fs::remove(b / "Contents/Resources/alias.txt");
             fs::create_symlink("en.lproj/strings.txt", b / "Contents/Resources/alias.txt");
         },
         notSigned + "a sealed resource is missing or invalid: Contents/Resources/alias.txt"},
        {"FifoInside", {}, {}, nullptr,
         [](const fs::path& b) { ASSERT_EQ(mkfifo((b / "Contents/Resources/fifo").c_str(), 0644), 0); },
         notSigned + "a file of an unsupported type is inside the bundle: Contents/Resources/fifo"},
        {"AnotherTeam", {"other"}, {}, nullptr, nullptr,
         notSigned + "Update.app does not satisfy the requirement: certificate leaf[subject.OU] = \"" KIVO_TEAM "\""},
        {"AnotherIdentifier", {}, {"--identifier", "com.kivo.other"}, nullptr, nullptr,
         notSigned + "Update.app does not satisfy the requirement: identifier \"com.kivo.desktop\""},
        // The requirement is decided from the chain before nested code is read.
        {"ChainToAForeignRoot", {"foreign"}, {}, nullptr, nullptr,
         notSigned + "Update.app does not satisfy the requirement: anchor apple generic"},
    };
}

// Takes the bundles and helpers from ValidateTest and adds only the parameter, so each case runs
// with a fresh installed bundle.
class ValidateFailureTest : public ValidateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ValidateFailureTest, FailsWithTheReason) {
    const FailureCase& c = GetParam();
    // Starts from the unsigned bundle instead of makeSignedBundle, because the before step has to
    // run ahead of signing. The order before, sign, after decides whether a change is covered by
    // the signature or breaks it.
    fs::path update = makeTestBundle(updateDir(), {.name = "Update.app", .version = "2.0"});
    if (c.before) c.before(update);
    std::vector<std::string> arguments{"--deep"};
    arguments.insert(arguments.end(), c.signArguments.begin(), c.signArguments.end());
    sign(update, c.signer, arguments);
    if (c.after) c.after(update);
    EXPECT_EQ(validateMessage(update), c.expected);
}

// The case name replaces the numeric index in the test name, so a single case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValidateTest, ChainToAForeignRootWithoutNestedCodeFails) {
    // With no helper and no plug-in there is no nested code to blame. The message must equal the
    // one from the table's foreign case, which does contain nested code.
    fs::path update = makeSignedBundle(updateDir(), {.name = "Update.app", .version = "2.0", .helper = false, .plugin = false},
                                       {"foreign"});
    EXPECT_EQ(validateMessage(update), notSigned + "Update.app does not satisfy the requirement: anchor apple generic");
}

TEST_F(ValidateTest, DeviceNodeInsideFails) {
    if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    fs::path update = makeSignedBundle(updateDir(), {.name = "Update.app", .version = "2.0"});
    // Device 1:3 is the null device on Linux. Like the FIFO in the table, it must be refused for
    // its type, whatever reading it would give.
    ASSERT_EQ(mknod((update / "Contents/Resources/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    EXPECT_EQ(validateMessage(update),
              notSigned + "a file of an unsupported type is inside the bundle: Contents/Resources/null");
}

TEST_F(ValidateTest, LeafExpiredWhenItSignedFails) {
    fs::path update = makeSignedBundle(updateDir(), {.name = "Update.app", .version = "2.0"}, {"expired"});
    std::string message = validateMessage(update);
    // The message contains the signing time, which changes from run to run. The text before it is
    // checked as a prefix and the reason after it by a search.
    EXPECT_EQ(message.rfind(notSigned + "the signature of Update.app is invalid: the certificate chain does not "
                                        "verify at the signing time ", 0), 0u) << message;
    EXPECT_NE(message.find(": certificate has expired"), std::string::npos) << message;
}

TEST_F(ValidateTest, UnsignedUpdateFails) {
    fs::path update = makeTestBundle(updateDir(), {.name = "Update.app", .version = "2.0"});
    // The message has no "not signed by Kivo" prefix: without a readable signature there is
    // nothing to hold against the requirement.
    EXPECT_EQ(validateMessage(update), "can't read the signature of Update.app");
}

TEST_F(ValidateTest, UnsignedAndOlderUpdateReportsOnlyTheSignature) {
    // This update fails twice over, being unsigned and older than 1.9.9. Expecting just the
    // signature message fixes the order: the version is not reported for a bundle whose signature
    // can't be read.
    fs::path update = makeTestBundle(updateDir(), {.name = "Update.app", .version = "0.1"});
    EXPECT_EQ(validateMessage(update), "can't read the signature of Update.app");
}

TEST_F(ValidateTest, UnreadableInstalledSignatureNamesTheInstalledBundle) {
    // The installed bundle from SetUp is signed, so it is cleared away and rebuilt without a
    // signature. The update is good, and the message has to name Kivo.app.
    fs::remove_all(installed_);
    installed_ = makeTestBundle(dir_.path() / "installed", {.name = "Kivo.app", .version = "1.9.9"});
    fs::path update = makeSignedBundle(updateDir(), {.name = "Update.app", .version = "2.0"});
    EXPECT_EQ(validateMessage(update), "can't read the signature of Kivo.app");
}

TEST_F(ValidateTest, UpdateOutsideTheInstalledDesignatedRequirementFails) {
    fs::remove_all(installed_);
    // The installed bundle carries a requirement of its own that asks for a leaf name the test
    // signer doesn't have. The update meets the fixed Kivo requirement and the identifier half of
    // this one, so the common name is the single clause reported.
    installed_ = makeSignedBundle(dir_.path() / "installed", {.name = "Kivo.app", .version = "1.9.9"}, {},
                                  {"--requirement", "identifier \"com.kivo.desktop\" and certificate leaf[subject.CN] = \"Someone Else\""});
    fs::path update = makeSignedBundle(updateDir(), {.name = "Update.app", .version = "2.0"});
    EXPECT_EQ(validateMessage(update), "doesn't match the installed Kivo: Update.app does not satisfy the requirement: "
                                       "certificate leaf[subject.CN] = \"Someone Else\"");
}

TEST_F(ValidateTest, NotNewerFails) {
    // The signature checks pass here, so validation gets as far as the versions. Equal versions
    // count as not newer.
    fs::path update = makeSignedBundle(updateDir(), {.name = "Update.app", .version = "1.9.9"});
    EXPECT_EQ(validateMessage(update), "not newer than the installed Kivo");
}

// ---- version and isNewer ---------------------------------------------------------

struct VersionCase {
    const char* name;
    const char* update;     // nullptr: no CFBundleShortVersionString
    // As with update, nullptr leaves the key out of the plist.
    const char* installed;
    bool newer;
};

// Names the case in test listings.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

const VersionCase kVersionCases[] = {
    {"TwoAgainstOneNineNine", "2.0", "1.9.9", true},
    {"TrailingZeroIsEqual", "1.2.0", "1.2", false},
    {"NumbersNotText", "1.10", "1.9", true},
    {"LetterPieceIsZero", "1.2b", "1.1", false},
    {"InstalledWithoutVersion", "1.0", nullptr, true},
    {"NeitherHasAVersion", nullptr, nullptr, false},
    {"SignedComparison", "-1", "0", false},
    {"LeadingDotDropped", ".5", "4", true},
    {"EmptyPieceDropped", "1..2", "1.1", true},
    {"Equal", "3.1", "3.1", false},
    {"Older", "1.9", "1.10", false},
    {"PlusSign", "+2", "1", true},
    {"OutOfRangePieceIsZero", "99999999999999999999", "1", false},
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, IsNewerFollowsTheRule) {
    const VersionCase& c = GetParam();
    TempDir dir;
    BundleOptions a, b;
    a.name = "Update.app";
    // An empty optional gives a bundle without CFBundleShortVersionString, which is not the same
    // input as an empty string.
    a.version = c.update ? std::optional<std::string>(c.update) : std::nullopt;
    b.name = "Kivo.app";
    b.version = c.installed ? std::optional<std::string>(c.installed) : std::nullopt;
    fs::path update = makeHostBundle(dir.path(), a);
    fs::path installed = makeHostBundle(dir.path(), b);
    // The bundles are unsigned, so version has to read Info.plist without needing a signature.
    EXPECT_EQ(updater::isNewer(updater::version(update), updater::version(installed)), c.newer);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VersionParse, PiecesAsSpecified) {
    EXPECT_EQ(updater::parseVersion("1..2"), (Version{1, 2}));
    EXPECT_EQ(updater::parseVersion(".5"), (Version{5}));
    // An empty string gives no pieces at all, not a single zero.
    EXPECT_EQ(updater::parseVersion(""), Version{});
    EXPECT_EQ(updater::parseVersion("1.2b"), (Version{1, 0}));
    // The smallest 64-bit value still fits and a plus sign is accepted. The piece " 3" starts with
    // a space and "-" has no digits, so both become 0 but keep their places.
    EXPECT_EQ(updater::parseVersion("-9223372036854775808.+7. 3.-"), (Version{INT64_MIN, 7, 0, 0}));
    // One more than the largest 64-bit value becomes 0; it is neither clamped nor wrapped.
    EXPECT_EQ(updater::parseVersion("9223372036854775808"), (Version{0}));
}

}  // namespace
}  // namespace kivo::test
