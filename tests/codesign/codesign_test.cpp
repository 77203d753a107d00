// Signatures of executables and bundles: reading, validity flags, designated
// requirements, peer checks by descriptor, and the kivo-codesign tool.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/base/text.h"
#include "platform/codesign/codesign.h"
#include "tests/codesign/crafting.h"

extern char** environ;

namespace kivo::test {
namespace {

using namespace kivo::codesign;

// The macro has to expand to a string literal, because the three pieces are joined at compile
// time.
const std::string kTeamRequirement = "anchor apple generic and certificate leaf[subject.OU] = \"" KIVO_TEAM "\"";

std::string readAll(const fs::path& path) { return readFile(path); }

// Puts a signed copy of /bin/true into dir and returns its path, so the caller's TempDir must
// outlive its use. The file name matters: without an --identifier option the tests expect
// "kivo-true" as the identifier, and messages name the file by it.
fs::path signedTrue(const fs::path& dir, const Signer& signer = {}) {
    fs::path exe = dir / "kivo-true";
    copyExecutable("/bin/true", exe);
    sign(exe, signer);
    return exe;
}

// Reads code that is expected to be refused and returns the error that was filled in. An
// unexpected success is recorded as a test failure but does not stop the test, so the caller's own
// comparison still runs.
CodeError readError(const fs::path& path) {
    CodeError error;
    auto code = staticCodeFromPath(path, &error);
    EXPECT_FALSE(code) << path;
    return error;
}

// Big-endian helpers to edit a signed file's trailer and blob.
uint64_t getU64(const std::string& s, size_t at) {
    uint64_t v = 0;
    // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended, which would set
    // the upper bits of v. The shift binds tighter than the or, so earlier bytes move up before
    // the next one is added.
    for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}
void putU64(std::string& s, size_t at, uint64_t v) {
    // Writes the lowest byte last, as getU64 expects: for 0x0102 the byte at + 7 becomes 02 and
    // the one before it 01. The eight bytes are replaced in place, so s keeps its length.
    for (size_t i = 0; i < 8; ++i) s[at + 7 - i] = static_cast<char>(v >> (8 * i));
}

TEST(SignedExecutable, StillRunsAndValidates) {
    TempDir dir;
    fs::path exe = signedTrue(dir.path());
    // Run before the signature is looked at, to show that the data added to the file does not stop
    // the loader from starting it.
    EXPECT_EQ(runProgram({exe.string()}).exitStatus, 0);
    auto code = staticCodeFromPath(exe);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_FALSE(code->isBundle());
    EXPECT_EQ(code->identifier(), "kivo-true");
    EXPECT_EQ(code->teamIdentifier(), KIVO_TEAM);
    auto requirement = compileRequirement(kTeamRequirement);
    // The strictest form of the check: the known flags together with a requirement on the team.
    // The other tests weaken one of the two, or damage the file, and compare against this outcome.
    auto result = checkValidity(*code, kKnownValidityFlags, &*requirement);
    EXPECT_TRUE(result.ok()) << result.description;
}

TEST(SignedExecutable, SigningAgainReplacesTheSignature) {
    TempDir dir;
    fs::path exe = signedTrue(dir.path());
    auto size = fs::file_size(exe);
    // The new identifier is two characters shorter than "kivo-true", which stays well within the
    // tolerance of 32 bytes below. A second signature with its certificates would not.
    sign(exe, {}, {"--identifier", "renamed"});
    // Not appended twice (an ECDSA signature's length varies by a few bytes).
    EXPECT_NEAR(static_cast<double>(fs::file_size(exe)), static_cast<double>(size), 32.0);
    auto code = staticCodeFromPath(exe);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->identifier(), "renamed");
    EXPECT_TRUE(checkValidity(*code, 0, nullptr).ok());
}

TEST(SignedExecutable, TheBuiltProgramsAreSignedAndRun) {
    // Without arguments the program prints its usage and exits with 1, which is enough to show
    // that the signed build output loads and reaches main.
    auto usage = runProgram({updaterProgram().string()});
    EXPECT_EQ(usage.exitStatus, 1);
    EXPECT_NE(usage.out.find("usage: kivo-updater"), std::string::npos);
    auto requirement = compileRequirement(kTeamRequirement);
    // The first element spells out std::pair so that the list has a type; the braces of the second
    // are then converted to the same pair.
    for (auto [program, identifier] : {std::pair{updaterProgram(), "kivo-updater"}, {signerProgram(), "kivo-pdf-signer"}}) {
        auto code = staticCodeFromPath(program);
        ASSERT_TRUE(code) << program << ": " << code.error().message;
        EXPECT_EQ(code->identifier(), identifier);
        auto result = checkValidity(*code, kKnownValidityFlags, &*requirement);
        EXPECT_TRUE(result.ok()) << result.description;
    }
}

// One way to damage a signed file. The damage edits the whole file's bytes in place and may change
// their length. A status of 0 does not mean success: it marks the case in which either reading or
// validation may be the one to refuse.
struct ReadCase {
    const char* name;
    std::function<void(std::string& bytes)> damage;
    int32_t status;
};

TEST(ReadingSignatures, DamagedSignaturesFailToRead) {
    // The file ends in a 24-byte trailer whose first 8 bytes hold the length of the blob in front
    // of it, so the blob starts at size - 24 - length. Damage to the blob or to that length leaves
    // a recognizable signature that is malformed. Once the file's last bytes are no longer the
    // trailer's, as after appending, cutting or flipping its last byte, the file counts as
    // unsigned instead.
    const ReadCase cases[] = {
        {"TrailerLengthTooLarge", [](std::string& b) { putU64(b, b.size() - 24, getU64(b, b.size() - 24) + 1); }, statusMalformed},
        {"TrailerLengthTooSmall", [](std::string& b) { putU64(b, b.size() - 24, getU64(b, b.size() - 24) - 1); }, statusMalformed},
        {"TrailerLengthBeyondTheFile", [](std::string& b) { putU64(b, b.size() - 24, b.size()); }, statusMalformed},
        {"TrailerLengthHuge", [](std::string& b) { putU64(b, b.size() - 24, ~0ull); }, statusMalformed},
        {"TruncatedBlob",
         [](std::string& b) {
             // Read before the erase, while the trailer is still at its old place.
             uint64_t length = getU64(b, b.size() - 24);
             // In a file of 1000 bytes with a blob of 100, the trailer starts at 976 and the
             // blob's last byte is at 975, which is size - 25.
             b.erase(b.size() - 25, 1);  // the blob's last byte
             // The file is now one byte shorter, so size - 24 finds the moved trailer again.
             // Lowering the length to match keeps the trailer consistent, which leaves the loss to
             // be found inside the blob itself.
             putU64(b, b.size() - 24, length - 1);
         },
         statusMalformed},
        {"BlobMagicDamaged",
         [](std::string& b) { b[b.size() - 24 - getU64(b, b.size() - 24)] ^= 1; }, statusMalformed},
        {"CodeDirectoryVersionDamaged",
         [](std::string& b) { b[b.size() - 24 - getU64(b, b.size() - 24) + 12 + 7] = 9; }, statusMalformed},
        {"CmsDamaged", [](std::string& b) { b[b.size() - 30] ^= 0x55; }, 0},
        {"TrailerMagicDamaged", [](std::string& b) { b[b.size() - 1] ^= 1; }, statusUnsigned},
        {"DataAppended", [](std::string& b) { b += "more"; }, statusUnsigned},
        {"SignatureCutOff", [](std::string& b) { b.resize(b.size() - 10); }, statusUnsigned},
    };
    TempDir dir;
    fs::path exe = signedTrue(dir.path());
    // Signed and read once; each case then damages its own copy, so the damages do not add up.
    const std::string original = readAll(exe);
    for (const auto& c : cases) {
        std::string bytes = original;
        c.damage(bytes);
        fs::path damaged = dir.path() / c.name;
        writeFile(damaged, bytes);
        CodeError error;
        auto code = staticCodeFromPath(damaged, &error);
        // Flipping bits six bytes before the trailer lands in the CMS data. Whether that still
        // parses depends on which byte is hit, so the test accepts both outcomes but not a valid
        // signature.
        if (c.status == 0) {
            // Damage inside the CMS data: unreadable, or read but never valid.
            if (code) {
                EXPECT_FALSE(checkValidity(*code, 0, nullptr).ok()) << c.name;
            } else {
                EXPECT_EQ(error.status, statusMalformed) << c.name << ": " << error.description;
            }
            continue;
        }
        EXPECT_FALSE(code) << c.name;
        EXPECT_EQ(error.status, c.status) << c.name << ": " << error.description;
        EXPECT_FALSE(error.description.empty());
    }
}

// Things without a signature share one status, whether the file is a plain program, empty,
// missing, an unsigned bundle or not a regular file. Callers can therefore not tell a missing path
// from an unsigned one by the status.
TEST(ReadingSignatures, UnsignedCodeAndOtherFilesFailToRead) {
    TempDir dir;
    copyExecutable("/bin/true", dir.path() / "plain");
    EXPECT_EQ(readError(dir.path() / "plain").status, statusUnsigned);
    writeFile(dir.path() / "empty", "");
    EXPECT_EQ(readError(dir.path() / "empty").status, statusUnsigned);
    EXPECT_EQ(readError(dir.path() / "missing").status, statusUnsigned);
    fs::path bundle = makeTestBundle(dir.path());
    EXPECT_EQ(readError(bundle).status, statusUnsigned);
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
    // reader that opened it that way would hang the test.
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(readError(dir.path() / "fifo").status, statusUnsigned);
}

TEST(ReadingSignatures, ALinkAsTheLastComponentIsNotFollowed) {
    TempDir dir;
    fs::path exe = signedTrue(dir.path());
    fs::create_symlink(exe, dir.path() / "link");
    // Compared with statusOk and not with one particular error, since what matters is that the
    // link's signed target is not what gets read.
    EXPECT_NE(readError(dir.path() / "link").status, statusOk);
    UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(staticCodeAt(parent.get(), "link"));
    EXPECT_FALSE(staticCodeAt(parent.get(), "../x"));
    // The same descriptor with the real file name succeeds, so the refusals above come from the
    // names and not from a bad parent descriptor.
    EXPECT_TRUE(staticCodeAt(parent.get(), "kivo-true"));
}

// The manifest is read by validation, once the code directory that holds its
// hash is trusted.
TEST(Validity, ASealedBundleWithoutItsManifestIsMalformed) {
    TempDir dir;
    fs::path bundle = makeSignedBundle(dir.path());
    // Opens the bundle again on each call, because a code object remembers a finished validation.
    // A bundle that can't be read yields statusOk, which makes the comparison that follows fail
    // too.
    auto status = [&] {
        auto code = staticCodeFromPath(bundle);
        EXPECT_TRUE(code) << code.error().message;
        return code ? checkValidity(*code, 0, nullptr).status : statusOk;
    };
    fs::remove(bundle / "Contents/_CodeSignature/CodeResources");
    EXPECT_EQ(status(), statusMalformed);
    // The file exists again, but its bytes do not match the hash in the code directory, so it is
    // refused as changed before its content is decoded.
    writeFile(bundle / "Contents/_CodeSignature/CodeResources", "KCRS garbage");
    EXPECT_EQ(status(), statusResourceInvalid);
    // Now the code directory is signed again over the hash of these same bytes. The hash matches,
    // decoding goes ahead, and the status changes from an invalid resource to a malformed
    // signature.
    resealWithBytes(bundle, "KCRS garbage");
    EXPECT_EQ(status(), statusMalformed);
}

// ---- trust decided before work ------------------------------------------------------

// Bytes this process has read so far.
uint64_t bytesRead() {
    // The rchar counter covers bytes passed through read calls, whether they came from disk or
    // from the cache, so a large file that is already cached still counts. Pages touched through a
    // mapping do not.
    std::string io = readFile("/proc/self/io");
    size_t at = io.find("rchar: ");
    // Skips the 7 characters of "rchar: "; stoull then stops at the line's end. Without the entry
    // the result is 0.
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A bundle signed by signer, then changed by damage, then validated against requirement. Two
// things are wrong at once in the refusing cases, and the status tells which of them was judged
// first.
struct OrderCase {
    const char* name;
    Signer signer;
    std::function<void(const fs::path& bundle)> damage;  // after signing
    std::string requirement;
    int32_t status;
};

// Each bundle is damaged in a way that only reading the manifest or hashing
// would find; the requirement, decided from the code directory and the chain,
// is what refuses it.
TEST(TrustBeforeWork, TheRequirementIsDecidedBeforeTheManifestAndTheHashes) {
    const std::string team = "anchor apple generic and certificate leaf[subject.OU] = \"" KIVO_TEAM "\"";
    auto breakCode = [](const fs::path& b) {
        // Flips one bit of the recorded code hash and signs the result again. The signature itself
        // stays correct, so the mismatch shows up only when the executable is hashed.
        resignWith(b / "Contents/MacOS/kivo-updater", [](detail::CodeDirectory& cd) { cd.codeHash[0] ^= 1; }, testIdentity());
    };
    // Seals bytes that do not decode under a correct hash, so the fault stays hidden until the
    // manifest is parsed.
    auto breakManifest = [](const fs::path& b) { resealWithBytes(b, "KCRS not a manifest"); };
    // The foreign cases must sign their damage again as foreign, or the chain would become the
    // good one. The two Matching cases are the counterpart: with the requirement met, the same
    // damage is found and reported with its own status, which shows that it was there to be found.
    const OrderCase cases[] = {
        {"ForeignRootWithCodeThatDoesNotMatch", {"foreign"},
         [](const fs::path& b) {
             resignWith(b / "Contents/MacOS/kivo-updater", [](detail::CodeDirectory& cd) { cd.codeHash[0] ^= 1; },
                        testIdentity({"foreign"}));
         },
         team, statusRequirementFailed},
        {"ForeignRootWithAManifestThatDoesNotDecode", {"foreign"},
         [](const fs::path& b) { resealWithBytes(b, "KCRS not a manifest", {"foreign"}); }, team, statusRequirementFailed},
        {"OtherIdentifierWithCodeThatDoesNotMatch", {}, breakCode, "identifier \"com.kivo.other\"", statusRequirementFailed},
        {"OtherTeamWithAManifestThatDoesNotDecode", {}, breakManifest, "certificate leaf[subject.OU] = \"OTHERTEAM9\"",
         statusRequirementFailed},
        {"MatchingRequirementThenTheCode", {}, breakCode, team, statusCodeModified},
        {"MatchingRequirementThenTheManifest", {}, breakManifest, team, statusMalformed},
        // An info clause is judged on an Info.plist whose hash matched.
        {"InfoClauseOnAModifiedInfoPlist", {},
         [](const fs::path& b) {
             writePlist(b / "Contents/Info.plist", {{"CFBundleIdentifier", "com.kivo.desktop"}, {"CFBundleExecutable", "kivo-updater"}});
         },
         "info[CFBundleIdentifier] = \"com.kivo.desktop\"", statusInfoModified},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Without helper and plug-in, nested code can't contribute a status of its own.
        fs::path bundle = makeSignedBundle(dir.path(), {.helper = false, .plugin = false}, c.signer);
        c.damage(bundle);
        auto code = staticCodeFromPath(bundle);
        // Opening succeeds even for the damaged bundles, since the manifest and the code hash are
        // looked at during validation and not here.
        ASSERT_TRUE(code) << c.name << ": " << code.error().message;
        auto requirement = compileRequirement(c.requirement);
        ASSERT_TRUE(requirement) << c.name;
        auto result = checkValidity(*code, kKnownValidityFlags, &*requirement);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.description;
    }
}

TEST(TrustBeforeWork, AForeignPeerClaimingAGibibyteIsRefusedWithoutReadingItsCode) {
    TempDir dir;
    fs::path peer = dir.path() / "peer";
    constexpr uint64_t kClaimed = 1ull << 30;
    {
        UniqueFd fd(::open(peer.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755));
        // Gives the file a length of one gibibyte without writing its content, so on usual file
        // systems it takes almost no disk space.
        ASSERT_EQ(ftruncate(fd.get(), kClaimed), 0);
    }
    detail::CodeDirectory cd;
    cd.codeLimit = kClaimed;
    // A minute in the past, so that the signing time can't be the reason for the refusal.
    cd.signingTime = static_cast<int64_t>(::time(nullptr)) - 60;
    cd.identifier = "kivo-updater";
    cd.team = KIVO_TEAM;
    // The identifier and team are the ones the requirement would like to see; what is wrong is the
    // chain, which ends at the foreign root.
    auto signature = signatureFor(detail::encodeCodeDirectory(cd), testIdentity({"foreign"}));
    ASSERT_TRUE(signature);
    {
        // Appending puts the signature right behind the claimed code, at offset kClaimed, where
        // codeLimit says the code ends.
        UniqueFd fd(::open(peer.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_EQ(write(fd.get(), signature->data(), signature->size()), static_cast<ssize_t>(signature->size()));
    }
    UniqueFd fd(::open(peer.c_str(), O_RDONLY | O_CLOEXEC));
    // Taken after the peer was built and opened, so the difference covers the check itself plus
    // the second reading of the counter.
    uint64_t before = bytesRead();
    auto result = checkExecutableFd(fd.get(), "anchor apple generic and certificate leaf[subject.OU] = \"" KIVO_TEAM "\"");
    uint64_t read = bytesRead() - before;
    ASSERT_FALSE(result);
    // The message names the clause that failed and not the whole requirement: the team clause
    // would have matched.
    EXPECT_EQ(result.error().message, "executable does not satisfy the requirement: anchor apple generic");
    // The bound is 2 MiB, a 512th of the claimed size. It leaves room for the signature and the
    // certificates but not for hashing the code.
    EXPECT_LT(read, 2u << 20);
}

// What is wrong with an Info.plist is reported as it is.
TEST(ReadingSignatures, AnInfoPlistThatDoesNotParseIsReportedWithItsReason) {
    // CFBundleExecutable comes first and is valid, so the nesting is the one thing left to object
    // to.
    std::string deep = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                       "<string>kivo-updater</string><key>x</key>";
    // 70 arrays inside the dictionary, closed again by as many end tags, so the text is well
    // formed and fails by depth alone.
    for (int i = 0; i < 70; ++i) deep += "<array>";
    for (int i = 0; i < 70; ++i) deep += "</array>";
    deep += "</dict></plist>\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::string reason;
    };
    // TooLarge is one byte over 1 MiB, 1048577 spaces, and its reason is about the size and not
    // about the content. The reasons are compared in full below, so a change of wording has to be
    // made here as well.
    const Case cases[] = {
        {"TooDeep", deep, "the Info.plist of Kivo.app is not valid: property list nests too deeply or holds a key twice"},
        {"TooLarge", std::string((1 << 20) + 1, ' '), "Contents/Info.plist is too large"},
        {"Empty", "", "the Info.plist of Kivo.app is not valid: property list is empty"},
        {"NotAPropertyList", "hello", "the Info.plist of Kivo.app is not valid: not a property list"},
        {"NotADictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
         "the Info.plist of Kivo.app is not valid: property list is not a dictionary"},
        {"NoExecutable", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>",
         "Kivo.app has no valid CFBundleExecutable in its Info.plist"},
    };
    TempDir dir;
    fs::path bundle = makeSignedBundle(dir.path(), {.helper = false, .plugin = false});
    for (const auto& c : cases) {
        // The bundle is signed once and its Info.plist is overwritten for each case. The file is
        // needed to find the executable, so opening the bundle already fails, before a hash is
        // compared.
        writeFile(bundle / "Contents/Info.plist", c.bytes);
        auto error = readError(bundle);
        EXPECT_EQ(error.status, statusBadBundle) << c.name;
        EXPECT_EQ(error.description, c.reason) << c.name;
        // The signing tool has to read the same file, and must give the same reason.
        auto argv = signArguments({});
        argv.push_back(bundle.string());
        auto signing = runProgram(argv);
        EXPECT_EQ(signing.exitStatus, 1) << c.name;
        size_t at = c.reason.find("Kivo.app");
        // Drops what precedes and includes the 8 characters of "Kivo.app", because the tool may
        // name the bundle differently. "Kivo.app has no valid ..." leaves " has no valid ...", and
        // a reason without the name is searched for as it is.
        std::string tail = at == std::string::npos ? c.reason : c.reason.substr(at + 8);
        EXPECT_NE(signing.err.find(tail), std::string::npos) << c.name << ": " << signing.err;
    }
}

TEST(Validity, FlagsSelectStrictAndNestedChecks) {
    TempDir dir;
    // A helper signed by the expired leaf, sealed into a bundle that is valid.
    fs::path bundle = makeTestBundle(dir.path(), {.plugin = false});
    // The helper must be signed before the bundle, which seals it; the other way round, the
    // bundle's own seal would be broken.
    sign(bundle / "Contents/Helpers/kivo-helper", {"expired"});
    sign(bundle);
    writeFile(bundle / "Contents/Resources/added.txt", "unsealed\n");

    auto code = staticCodeFromPath(bundle);
    ASSERT_TRUE(code) << code.error().message;
    // Neither the unsealed file nor the helper's expired certificate matters without flags. The
    // checks below bring them up one at a time.
    EXPECT_TRUE(checkValidity(*code, 0, nullptr).ok());
    EXPECT_TRUE(checkValidity(*code, kCheckAllArchitectures, nullptr).ok());
    auto strict = checkValidity(*code, kStrictValidate, nullptr);
    EXPECT_EQ(strict.status, statusResourceNotSealed);
    EXPECT_EQ(strict.description, "a file is not sealed: Contents/Resources/added.txt");
    // With the stray file gone the strict check passes, so the nested check that follows has a
    // single fault to report.
    fs::remove(bundle / "Contents/Resources/added.txt");
    EXPECT_TRUE(checkValidity(*code, kStrictValidate, nullptr).ok());
    auto nested = checkValidity(*code, kCheckNestedCode, nullptr);
    EXPECT_EQ(nested.status, statusNestedInvalid);
    // rfind with position 0 compares just the start of the text, so the detail that follows the
    // quoted part may vary.
    EXPECT_EQ(nested.description.rfind("nested code is invalid: Contents/Helpers/kivo-helper: the signature of kivo-helper "
                                       "is invalid: the certificate chain does not verify at the signing time", 0), 0u)
        << nested.description;
    // A flag bit that is not known is refused with its own status instead of being ignored.
    EXPECT_EQ(checkValidity(*code, 0x2, nullptr).status, statusBadFlags);
}

TEST(Validity, NestedCodeMustSatisfyItsRecordedRequirement) {
    TempDir dir;
    fs::path bundle = makeSignedBundle(dir.path());
    auto code = staticCodeFromPath(bundle);
    ASSERT_TRUE(code);
    // The helper and the plug-in are both present here, so the full set of flags walks into them
    // as well.
    auto result = checkValidity(*code, kKnownValidityFlags, nullptr);
    EXPECT_TRUE(result.ok()) << result.description;
    // The nested plug-in, valid on its own, carries the identity it was sealed with.
    auto plugin = staticCodeFromPath(bundle / "Contents/PlugIns/Plugin.bundle");
    ASSERT_TRUE(plugin) << plugin.error().message;
    EXPECT_EQ(plugin->identifier(), "com.kivo.desktop.plugin");
    EXPECT_TRUE(checkValidity(*plugin, kKnownValidityFlags, nullptr).ok());
}

TEST(Validity, ASecondRequirementCheckUsesTheRememberedValidation) {
    TempDir dir;
    fs::path bundle = makeSignedBundle(dir.path());
    auto code = staticCodeFromPath(bundle);
    ASSERT_TRUE(code);
    auto team = compileRequirement(kTeamRequirement);
    ASSERT_TRUE(checkValidity(*code, kKnownValidityFlags, &*team).ok());
    // Changed after the full validation: the same object only evaluates the
    // requirement, a fresh object sees the change.
    writeFile(bundle / "Contents/Resources/data.txt", "changed afterwards\n");
    // A second requirement, different from the team's, so the answer can't simply be the first
    // result given back.
    auto designated = designatedRequirement(*code);
    ASSERT_TRUE(designated);
    EXPECT_TRUE(checkValidity(*code, kKnownValidityFlags, &*designated).ok());
    auto fresh = staticCodeFromPath(bundle);
    ASSERT_TRUE(fresh);
    // The designated requirement came from the other object; it is the fresh one's resources that
    // no longer match.
    EXPECT_EQ(checkValidity(*fresh, kKnownValidityFlags, &*designated).status, statusResourceInvalid);
}

TEST(Validity, TheChainIsJudgedAtTheRecordedSigningTime) {
    TempDir dir;
    struct Case {
        const char* name;
        Signer signer;
        int64_t time;
        int32_t status;
    };
    // Taken once, before signing, so "now" is not ahead of the clock when the signature is
    // checked, while an hour more still is.
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    const Case cases[] = {
        {"RecordedNow", {}, now, statusOk},
        {"RecordedInTheFuture", {}, now + 3600, statusSigningTimeInFuture},
        {"ExpiredLeafSigningNow", {"expired"}, now, statusSignatureInvalid},
        // Every certificate of the chain must be valid at the recorded time: the
        // test intermediate did not exist while the expired leaf was valid.
        {"ExpiredLeafRecordingATimeInsideItsValidity", {"expired"}, 1593561600 /* 2020-07-01 */, statusSignatureInvalid},
        {"BeforeTheLeafExisted", {}, 946684800 /* 2000-01-01 */, statusSignatureInvalid},
    };
    for (const auto& c : cases) {
        fs::path exe = dir.path() / c.name;
        copyExecutable("/bin/true", exe);
        // The time is passed to the signer as seconds since the epoch. Signing succeeds with each
        // of these times; it is validation that judges them.
        sign(exe, c.signer, {"--signing-time", std::to_string(c.time)});
        auto code = staticCodeFromPath(exe);
        // Reading does not look at the dates, so even a time before the certificate existed gives
        // a readable signature.
        ASSERT_TRUE(code) << c.name;
        EXPECT_EQ(code->signingTime(), c.time);
        auto result = checkValidity(*code, kKnownValidityFlags, nullptr);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.description;
    }
}

// ---- the manifest's own rules ----------------------------------------------------------

TEST(ManifestRules, AnEntryForAFileTheCodeDirectorySealsIsAnError) {
    // A new bundle for each path, because the added entry is sealed into the manifest and would
    // still be there for the next one.
    for (std::string path : {"Contents/Info.plist", "Contents/MacOS/kivo-updater", "Contents/_CodeSignature/CodeResources"}) {
        TempDir dir;
        fs::path bundle = makeSignedBundle(dir.path(), {.helper = false, .plugin = false});
        detail::ManifestEntry entry;
        if (path == "Contents/_CodeSignature/CodeResources") {
            entry = linkEntry("x");  // its own bytes can't be sealed inside it
        } else {
            // Made from the file as it is, so its hash is right. The entry is refused for being
            // there and not for being wrong.
            entry = fileEntry(bundle, path);
        }
        // Changes the decoded manifest and seals it again, so the signature covers the extra
        // entry.
        resealWith(bundle, [&](detail::Manifest& m) { m[path] = entry; });
        auto code = staticCodeFromPath(bundle);
        ASSERT_TRUE(code);
        auto result = checkValidity(*code, 0, nullptr);
        EXPECT_EQ(result.status, statusResourceInvalid) << path;
        EXPECT_EQ(result.description, "the resource manifest holds a file the code directory seals: " + path);
    }
}

TEST(ManifestRules, ANestedBundleEntryNamesADirectoryShapedLikeABundleWithoutTheNestedFlag) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // below the directory
        bool bundle;
    };
    const Case cases[] = {
        {"PlainDirectory", {"readme.txt"}, false},
        {"InfoPlistOnly", {"Contents/Info.plist"}, false},
        {"ManifestOnly", {"Contents/_CodeSignature/CodeResources"}, false},
        {"BundleShape", {"Contents/Info.plist", "Contents/_CodeSignature/CodeResources"}, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path bundle = makeSignedBundle(dir.path(), {.helper = false, .plugin = false});
        std::string nested = "Contents/Resources/Nested";
        for (const auto& f : c.files) {
            // The listed files lie several directories deep, and writing them needs their parents.
            fs::create_directories((bundle / nested / f).parent_path());
            // One letter is neither a property list nor a manifest. The BundleShape case passes
            // nevertheless, so with these flags the presence of the two files decides and not
            // their content.
            writeFile(bundle / nested / f, "x");
        }
        resealWith(bundle, [&](detail::Manifest& m) {
            detail::ManifestEntry e;
            e.kind = detail::EntryKind::nestedBundle;
            e.requirement = "always";
            m[nested] = e;
            // The files get entries of their own, so the strict check finds nothing unsealed and
            // the nested entry is the one thing in question.
            for (const auto& f : c.files) m[nested + "/" + f] = fileEntry(bundle, nested + "/" + f);
        });
        auto code = staticCodeFromPath(bundle);
        ASSERT_TRUE(code);
        auto result = checkValidity(*code, kStrictValidate, nullptr);
        if (c.bundle) {
            EXPECT_TRUE(result.ok()) << c.name << ": " << result.description;  // its signature is judged by the nested flag
            continue;
        }
        EXPECT_EQ(result.status, statusNestedInvalid) << c.name;
        EXPECT_EQ(result.description, "a sealed nested bundle is not a bundle: " + nested) << c.name;
    }
}

// ---- the CMS structure ------------------------------------------------------------------

struct CmsCase {
    // Used in messages and also as the crafted file's name, which the expected error text repeats.
    const char* name;
    const EVP_MD* digest;
    unsigned flags;            // CMS_sign flags besides CMS_BINARY | CMS_PARTIAL
    int64_t cmsTimeOffset;     // added to the code directory's time in the signing-time attribute
    // Adds a second signature, made with the key and certificate in other.pem, next to the team
    // leaf's.
    bool secondSigner;
    std::string reason;        // empty: valid
};

// A CMS SignedData over cd made by the team leaf as the case says.
std::string craftedCms(const std::string& cd, int64_t cdTime, const CmsCase& c) {
    // Returns a BIO of its own for a PEM file, so the parsing calls below can read from it one
    // after the other.
    auto pem = [](const fs::path& path) {
        std::string text = readFile(path);
        detail::BioPtr bio(BIO_new(BIO_s_mem()));
        BIO_write(bio.get(), text.data(), static_cast<int>(text.size()));  // copied: text ends here
        return bio;
    };
    auto keyBio = pem(pkiFile("team.key"));
    detail::EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    auto certBio = pem(pkiFile("team.pem"));
    detail::X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    auto chainBio = pem(pkiFile("chain.pem"));
    detail::X509StackPtr chain(sk_X509_new_null());
    while (X509* x = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), x);
    // The loop above ends when no further certificate is found, and OpenSSL records that as an
    // error. Clearing it keeps the failure message below from reporting this leftover.
    ERR_clear_error();
    // CMS_PARTIAL leaves the structure unfinished, so that signers and attributes can still be
    // added until CMS_final. CMS_BINARY keeps OpenSSL from translating line ends in the content,
    // which would change the signed bytes.
    unsigned flags = CMS_BINARY | CMS_PARTIAL | c.flags;
    // Called without a certificate and key, it makes a structure with the chain's certificates and
    // no signer yet.
    detail::CmsPtr cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags));
    auto otherKeyBio = pem(pkiFile("other.key"));
    detail::EvpPkeyPtr otherKey(PEM_read_bio_PrivateKey(otherKeyBio.get(), nullptr, nullptr, nullptr));
    auto otherCertBio = pem(pkiFile("other.pem"));
    detail::X509Ptr otherCert(PEM_read_bio_X509(otherCertBio.get(), nullptr, nullptr, nullptr));
    // Index 0 is the team leaf; index 1 is reached only when the case asks for a second signer.
    for (int i = 0; i < (c.secondSigner ? 2 : 1); ++i) {
        CMS_SignerInfo* si = CMS_add1_signer(cms.get(), i ? otherCert.get() : cert.get(), i ? otherKey.get() : key.get(),
                                             c.digest, flags);
        if (!si) {
            ADD_FAILURE() << c.name << ": " << detail::openSslError("CMS_add1_signer");
            return {};
        }
        // With CMS_NOATTR there are no signed attributes, and adding a signing time would create
        // them.
        if (!(flags & CMS_NOATTR)) {
            // Set by hand, because OpenSSL fills in the current time when the attribute is
            // missing, and that could differ from the code directory's by a second or more. An
            // offset of -3600 puts it one hour earlier on purpose.
            ASN1_TIME* t = ASN1_TIME_set(nullptr, static_cast<time_t>(cdTime + c.cmsTimeOffset));
            CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, t->type, t, -1);
            // The attribute holds a copy, so this one is released here.
            ASN1_TIME_free(t);
        }
    }
    // Reads the bytes of cd in place without copying them, so cd must stay alive until CMS_final
    // has finished.
    detail::BioPtr in(BIO_new_mem_buf(cd.data(), static_cast<int>(cd.size())));
    // Digests the content and signs, so the attributes must be complete by now.
    EXPECT_EQ(CMS_final(cms.get(), in.get(), nullptr, flags), 1);
    unsigned char* der = nullptr;
    // With a null pointer as its target, OpenSSL allocates the buffer; the bytes are copied into a
    // string before it is freed.
    int n = i2d_CMS_ContentInfo(cms.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

TEST(CmsStructure, OnlyTheStructureTheFormatDefinesIsRead) {
    // These flags leave exactly three signed attributes: content type, message digest and signing
    // time. Leaving out CMS_NOSMIMECAP adds the S/MIME capabilities as a fourth, and leaving out
    // CMS_DETACHED puts the content into the structure.
    const unsigned plain = CMS_DETACHED | CMS_NOSMIMECAP;
    const CmsCase cases[] = {
        {"AsTheSignerMakesIt", EVP_sha256(), plain, 0, false, ""},
        {"Sha384Digest", EVP_sha384(), plain, 0, false, "the signer's digest is not SHA-256"},
        {"NoSignedAttributes", EVP_sha256(), plain | CMS_NOATTR, 0, false,
         "the signer does not have exactly the three signed attributes"},
        {"AFourthSignedAttribute", EVP_sha256(), CMS_DETACHED, 0, false,
         "the signer does not have exactly the three signed attributes"},
        {"CmsSigningTimeOtherThanTheCodeDirectorys", EVP_sha256(), plain, -3600, false,
         "the CMS signing time is not the code directory's"},
        {"TwoSigners", EVP_sha256(), plain, 0, true, "not exactly one signer"},
        {"ContentAttached", EVP_sha256(), CMS_NOSMIMECAP, 0, false, "the CMS data is not detached"},
    };
    TempDir dir;
    fs::path exe = signedTrue(dir.path());
    // The code directory comes from a properly signed file and is used unchanged, so its hashes
    // fit the copy and each refusal is due to the CMS structure. The first case passes validation
    // and so shows that the crafting itself works.
    auto cd = codeDirectoryOf(exe);
    std::string cdBytes = detail::encodeCodeDirectory(cd);
    for (const auto& c : cases) {
        fs::path crafted = dir.path() / c.name;
        fs::copy_file(exe, crafted);
        // Replaces what follows the code, at codeLimit, with the same code directory bytes and the
        // crafted CMS data.
        writeSignature(crafted, cd.codeLimit, cdBytes, craftedCms(cdBytes, cd.signingTime, c));
        CodeError error;
        auto code = staticCodeFromPath(crafted, &error);
        if (c.reason.empty()) {
            ASSERT_TRUE(code) << c.name << ": " << error.description;
            auto valid = checkValidity(*code, kKnownValidityFlags, nullptr);
            EXPECT_TRUE(valid.ok()) << c.name << ": " << valid.description;
            continue;
        }
        EXPECT_FALSE(code) << c.name;
        EXPECT_EQ(error.status, statusMalformed) << c.name;
        EXPECT_EQ(error.description, "the signature of " + std::string(c.name) + " is malformed: " + c.reason) << c.name;
    }
}

TEST(CmsStructure, ACertificateTheChainDoesNotUseIsRefused) {
    TempDir dir;
    // The additional certificate is a real one that just has no place in the team leaf's chain.
    writeFile(dir.path() / "chain.pem", readFile(pkiFile("chain.pem")) + readFile(pkiFile("other.pem")));
    fs::path exe = dir.path() / "kivo-true";
    copyExecutable("/bin/true", exe);
    // The arguments are written out here, because the test needs to name its own chain file.
    auto result = runProgram({KIVO_CODESIGN_TOOL, "sign", "--key", pkiFile("team.key").string(), "--cert",
                              pkiFile("team.pem").string(), "--chain", (dir.path() / "chain.pem").string(), exe.string()});
    // The signer embeds the chain as given and reads back fine; the surplus certificate is refused
    // at validation.
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    auto code = staticCodeFromPath(exe);
    ASSERT_TRUE(code);
    auto valid = checkValidity(*code, 0, nullptr);
    EXPECT_EQ(valid.status, statusSignatureInvalid);
    EXPECT_EQ(valid.description, "the signature of kivo-true is invalid: it carries a certificate that its chain does not use");
}

// ---- one team per leaf ------------------------------------------------------------------

TEST(OneTeamPerLeaf, ALeafWithTwoOrganizationalUnitsIsRefused) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string subject;
        bool valid;
    };
    // Two OUs are tried both as separate parts of the subject and joined with "+" in a single
    // part, since code that looks at one OU per part would miss the second form. A leaf without an
    // OU has no team and is valid.
    const Case cases[] = {
        {"OneOU", "/O=Kivo Test/OU=" KIVO_TEAM "/CN=One Team", true},
        {"NoOU", "/O=Kivo Test/CN=No Team", true},
        {"TwoOUs", "/O=Kivo Test/OU=" KIVO_TEAM "/OU=OTHERTEAM9/CN=Two Teams", false},
        {"TwoOUsInOneRdn", "/O=Kivo Test/OU=OTHERTEAM9+OU=" KIVO_TEAM "/CN=Two Teams", false},
    };
    for (const auto& c : cases) {
        fs::path exe = dir.path() / c.name;
        copyExecutable("/bin/true", exe);
        // A directory of its own for each case, so that the files issued as "leaf" do not
        // overwrite those of the case before.
        fs::path keys = dir.path() / (std::string(c.name) + "-keys");
        fs::create_directories(keys);
        auto identity = issueLeaf(keys, "leaf", c.subject);
        auto signedByTool = signCode(exe, identity, {});
        // The signing library itself refuses the ambiguous leaf, so the signatures below have to
        // be built by hand.
        EXPECT_EQ(static_cast<bool>(signedByTool), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(signedByTool.error().message,
                      "the certificate names more than one team (subject OU): a leaf may have one OU at most");
            // Made anyway, with the first OU as the team: refused by every verifier.
            for (std::string team : {"OTHERTEAM9", KIVO_TEAM}) {
                detail::CodeDirectory cd;
                std::string code = readFile("/bin/true");
                // The code ends where the plain program does, and its hash is right, so nothing
                // but the certificate can be at fault.
                cd.codeLimit = code.size();
                cd.codeHash = detail::sha256(code);
                cd.signingTime = static_cast<int64_t>(::time(nullptr));  // the leaf was issued just now
                cd.identifier = "kivo-true";
                cd.team = team;
                auto signature = signatureFor(detail::encodeCodeDirectory(cd), identity);
                ASSERT_TRUE(signature);
                // Code followed by signature is the whole layout of a signed executable. Writing
                // from the plain program's bytes also replaces the signature of the previous
                // round.
                writeFile(exe, code + *signature);
                auto code2 = staticCodeFromPath(exe);
                ASSERT_TRUE(code2) << c.name;
                auto result = checkValidity(*code2, kKnownValidityFlags, nullptr);
                // Expected with either of the two OUs as the recorded team, so the order of the
                // OUs does not help.
                EXPECT_EQ(result.status, statusSignatureInvalid) << c.name;
                EXPECT_EQ(result.description, "the signature of " + std::string(c.name) +
                                                  " is invalid: the signing certificate names more than one team (subject OU)");
            }
            continue;
        }
        auto code = staticCodeFromPath(exe);
        ASSERT_TRUE(code);
        auto result = checkValidity(*code, kKnownValidityFlags, nullptr);
        EXPECT_TRUE(result.ok()) << c.name << ": " << result.description;
    }
}

TEST(DesignatedRequirement, DefaultAndStored) {
    TempDir dir;
    fs::path exe = signedTrue(dir.path());
    auto code = staticCodeFromPath(exe);
    ASSERT_TRUE(code);
    auto dr = designatedRequirement(*code);
    ASSERT_TRUE(dr);
    // Without a stored requirement one is derived from the identifier, the anchor and the team.
    EXPECT_EQ(dr->text(), "identifier \"kivo-true\" and anchor apple generic and certificate leaf[subject.OU] = \"" KIVO_TEAM "\"");

    // 64 hex digits stand for a 32-byte hash. The stored text is expected back as it was given, in
    // place of the derived one.
    sign(exe, {}, {"--requirement", "identifier \"kivo-true\" or cdhash H\"" + std::string(64, 'a') + "\""});
    auto stored = staticCodeFromPath(exe);
    ASSERT_TRUE(stored);
    auto storedDr = designatedRequirement(*stored);
    ASSERT_TRUE(storedDr);
    EXPECT_EQ(storedDr->text(), "identifier \"kivo-true\" or cdhash H\"" + std::string(64, 'a') + "\"");

    // The first of the usual arguments is the tool's path. A requirement that does not compile
    // stops the signing, so it never gets into a signature.
    auto bad = runProgram({signArguments({})[0], "sign", "--key", pkiFile("team.key").string(), "--cert",
                           pkiFile("team.pem").string(), "--requirement", "identifier (", exe.string()});
    EXPECT_EQ(bad.exitStatus, 1);
    EXPECT_NE(bad.err.find("requirement syntax error"), std::string::npos) << bad.err;
}

TEST(PeerCheck, RunningSignedProcessByItsExeDescriptor) {
    TempDir dir;
    fs::path sleeper = dir.path() / "kivo-sleep";
    copyExecutable("/bin/sleep", sleeper);
    sign(sleeper);
    fs::path unsignedSleeper = dir.path() / "plain-sleep";
    copyExecutable("/bin/sleep", unsignedSleeper);

    for (auto [program, shouldPass] : {std::pair{sleeper, true}, {unsignedSleeper, false}}) {
        pid_t pid;
        std::string path = program.string();
        // argv needs writable strings, hence path.data(). The sleep of 30 seconds is longer than
        // the checks need, so the process is still there when it is inspected.
        char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
        ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        // Wait for the exec to have happened.
        std::string procDir = "/proc/" + std::to_string(pid);
        // Polls up to 200 times with 10 ms in between, about 2 seconds, until the exe link names
        // the program.
        for (int i = 0; i < 200 && fs::read_symlink(procDir + "/exe").filename() != program.filename(); ++i) usleep(10000);
        // Holding the process directory open ties the next step to this process, even if its
        // number were used again later.
        UniqueFd proc(::open(procDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Opening the exe entry gives the file that is being executed, whatever its path leads to
        // by then.
        UniqueFd exe(::openat(proc.get(), "exe", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(exe);
        auto identity = fileIdentity(exe.get());
        ASSERT_TRUE(identity);
        EXPECT_GT(identity->size, 0);
        auto result = checkExecutableFd(exe.get(), kTeamRequirement);
        EXPECT_EQ(static_cast<bool>(result), shouldPass) << (result ? "" : result.error().message);
        // Even the signed program fails a requirement that names someone else, so a good signature
        // alone is not enough.
        auto other = checkExecutableFd(exe.get(), "identifier \"someone-else\"");
        EXPECT_FALSE(other);
        kill(pid, SIGKILL);
        // Collects the killed child, so that no zombie stays behind.
        waitpid(pid, nullptr, 0);
    }
}

std::string displayedTime(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    char buffer[32];
    // UTC, so the text does not depend on the machine's time zone. 1767225600 becomes "1767225600
    // (2026-01-01T00:00:00Z)".
    gmtime_r(&t, &tm);
    strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::to_string(seconds) + " (" + buffer + ")";
}

TEST(StoredRequirement, OneThatDoesNotCompileMakesTheSignatureMalformed) {
    TempDir dir;
    fs::path exe = signedTrue(dir.path());
    // Signs a requirement that the tool would have refused, so reading has to find the mistake.
    resignWith(exe, [](detail::CodeDirectory& cd) { cd.requirement = "identifier ("; }, testIdentity());
    EXPECT_EQ(readError(exe).status, statusMalformed);
    // The offset counts from 0: "identifier" takes 0 to 9, the space is 10, and the parenthesis
    // stands at 11.
    EXPECT_EQ(readError(exe).description, "the signature of kivo-true is malformed: its designated requirement does not "
                                          "compile: requirement syntax error at offset 11: expected a string");
    auto verify = runProgram({KIVO_CODESIGN_TOOL, "verify", exe.string()});
    EXPECT_EQ(verify.exitStatus, 1);
    EXPECT_NE(verify.out.find("(status -67002)"), std::string::npos) << verify.out;
    auto display = runProgram({KIVO_CODESIGN_TOOL, "display", exe.string()});
    EXPECT_EQ(display.exitStatus, 1);
    // The signature is refused as a whole, so not even the fields that could be read are shown.
    EXPECT_EQ(display.out, "");
}

TEST(StoredRequirement, DisplayShowsItsCanonicalFormOnOneLineAndTheSigningTime) {
    TempDir dir;
    fs::path exe = signedTrue(dir.path());
    resignWith(exe, [](detail::CodeDirectory& cd) {
        // Line breaks, double spaces, the short form "cert" and a byte that is not UTF-8, each of
        // which must come out differently in the display.
        cd.requirement = "identifier\n\"kivo-true\"\nand  cert leaf[subject.CN] = \"caf\xc3\xa9\xff\"";
        cd.signingTime = 1767225600;
    }, testIdentity());
    auto display = runProgram({KIVO_CODESIGN_TOOL, "display", exe.string()});
    ASSERT_EQ(display.exitStatus, 0) << display.err;
    auto shown = lines(display.out);
    // Five fields on five lines. A line break of the stored text that came through would raise the
    // count.
    ASSERT_EQ(shown.size(), 5u) << display.out;
    EXPECT_EQ(shown[3], "signing-time=1767225600 (2026-01-01T00:00:00Z)");
    // The canonical text spells out "certificate" and has single spaces. The accented letter is
    // valid UTF-8 and stays, while the stray byte becomes the four characters \xff.
    EXPECT_EQ(shown[4], "designated-requirement=identifier \"kivo-true\" and certificate leaf[subject.CN] = \"caf\xc3\xa9\\xff\"");
}

TEST(Tool, VerifyAndDisplay) {
    TempDir dir;
    fs::path bundle = makeSignedBundle(dir.path());
    auto ok = runProgram({KIVO_CODESIGN_TOOL, "verify", "--strict", "--nested", "--requirement", kTeamRequirement, bundle.string()});
    EXPECT_EQ(ok.exitStatus, 0) << ok.out;
    // The whole output is this one line, so a script can compare it directly.
    EXPECT_EQ(ok.out, bundle.string() + ": valid\n");

    auto display = runProgram({KIVO_CODESIGN_TOOL, "display", bundle.string()});
    ASSERT_EQ(display.exitStatus, 0);
    auto code = staticCodeFromPath(bundle);
    ASSERT_TRUE(code);
    EXPECT_EQ(display.out, "identifier=com.kivo.desktop\nteam=" KIVO_TEAM "\ncdhash=" + hexText(code->cdhash()) +
                               "\nsigning-time=" + displayedTime(code->signingTime()) + "\ndesignated-requirement=identifier \"com.kivo.desktop\" and anchor apple generic and "
                               "certificate leaf[subject.OU] = \"" KIVO_TEAM "\"\n");

    // A file added after signing changes no sealed one, so the plain check still passes and the
    // strict one refuses.
    writeFile(bundle / "Contents/Resources/added.txt", "x");
    auto lax = runProgram({KIVO_CODESIGN_TOOL, "verify", bundle.string()});
    EXPECT_EQ(lax.exitStatus, 0) << lax.out;
    auto strict = runProgram({KIVO_CODESIGN_TOOL, "verify", "--strict", bundle.string()});
    EXPECT_EQ(strict.exitStatus, 1);
    EXPECT_EQ(lines(strict.out).size(), 1u);
    EXPECT_NE(strict.out.find("a file is not sealed: Contents/Resources/added.txt"), std::string::npos) << strict.out;

    // The exit status separates a wrong call from a verdict: 2 for a bad requirement, a missing
    // path or an unknown command, 1 for code that is invalid or can't be read.
    EXPECT_EQ(runProgram({KIVO_CODESIGN_TOOL, "verify", "--requirement", "identifier (", bundle.string()}).exitStatus, 2);
    EXPECT_EQ(runProgram({KIVO_CODESIGN_TOOL, "verify"}).exitStatus, 2);
    EXPECT_EQ(runProgram({KIVO_CODESIGN_TOOL, "frobnicate", bundle.string()}).exitStatus, 2);
    auto missing = runProgram({KIVO_CODESIGN_TOOL, "verify", (dir.path() / "none").string()});
    EXPECT_EQ(missing.exitStatus, 1);
}

// ---- links resolved through the bundle's links ------------------------------------

enum class LinkVerdict { inside, outside, loop };

// Links to create and where following them must end. If there are several, one verdict stands for
// the set: a single link that leaves is enough for outside.
struct LinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // below Contents/Resources
    LinkVerdict verdict;
};

std::vector<LinkCase> linkCases() {
    // The links lie in Contents/Resources, so "../.." is the bundle itself. "up/../secret.txt"
    // looks harmless as text, but following up first leads to the bundle and the next step climbs
    // out of it. A missing name counts as a directory: "missing/../../.." ends at the bundle, and
    // one more step leaves it.
    std::vector<LinkCase> cases = {
        {"LinkThroughALinkClimbsOut", {{"up", "../.."}, {"esc", "up/../secret.txt"}}, LinkVerdict::outside},
        {"LinkThroughALinkStaysInside", {{"up", "../.."}, {"in", "up/Contents/Resources/data.txt"}}, LinkVerdict::inside},
        {"LinkToTheBundleDirectory", {{"top", "../.."}}, LinkVerdict::inside},
        {"ChainEndingAboveTheBundle", {{"a", "b"}, {"b", "c"}, {"c", "../../.."}}, LinkVerdict::outside},
        {"DirectoryLinkThenClimb", {{"d", "en.lproj"}, {"x", "d/../../../.."}}, LinkVerdict::outside},
        {"LinkIntoALinkedDirectory", {{"d", "../../Contents/Resources/en.lproj"}, {"x", "d/strings.txt"}}, LinkVerdict::inside},
        {"AbsoluteTarget", {{"passwd", "/etc/passwd"}}, LinkVerdict::outside},
        {"AbsoluteTargetThroughALink", {{"root", "/"}, {"x", "root/etc"}}, LinkVerdict::outside},
        {"ClimbByText", {{"up", "../../../x"}}, LinkVerdict::outside},
        {"MissingNameThenClimb", {{"m", "missing/../../.."}}, LinkVerdict::inside},
        {"MissingNameThenClimbOut", {{"m", "missing/../../../.."}}, LinkVerdict::outside},
        {"LoopOfTwo", {{"a", "b"}, {"b", "a"}}, LinkVerdict::loop},
        {"LinkToItself", {{"self", "self"}}, LinkVerdict::loop},
        {"LoopReachedThroughADirectory", {{"a", "./a/x"}}, LinkVerdict::loop},
    };
    // A chain of n links ending at data.txt takes n hops from its first link.
    auto chain = [](int n) {
        std::vector<std::pair<std::string, std::string>> links;
        // For n = 2 this gives c0 -> c1 and c1 -> data.txt, so the last link ends at a real file.
        for (int i = 0; i < n; ++i) links.emplace_back("c" + std::to_string(i), i + 1 < n ? "c" + std::to_string(i + 1) : "data.txt");
        return links;
    };
    // The two sides of the limit: 40 hops are followed, and the 41st is treated like a loop.
    cases.push_back({"FortyHops", chain(40), LinkVerdict::inside});
    cases.push_back({"FortyOneHops", chain(41), LinkVerdict::loop});
    return cases;
}

class LinkResolutionTest : public ::testing::TestWithParam<LinkCase> {};
// GoogleTest finds this by its name and type and prints the case's name instead of the raw bytes
// of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::pair<std::string, std::string>> inResources(const LinkCase& c) {
    std::vector<std::pair<std::string, std::string>> links;
    // Only the link's own path gets the prefix. The target stays as written, since it is resolved
    // from the directory the link is in.
    for (const auto& [path, target] : c.links) links.emplace_back("Contents/Resources/" + path, target);
    return links;
}

TEST_P(LinkResolutionTest, TheSignerSealsOnlyLinksThatResolveInside) {
    const LinkCase& c = GetParam();
    TempDir dir;
    fs::path bundle = makeTestBundle(dir.path(), {.helper = false, .plugin = false});
    // A link can be created whether or not its target exists, which the cases with missing names
    // and loops rely on.
    for (const auto& [path, target] : inResources(c)) fs::create_symlink(target, bundle / path);
    auto argv = signArguments({});
    argv.push_back(bundle.string());
    auto result = runProgram(argv);
    if (c.verdict == LinkVerdict::inside) {
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        return;
    }
    EXPECT_EQ(result.exitStatus, 1);
    std::string why = c.verdict == LinkVerdict::outside ? "it resolves outside the bundle" : "it resolves through a loop or too many links";
    EXPECT_NE(result.err.find(why), std::string::npos) << result.err;
    // The signer must decide about links before it writes the manifest, so that a refused bundle
    // is not left half signed.
    EXPECT_FALSE(fs::exists(bundle / "Contents/_CodeSignature/CodeResources"));
}

TEST_P(LinkResolutionTest, StrictValidationRefusesSealedLinksThatLeave) {
    const LinkCase& c = GetParam();
    TempDir dir;
    fs::path bundle = makeSignedBundle(dir.path(), {.helper = false, .plugin = false});
    // The links are added to a bundle that is already signed and then sealed by the helper, since
    // the signing tool would have refused them.
    addSealedLinks(bundle, inResources(c));
    auto code = staticCodeFromPath(bundle);
    ASSERT_TRUE(code) << code.error().message;
    // Without flags a sealed link passes wherever it leads; the target is judged in the check with
    // the known flags.
    EXPECT_TRUE(checkValidity(*code, 0, nullptr).ok());
    auto result = checkValidity(*code, kKnownValidityFlags, nullptr);
    if (c.verdict == LinkVerdict::inside) {
        EXPECT_TRUE(result.ok()) << result.description;
        return;
    }
    EXPECT_EQ(result.status, statusLinkOutside) << result.description;
    std::string why = c.verdict == LinkVerdict::outside ? "a symbolic link points outside the bundle: "
                                                        : "a symbolic link resolves through a loop or too many links: ";
    EXPECT_EQ(result.description.rfind(why, 0), 0u) << result.description;
}

// The names become part of the test names, so they must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, LinkResolutionTest, ::testing::ValuesIn(linkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tool, StrictNestedVerifyRefusesALinkThatLeavesThroughAnotherLink) {
    TempDir dir;
    writeFile(dir.path() / "secret.txt", "beside the bundle\n");
    fs::path bundle = makeSignedBundle(dir.path());
    addSealedLinks(bundle, {{"Contents/Resources/up", "../.."}, {"Contents/Resources/esc", "up/../secret.txt"}});
    // Makes sure that the operating system really follows the two links to the file beside the
    // bundle, so the refusal below concerns a link that works.
    ASSERT_EQ(readFile(bundle / "Contents/Resources/esc"), "beside the bundle\n");
    auto result = runProgram({KIVO_CODESIGN_TOOL, "verify", "--strict", "--nested", bundle.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, bundle.string() + ": a symbolic link points outside the bundle: Contents/Resources/esc -> "
                                            "up/../secret.txt (status -67008)\n");
}

// ---- unsigned code in code locations -------------------------------------------------

struct CodeLocationCase {
    const char* name;
    std::string path;   // an unsigned ELF file (a copy of /bin/true) in the bundle
    bool codeLocation;  // must be signed nested code
};

// The location is decided by whole directory names: Contents/HelpersData is not Contents/Helpers.
// An ELF file among the resources is permitted, while a library deep inside a plug-in still counts
// as code.
const CodeLocationCase kCodeLocationCases[] = {
    {"Helper", "Contents/Helpers/tool", true},
    {"SecondExecutableBesideTheMain", "Contents/MacOS/other-tool", true},
    {"Framework", "Contents/Frameworks/libkivo.so", true},
    {"DeepInAPlugIn", "Contents/PlugIns/Extra/lib/libextra.so", true},
    {"ServiceExecutable", "Contents/XPCServices/service", true},
    {"LaunchService", "Contents/Library/LaunchServices/kivo-tool", true},
    {"ResourceThatIsAnElfFile", "Contents/Resources/payload.bin", false},
    {"FolderNamedLikeACodeLocation", "Contents/HelpersData/tool", false},
};

class CodeLocationTest : public ::testing::TestWithParam<CodeLocationCase> {};
void PrintTo(const CodeLocationCase& c, std::ostream* os) { *os << c.name; }

TEST_P(CodeLocationTest, SigningWithoutDeepRefusesUnsignedCode) {
    const auto& c = GetParam();
    TempDir dir;
    fs::path bundle = makeTestBundle(dir.path(), {.helper = false, .plugin = false});
    copyExecutable("/bin/true", bundle / c.path);
    auto argv = signArguments({});
    argv.push_back(bundle.string());
    auto result = runProgram(argv);
    if (!c.codeLocation) {
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        return;
    }
    EXPECT_EQ(result.exitStatus, 1);
    // The message is compared in full, including the hint at the two ways out. The second of them
    // is tried on the same bundle below.
    EXPECT_EQ(result.err, "kivo-codesign: can't seal " + c.path +
                              ": it is unsigned code in a code location (sign it, or sign with --deep)\n");
    // With --deep it is signed and sealed as nested code.
    sign(bundle, {}, {"--deep"});
    auto code = staticCodeFromPath(bundle);
    ASSERT_TRUE(code);
    auto valid = checkValidity(*code, kKnownValidityFlags, nullptr);
    EXPECT_TRUE(valid.ok()) << valid.description;
}

TEST_P(CodeLocationTest, NestedValidationRefusesCodeSealedAsAResource) {
    const auto& c = GetParam();
    TempDir dir;
    fs::path bundle = makeSignedBundle(dir.path(), {.helper = false, .plugin = false});
    copyExecutable("/bin/true", bundle / c.path);
    // Records the unsigned program as an ordinary file with the right hash, which is what the
    // signer refuses to do in a code location.
    resealWith(bundle, [&](detail::Manifest& m) { m[c.path] = fileEntry(bundle, c.path); });
    auto code = staticCodeFromPath(bundle);
    ASSERT_TRUE(code);
    // The strict check is satisfied, as the file is sealed and unchanged. That it is code in the
    // wrong kind of entry is noticed by the nested check.
    EXPECT_TRUE(checkValidity(*code, kStrictValidate, nullptr).ok());
    auto nested = checkValidity(*code, kKnownValidityFlags, nullptr);
    if (!c.codeLocation) {
        EXPECT_TRUE(nested.ok()) << nested.description;
        return;
    }
    EXPECT_EQ(nested.status, statusNestedInvalid);
    EXPECT_EQ(nested.description, "unsigned code is sealed as a resource: " + c.path);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodeLocationTest, ::testing::ValuesIn(kCodeLocationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- one verdict, one line -------------------------------------------------------------

struct ShownNameCase {
    // The raw name may hold bytes that are unusual in a file name; shown is the text expected in
    // messages.
    const char* name;
    std::string raw;
    std::string shown;
};

const ShownNameCase kShownNames[] = {
    {"LineFeedAndAForgedVerdict", "x\nKivo.app: valid", "x\\nKivo.app: valid"},
    {"CarriageReturn", "a\rb", "a\\rb"},
    {"Tab", "a\tb", "a\\tb"},
    {"TerminalEscape", "\x1b[2Jx", "\\u{1b}[2Jx"},
    {"Delete", "a\x7f", "a\\u{7f}"},
    {"InvalidUtf8", "bad\xff\xc0", "bad\\xff\\xc0"},
    {"TruncatedSequence", "cut\xe2\x82", "cut\\xe2\\x82"},
    {"C1NextLine", "c1\xc2\x85", "c1\\u{85}"},
    {"LineSeparator", "ls\xe2\x80\xa8", "ls\\u{2028}"},
    {"RightToLeftOverride", "txt.\xe2\x80\xae" "exe", "txt.\\u{202e}exe"},
    {"Backslash", "back\\slash", "back\\\\slash"},
    {"PlainUtf8Kept", "caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
};

TEST(MessageText, EscapedTextShowsEveryNameOnOneLine) {
    for (const auto& c : kShownNames) EXPECT_EQ(escapedText(c.raw), c.shown) << c.name;
}

TEST(MessageText, AVerdictOnAnAddedFileIsOneLine) {
    TempDir dir;
    fs::path bundle = makeSignedBundle(dir.path(), {.helper = false, .plugin = false});
    for (const auto& c : kShownNames) {
        fs::path added = bundle / "Contents/Resources" / c.raw;
        writeFile(added, "unsealed\n");
        auto result = runProgram({KIVO_CODESIGN_TOOL, "verify", "--strict", "--nested", bundle.string()});
        // Removed before the expectations, so the next round again has a single unsealed file to
        // report.
        fs::remove(added);
        EXPECT_EQ(result.exitStatus, 1) << c.name;
        EXPECT_EQ(result.out, bundle.string() + ": a file is not sealed: Contents/Resources/" + c.shown + " (status -67007)\n")
            << c.name;
    }
    // The path the caller gave is shown the same way.
    fs::path renamed = dir.path() / "Kivo\n.app";
    // The name of the bundle's directory is not part of what is signed, so the renamed bundle
    // stays valid.
    fs::rename(bundle, renamed);
    auto result = runProgram({KIVO_CODESIGN_TOOL, "verify", "--strict", renamed.string()});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, escapedText(renamed.string()) + ": valid\n");
}

// ---- code or not: the ELF rule ------------------------------------------------------------

TEST(ElfRule, AFileWithTheMagicIsSignedOnlyWhenItIsLoadable) {
    const std::string elf = readFile("/bin/true");
    // Overwrites bytes without changing the length, so later offsets still fit. It works on a copy
    // and leaves elf as it is.
    auto edited = [&](size_t at, std::string bytes) {
        std::string copy = elf;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool loadable;
    };
    // In a 64-bit ELF header, byte 4 is the class, 16 the object type and 56 the number of program
    // headers. The header has 64 bytes, so 40 cut it short; 200 leave it whole but have room for
    // just two program headers of 56 bytes. The edits give an explicit length because they contain
    // NUL bytes.
    const Case cases[] = {
        {"Executable", elf, true},
        {"MagicThenText", std::string("\x7f" "ELF") + " is just how this resource starts\n", false},
        {"TruncatedHeader", elf.substr(0, 40), false},
        {"RelocatableObject", edited(16, std::string("\x01\x00", 2)), false},
        {"NoProgramHeaders", edited(56, std::string("\x00\x00", 2)), false},
        {"ProgramHeadersBeyondTheFile", elf.substr(0, 200), false},
        {"UnknownClass", edited(4, "\x07"), false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path file = dir.path() / "file";
        writeFile(file, c.bytes);
        auto argv = signArguments({});
        argv.push_back(file.string());
        auto single = runProgram(argv);
        // Named directly, a file that can't be loaded is refused.
        EXPECT_EQ(single.exitStatus, c.loadable ? 0 : 1) << c.name << ": " << single.err;

        fs::path bundle = makeTestBundle(dir.path(), {.helper = false, .plugin = false});
        // Written from the case's bytes again, because the file signed above now carries a
        // signature.
        writeFile(bundle / "Contents/Resources/payload", c.bytes);
        argv = signArguments({});
        // With --deep the signer also signs code it finds among the resources, so it has to decide
        // for this file whether it is code. A damaged one stops the signing instead of being
        // sealed as plain data.
        argv.push_back("--deep");
        argv.push_back(bundle.string());
        auto deep = runProgram(argv);
        EXPECT_EQ(deep.exitStatus, c.loadable ? 0 : 1) << c.name << ": " << deep.err;
        if (!c.loadable) {
            EXPECT_EQ(deep.err, "kivo-codesign: can't sign " + (bundle / "Contents/Resources/payload").string() +
                                    ": it starts with the ELF magic but is not a loadable ELF file\n") << c.name;
        }
    }
}

TEST(Tool, RefusesToSealADeviceOrFifo) {
    TempDir dir;
    fs::path bundle = makeTestBundle(dir.path(), {.helper = false, .plugin = false});
    // A FIFO has no content to hash, and reading one without a writer would block, so the signer
    // has to refuse it by its type.
    ASSERT_EQ(mkfifo((bundle / "Contents/Resources/fifo").c_str(), 0600), 0);
    auto argv = signArguments({});
    argv.push_back(bundle.string());
    auto result = runProgram(argv);
    EXPECT_EQ(result.exitStatus, 1);
    // The path must be in the message, so that the user can find the entry to remove.
    EXPECT_NE(result.err.find("Contents/Resources/fifo"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kivo::test
