// Signature production against real NSS key stores: the soft token of a user
// database and a SoftHSM2 token, results checked with the openssl tool.
#include <gtest/gtest.h>
#include <pk11pub.h>
#include <secerr.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "pdf-signer/identities.h"
#include "pdf-signer/signing.h"
#include "platform/nss/cms.h"
#include "platform/nss/nss_session.h"
#include "platform/nss/status.h"
#include "tests/session/session_support.h"
#include "tests/support/signer_pki.h"
#include "tests/support/test_support.h"
#include "tests/support/token_reader.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using signer::Identity;

// ---- isSignedAttributes ----

struct AttributesCase {
    const char* name;
    // An explicit length is given wherever these bytes hold zeros, as in the padded case, because
    // a plain literal would end at the first zero byte.
    std::string bytes;
    bool accepted;
};

TEST(IsSignedAttributes, FollowsTheTable) {
    const std::string valid = signedAttributes(std::string(32, 'd'));
    // Brings the total to exactly 65,536 bytes, the largest size accepted. The zeros lie after the
    // SET, and the table expects that tail to be tolerated.
    std::string padded = valid + std::string(65536 - valid.size(), '\0');
    std::string sha384 = valid;
    // Turns the digest's SET header from 34 bytes holding a 32-byte OCTET STRING (0x22, 0x20) into
    // 50 holding 48 (0x32, 0x30). The digest bytes stay as they are, so the case turns on the
    // header alone. If the pattern were absent, replace() would throw and fail the test.
    sha384.replace(sha384.find(std::string("\x31\x22\x04\x20", 4)), 4, std::string("\x31\x32\x04\x30", 4));
    std::string otherType = valid;
    // 07 01 are the last two bytes of the id-data object identifier. Changing the second one gives
    // another valid content type of the same length, so no length byte has to change.
    otherType[otherType.find(std::string("\x07\x01", 2)) + 1] = 0x02;  // id-signedData
    std::string contextTag = valid;
    // CMS stores signed attributes under the context tag A0 but computes the signature over the
    // same bytes with the SET tag 31. Input for signing must therefore start with 31, and the
    // stored form is refused.
    contextTag[0] = static_cast<char>(0xA0);

    // Each rejected row departs from the accepted value in one respect, so a failure points at one
    // check. The last row drops the first two bytes, which shows that finding the expected
    // constants somewhere in the input isn't enough.
    const std::vector<AttributesCase> cases = {
        {"empty", "", false},
        {"one SET byte", "\x31", false},
        {"signed attributes", valid, true},
        {"65,536 bytes", padded, true},
        {"65,537 bytes", padded + std::string(1, '\0'), false},
        {"SHA-384 digest", sha384, false},
        {"other content type", otherType, false},
        {"tag A0", contextTag, false},
        {"constants only, no SET tag", valid.substr(2), false},
    };
    for (const auto& c : cases) EXPECT_EQ(signer::isSignedAttributes(c.bytes), c.accepted) << c.name;
}

// ---- BER to DER ----

TEST(BerToDer, MakesLengthsDefiniteAndJoinsOctetStrings) {
    struct Case {
        const char* name;
        std::string ber;
        // No value means berToDer has to refuse the input.
        std::optional<std::string> der;
    };
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes inside these literals. In the nested row, 05 00 is a NULL
    // and the two 00 00 pairs close the inner and outer values: the inner one becomes a0 02 05 00,
    // four bytes, so the outer one starts 30 04. In the constructed row, chunks of one and two
    // bytes join into one primitive string of length 3.
    const std::vector<Case> cases = {
        {"already DER", "\x30\x03\x02\x01\x05"s, "\x30\x03\x02\x01\x05"s},
        {"indefinite sequence", "\x30\x80\x02\x01\x05\x00\x00"s, "\x30\x03\x02\x01\x05"s},
        {"nested indefinite", "\x30\x80\xa0\x80\x05\x00\x00\x00\x00\x00"s, "\x30\x04\xa0\x02\x05\x00"s},
        {"long-form length made short", "\x04\x81\x02\xaa\xbb"s, "\x04\x02\xaa\xbb"s},
        {"constructed octet string", "\x24\x80\x04\x01\xaa\x04\x02\xbb\xcc\x00\x00"s, "\x04\x03\xaa\xbb\xcc"s},
        {"trailing bytes", "\x05\x00\x00"s, std::nullopt},
        {"truncated content", "\x04\x05\xaa"s, std::nullopt},
        {"missing end of contents", "\x30\x80\x02\x01\x05"s, std::nullopt},
        {"indefinite primitive", "\x04\x80\x00\x00"s, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nss::berToDer(c.ber), c.der) << c.name;

    // A long content needs a long-form length.
    const std::string content(300, 'x');
    // 300 is 0x012c, above the 127 that a single length byte can hold, so the result needs 82 01
    // 2c. The input wraps one such chunk in an indefinite constructed string, and the wrapper has
    // to vanish.
    const auto der = nss::berToDer("\x24\x80\x04\x82\x01\x2c"s + content + "\x00\x00"s);
    ASSERT_TRUE(der);
    EXPECT_EQ(*der, "\x04\x82\x01\x2c"s + content);
}

// ---- status numbers ----

TEST(StatusMessages, OwnNumbersHaveTextsAndNssCodesPassThrough) {
    // The signing calls return 0 for success, so a failure for which NSS left no error code must
    // still become a nonzero status.
    EXPECT_EQ(nss::statusFromError(0), nss::kStatusInternalComponent);
    EXPECT_EQ(nss::statusFromError(SEC_ERROR_INVALID_ARGS), nss::kStatusParam);
    EXPECT_EQ(nss::statusFromError(SEC_ERROR_BAD_PASSWORD), nss::kStatusAuthFailed);
    // A code without a number of its own keeps its NSS value, unlike the two above.
    EXPECT_EQ(nss::statusFromError(SEC_ERROR_BAD_SIGNATURE), SEC_ERROR_BAD_SIGNATURE);
    for (nss::Status status : {nss::kStatusIO, nss::kStatusParam, nss::kStatusInternalComponent,
                               nss::kStatusNoPublicKey, nss::kStatusAuthFailed})
        EXPECT_TRUE(nss::statusMessage(status)) << status;
    EXPECT_EQ(nss::statusMessage(-50), "One or more parameters passed to a function were not valid.");
    // Numbers without a text give no value, not a general sentence, so a caller can tell that
    // there is nothing to show.
    EXPECT_FALSE(nss::statusMessage(-1));
    EXPECT_FALSE(nss::statusMessage(12345));
}

// ---- signatures ----

class Signatures : public ::testing::Test {
protected:
    // Certificates and keys go into both stores before the session opens and lists identities,
    // since the tests look their signers up in that one list. A fatal failure here makes
    // GoogleTest skip the test body but still run TearDown.
    void SetUp() override {
        pki.issueStandardChain();
        // The trust flags make the root a trusted CA for TLS, email and object signing. The
        // intermediate is imported without flags and has to chain up to it.
        pki.importCertificate("root", "C,C,C");
        pki.importCertificate("intermediate");
        pki.importIdentity("leaf-ec");
        pki.importIdentity("leaf-rsa");
        const std::string usage = "critical,digitalSignature,nonRepudiation";
        pki.issue("token-ec", {.subject = "/O=Kivo Test/CN=Kivo Token EC", .issuer = "intermediate",
                               .keyUsage = usage, .extendedKeyUsage = "emailProtection"});
        pki.issue("token-rsa", {.subject = "/O=Kivo Test/CN=Kivo Token RSA", .key = KeyKind::rsa,
                                .issuer = "intermediate", .keyUsage = usage, .extendedKeyUsage = "emailProtection"});
        pki.importIdentityToToken("token-ec");
        pki.importIdentityToToken("token-rsa");
        pki.activate();

        auto opened = nss::Session::open();
        ASSERT_TRUE(opened) << opened.error().message;
        keyStore = std::move(opened.value());
        // Answers from the front of pins and records whether the session called this a retry. An
        // empty list returns no PIN, which stands for the user cancelling.
        keyStore->setPinPrompt([this](const std::string&, bool retry) -> std::optional<std::string> {
            prompts.push_back(retry);
            if (pins.empty()) return std::nullopt;
            std::string pin = pins.front();
            pins.erase(pins.begin());
            return pin;
        });
        {
            // The scope covers the listing alone and ends before a test signs.
            nss::ListingScope listing;
            identities = signer::signingIdentities();
        }
        work = pki.directory() / "work";
        fs::create_directories(work);
    }

    // Cached keys and identities refer to NSS objects such as slots, so they are released while
    // the session still exists. This also works after a failed SetUp, when keyStore is null.
    void TearDown() override {
        keys.clear();
        identities.clear();
        keyStore.reset();
    }

    // Matches on the certificate's DER bytes, so nicknames and list order don't matter. The
    // reference points into identities and holds until TearDown clears it. A missing identity
    // throws, which GoogleTest reports as a failure.
    const Identity& identity(const std::string& name) {
        for (const auto& i : identities)
            if (signer::certificateData(i) == pki[name].derBytes) return i;
        throw std::runtime_error("no identity for " + name);
    }

    // A key cache for one identity.
    signer::SigningKey& fresh() { return keys.emplace_back(); }

    std::string path(const std::string& file) const { return (work / file).string(); }

    // Declared first so that it is destroyed last: the session and what it handed out go before
    // the stores they came from.
    SignerPki pki;
    std::unique_ptr<nss::Session> keyStore;
    std::vector<Identity> identities;
    // A list, because fresh() hands out references that must survive later additions. A vector
    // could move its elements when it grows.
    std::list<signer::SigningKey> keys;
    // One PIN by default, so an unexpected second request gets a cancel and shows up as a failed
    // signature.
    std::vector<std::string> pins{SignerPki::tokenPin};
    std::vector<bool> prompts;
    fs::path work;
};

// The two token keys share one login: token-ec causes the prompt and token-rsa signs without
// another.
TEST_F(Signatures, SignContentVerifiesForEveryKey) {
    writeFile(work / "active.data", "the drawing's bytes\n");
    for (const char* name : {"leaf-ec", "leaf-rsa", "token-ec", "token-rsa"}) {
        SCOPED_TRACE(name);
        // Without this, the signature left by the previous key could be mistaken for a new one.
        fs::remove(work / "active.cms");
        ASSERT_EQ(signer::signContent(*keyStore, identity(name), path("active.data"), path("active.cms")), 0);
        expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki[name].certificate);
    }
    // The PIN was asked once, for the token.
    EXPECT_EQ(prompts, std::vector<bool>{false});
}

// Empty content is a valid thing to sign here, whereas signAttributes answers empty data with
// kStatusParam.
TEST_F(Signatures, SignContentOfAnEmptyFile) {
    writeFile(work / "active.data", "");
    ASSERT_EQ(signer::signContent(*keyStore, identity("leaf-ec"), path("active.data"), path("active.cms")), 0);
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["leaf-ec"].certificate);
}

TEST_F(Signatures, SignAttributesVerifiesInBothForms) {
    // token-ec: SoftHSM lacks CKM_ECDSA_SHA256, so its digest form is used.
    for (const char* name : {"leaf-ec", "leaf-rsa", "token-ec", "token-rsa"}) {
        SCOPED_TRACE(name);
        // One cache per identity, used for both digests below; a cache shared between names would
        // mix different keys.
        signer::SigningKey& key = fresh();
        // Two requests: the second signs with the key kept from the first.
        for (char digestByte : {'\x5a', '\x7e'}) {
            // The digest byte differs between the rounds, so the first round's signature can't
            // verify against the second round's data.
            writeFile(work / "active.data", signedAttributes(std::string(32, digestByte)));
            fs::remove(work / "active.sig");
            ASSERT_EQ(signer::signAttributes(*keyStore, identity(name), key, path("active.data"), path("active.sig")),
                      0);
            EXPECT_TRUE(verifyBareSignature(pki[name].certificate, work / "active.data", work / "active.sig"));
            const std::string signature = readFile(work / "active.sig");
            if (std::string(name).ends_with("rsa")) {
                // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
                EXPECT_EQ(signature.size(), 256u);
            } else {
                // PKCS#11 returns ECDSA signatures as r and s side by side. The SEQUENCE tag shows
                // that they were wrapped in DER, whose length varies, so no fixed size is
                // expected.
                EXPECT_EQ(static_cast<unsigned char>(signature[0]), 0x30);  // X9.62 DER
            }
        }
    }
}

TEST_F(Signatures, FailuresGiveTheirStatusAndWriteNothing) {
    const Identity& signerIdentity = identity("leaf-ec");
    // Stands for a result from an earlier request; a failed one must leave it as it was.
    writeFile(work / "active.sig", "earlier");
    struct Case {
        const char* name;
        std::optional<std::string> data;  // nothing: no data file
        nss::Status expected;
    };
    const std::vector<Case> cases = {
        {"missing data file", std::nullopt, nss::kStatusIO},
        {"empty data", "", nss::kStatusParam},
        {"one SET byte", "\x31", nss::kStatusParam},
        {"not signed attributes", "%PDF-1.7\n", nss::kStatusParam},
    };
    for (const auto& c : cases) {
        // Removed before each case so that the row without data really finds no file.
        fs::remove(work / "active.data");
        if (c.data) writeFile(work / "active.data", *c.data);
        // A fresh cache per case keeps the outcome independent of the cases before it.
        EXPECT_EQ(signer::signAttributes(*keyStore, signerIdentity, fresh(), path("active.data"), path("active.sig")),
                  c.expected)
            << c.name;
        EXPECT_EQ(readFile(work / "active.sig"), "earlier") << c.name;
    }
    fs::remove(work / "active.data");
    EXPECT_EQ(signer::signContent(*keyStore, signerIdentity, path("active.data"), path("active.cms")),
              nss::kStatusIO);

    // A result that can't be written: -36, the data file untouched, no stray file.
    writeFile(work / "active.data", signedAttributes(std::string(32, 'a')));
    // The parent directory doesn't exist, so the input is good and the failure comes from writing
    // the output.
    const std::string missingDir = (work / "missing" / "active.sig").string();
    EXPECT_EQ(signer::signAttributes(*keyStore, signerIdentity, fresh(), path("active.data"), missingDir),
              nss::kStatusIO);
    EXPECT_EQ(signer::signContent(*keyStore, signerIdentity, path("active.data"), missingDir), nss::kStatusIO);
    EXPECT_EQ(readFile(work / "active.data"), signedAttributes(std::string(32, 'a')));
    // A temporary file left behind would appear here as an extra name. Directory order is
    // unspecified, hence the sort before comparing.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"active.data", "active.sig"}));
}

TEST_F(Signatures, SpecialDataFilesFailWithoutBlocking) {
    // A FIFO nobody writes to would block an ordinary open for good.
    ASSERT_EQ(mkfifo((work / "active.data").c_str(), 0600), 0);
    EXPECT_EQ(signer::signContent(*keyStore, identity("leaf-ec"), path("active.data"), path("active.cms")),
              nss::kStatusIO);
    EXPECT_EQ(signer::signAttributes(*keyStore, identity("leaf-ec"), fresh(), path("active.data"), path("active.sig")),
              nss::kStatusIO);
    fs::remove(work / "active.data");
    // One is a device that yields zeros without end, the other leads to a directory. Both are
    // reached through a link, so the check has to judge the target and not the name.
    for (const char* special : {"/dev/zero", "/proc/self"}) {
        fs::create_symlink(special, work / "active.data");
        EXPECT_EQ(signer::signContent(*keyStore, identity("leaf-ec"), path("active.data"), path("active.cms")),
                  nss::kStatusIO)
            << special;
        // Removes the link and not its target; create_symlink would throw in the next round if the
        // name were still taken.
        fs::remove(work / "active.data");
    }
    EXPECT_FALSE(fs::exists(work / "active.cms"));
    EXPECT_FALSE(fs::exists(work / "active.sig"));
}

TEST_F(Signatures, SignContentReadsFilesThatReportNoSize) {
    // /proc files report size 0 and have content.
    fs::create_symlink("/proc/version", work / "active.data");
    // Checks the premise: if the kernel reported a real size, the test would no longer cover a
    // reader that trusts the size.
    ASSERT_EQ(fs::file_size("/proc/version"), 0u);
    ASSERT_EQ(signer::signContent(*keyStore, identity("leaf-ec"), path("active.data"), path("active.cms")), 0);
    // The verification gets a regular copy of the content, so it doesn't depend on how the
    // checking tool handles files of size 0.
    writeFile(work / "content", readFile("/proc/version"));
    // With an empty copy, a signature over nothing would pass the check below.
    ASSERT_FALSE(readFile(work / "content").empty());
    expectDetachedSignature(pki, work / "active.cms", work / "content", pki["leaf-ec"].certificate);
}

TEST_F(Signatures, SignContentOfAFileOverOneGibibyte) {
    // Sparse: it reads as zeros without taking memory.
    writeFile(work / "active.data", "");
    // 1,073,741,824 + 4,097 bytes. The extra 4,097 leave a single byte after the last full
    // 4,096-byte block, so a dropped tail would spoil the signature.
    fs::resize_file(work / "active.data", (std::uintmax_t{1} << 30) + 4097);
    ASSERT_EQ(signer::signContent(*keyStore, identity("leaf-ec"), path("active.data"), path("active.cms")), 0);
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["leaf-ec"].certificate);
}

TEST_F(Signatures, SignContentOfAFileCutShortWhileReadFails) {
    // The file is open and about to be read when the token's PIN is asked;
    // the test cuts it short then, as a host or a second session could.
    const std::string content(8 << 20, 'c');
    writeFile(work / "active.data", content);
    // Replaces the fixture's prompt. The cut depends on signContent opening the file before it
    // logs in to the token; if that order changed, this test would no longer exercise a file that
    // shrinks after opening.
    keyStore->setPinPrompt([this](const std::string&, bool) -> std::optional<std::string> {
        prompts.push_back(false);
        fs::resize_file(work / "active.data", 4096);
        return std::string(SignerPki::tokenPin);
    });
    EXPECT_EQ(signer::signContent(*keyStore, identity("token-rsa"), path("active.data"), path("active.cms")),
              nss::kStatusIO);
    // Proves that the prompt ran, and with it the cut from 8 MiB to 4,096 bytes.
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_FALSE(fs::exists(work / "active.cms"));

    // Left alone, the same file is signed.
    writeFile(work / "active.data", content);
    // The token is still logged in from the first call. Another prompt would cut the file again
    // and make this call fail too.
    ASSERT_EQ(signer::signContent(*keyStore, identity("token-rsa"), path("active.data"), path("active.cms")), 0);
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["token-rsa"].certificate);
}

TEST_F(Signatures, CancelledPinIsUserCanceledAndAskedOnce) {
    // With no PIN to give, the first prompt is answered as a cancel.
    pins.clear();
    writeFile(work / "active.data", signedAttributes(std::string(32, 'a')));
    EXPECT_EQ(signer::signAttributes(*keyStore, identity("token-ec"), fresh(), path("active.data"), path("active.sig")),
              nss::kStatusUserCanceled);
    // A different key on the same token, and the other kind of signature. The single recorded
    // prompt shows that the cancel holds for the token across requests, not just for one key.
    EXPECT_EQ(signer::signContent(*keyStore, identity("token-rsa"), path("active.data"), path("active.cms")),
              nss::kStatusUserCanceled);
    EXPECT_EQ(prompts, std::vector<bool>{false});
    EXPECT_FALSE(fs::exists(work / "active.sig"));
    EXPECT_FALSE(fs::exists(work / "active.cms"));
}

TEST_F(Signatures, WrongPinAsksAgain) {
    // The first prompt takes "0000" and records false; the token refuses it, so the second records
    // true and takes the right PIN.
    pins = {"0000", SignerPki::tokenPin};
    writeFile(work / "active.data", signedAttributes(std::string(32, 'a')));
    EXPECT_EQ(
        signer::signAttributes(*keyStore, identity("token-ec"), fresh(), path("active.data"), path("active.sig")), 0);
    EXPECT_EQ(prompts, (std::vector<bool>{false, true}));
    EXPECT_TRUE(verifyBareSignature(pki["token-ec"].certificate, work / "active.data", work / "active.sig"));
}

// ---- the token an identity names ----

// One certificate with its key both in the soft token and on a SoftHSM2 token
// behind a card reader: two identities.
class OneCertificateOnTwoTokens : public ::testing::Test {
protected:
    void SetUp() override {
        pki.issueStandardChain();
        pki.importCertificate("root", "C,C,C");
        pki.importCertificate("intermediate");
        pki.importIdentity("leaf-ec");
        pki.importIdentityToToken("leaf-ec");
        // Built after the key has been imported to the token and before the session opens.
        reader = std::make_unique<TokenReader>(pki);
        pki.activate();
        reader->activate();
        auto opened = nss::Session::open();
        ASSERT_TRUE(opened) << opened.error().message;
        keyStore = std::move(opened.value());
        // Records the token's name instead of the retry flag, since these tests care about which
        // token asks.
        keyStore->setPinPrompt([this](const std::string& token, bool) -> std::optional<std::string> {
            prompts.push_back(token);
            return std::string(SignerPki::tokenPin);
        });
        {
            nss::ListingScope listing;
            identities = signer::signingIdentities();
        }
        // The same certificate on two tokens must stay two entries; a listing that merged them
        // would leave one token out of reach.
        ASSERT_EQ(identities.size(), 2u);
        work = pki.directory() / "work";
        fs::create_directories(work);
    }

    // The tests here keep their SigningKey objects as locals, which are gone before this runs.
    void TearDown() override {
        identities.clear();
        keyStore.reset();
    }

    // Both identities carry the same certificate, so the token's name is what tells them apart.
    const Identity& onToken(const std::string& token) const {
        for (const auto& i : identities)
            if (PK11_GetTokenName(i.slot.get()) == token) return i;
        throw std::runtime_error("no identity on " + token);
    }

    std::string path(const std::string& file) const { return (work / file).string(); }

    // Signs content first and attributes second, so a token that needs a PIN asks during
    // signContent and is already logged in for signAttributes. A failed ASSERT leaves this helper
    // but not the calling test, whose own checks still run.
    void expectBothKindsSign(const Identity& identity, signer::SigningKey& key) {
        writeFile(work / "active.data", "the drawing's bytes\n");
        ASSERT_EQ(signer::signContent(*keyStore, identity, path("active.data"), path("active.cms")), 0);
        expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["leaf-ec"].certificate);
        writeFile(work / "active.data", signedAttributes(std::string(32, '\x3c')));
        ASSERT_EQ(signer::signAttributes(*keyStore, identity, key, path("active.data"), path("active.sig")), 0);
        EXPECT_TRUE(verifyBareSignature(pki["leaf-ec"].certificate, work / "active.data", work / "active.sig"));
    }

    SignerPki pki;
    std::unique_ptr<TokenReader> reader;
    std::unique_ptr<nss::Session> keyStore;
    std::vector<Identity> identities;
    std::vector<std::string> prompts;
    fs::path work;
};

TEST_F(OneCertificateOnTwoTokens, EachIdentitySignsWithItsOwnTokenAndKey) {
    // The soft token's identity: no PIN, and the card signs nothing.
    signer::SigningKey softKey;
    expectBothKindsSign(onToken("NSS Certificate DB"), softKey);
    EXPECT_TRUE(prompts.empty());
    // The signature verifies with either copy of the key, so the card's own count is what shows
    // which one was used.
    EXPECT_EQ(reader->signatures(), 0);

    // The card's identity: its PIN is asked once, and the card signs both.
    signer::SigningKey cardKey;
    expectBothKindsSign(onToken(SignerPki::tokenLabel), cardKey);
    EXPECT_EQ(prompts, std::vector<std::string>{SignerPki::tokenLabel});
    // One signature for the content and one for the attributes.
    EXPECT_EQ(reader->signatures(), 2);
}

TEST_F(OneCertificateOnTwoTokens, KeyIsFoundAgainAfterTheCardComesBack) {
    // This identity and the key cache below are kept through the card's removal and return;
    // nothing is listed again.
    const Identity& card = onToken(SignerPki::tokenLabel);
    signer::SigningKey key;
    writeFile(work / "active.data", signedAttributes(std::string(32, '\x11')));
    ASSERT_EQ(signer::signAttributes(*keyStore, card, key, path("active.data"), path("active.sig")), 0);

    // While the card is out, both kinds say so and write nothing.
    reader->takeOut();
    // The signature made above has to go, or the check that nothing was written would find it.
    fs::remove(work / "active.sig");
    EXPECT_EQ(signer::signAttributes(*keyStore, card, key, path("active.data"), path("active.sig")),
              nss::kStatusNotAvailable);
    EXPECT_EQ(signer::signContent(*keyStore, card, path("active.data"), path("active.cms")),
              nss::kStatusNotAvailable);
    EXPECT_FALSE(fs::exists(work / "active.sig"));
    EXPECT_FALSE(fs::exists(work / "active.cms"));

    // Put back, it logs in afresh and the same session's requests work again.
    reader->putBack();
    // New data, so a signature from before the removal can't pass for this one.
    writeFile(work / "active.data", signedAttributes(std::string(32, '\x22')));
    ASSERT_EQ(signer::signAttributes(*keyStore, card, key, path("active.data"), path("active.sig")), 0);
    EXPECT_TRUE(verifyBareSignature(pki["leaf-ec"].certificate, work / "active.data", work / "active.sig"));
    ASSERT_EQ(signer::signContent(*keyStore, card, path("active.data"), path("active.cms")), 0);
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["leaf-ec"].certificate);
    // One login before the removal and one after the return. The two failed requests asked for no
    // PIN.
    EXPECT_EQ(prompts, (std::vector<std::string>{SignerPki::tokenLabel, SignerPki::tokenLabel}));
    // One signature before the removal and two after it; the failed requests add nothing.
    EXPECT_EQ(reader->signatures(), 3);
}

TEST_F(OneCertificateOnTwoTokens, CardTakenOutWhileContentIsHashedSignsNothing) {
    const Identity& card = onToken(SignerPki::tokenLabel);
    // 3 GiB of zeros, sparse: hashing outlasts NSS's one-second presence cache.
    writeFile(work / "active.data", "");
    fs::resize_file(work / "active.data", std::uintmax_t{3} << 30);
    // The links under /proc/self/fd show resolved paths, so the path to compare with must be
    // resolved as well.
    const fs::path data = fs::canonical(work / "active.data");
    // Take the card out once the content is being read.
    auto takenOut = std::async(std::launch::async, [&] {
        // Bounds the watch, so takenOut.get() returns even if the file is never seen being read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            // Descriptors open and close while this runs. The error_code overloads turn that into
            // a skipped entry or a new round instead of an exception.
            for (fs::directory_iterator fds("/proc/self/fd", error), end; !error && fds != end; fds.increment(error)) {
                std::error_code linkError;
                if (fs::read_symlink(fds->path(), linkError) != data) continue;
                try {
                    const std::string info = readFile(fs::path("/proc/self/fdinfo") / fds->path().filename());
                    // The pos line in fdinfo holds the descriptor's offset, and a value above 0
                    // means reading has begun. From "pos:\t65536" the sum skips four characters,
                    // and stoull skips the tab and yields 65536. Reading through a mapping or
                    // pread would leave the offset at 0, and the watch would run out.
                    if (std::stoull(info.substr(info.find("pos:") + 4)) > 0) {
                        fs::remove(reader->environment().at("KIVO_TOKEN_PRESENCE"));
                        return true;
                    }
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    });
    const nss::Status status = signer::signContent(*keyStore, card, path("active.data"), path("active.cms"));
    // Waits for the watcher and requires that it removed the card. Otherwise the checks below
    // would say nothing about a removal during hashing.
    ASSERT_TRUE(takenOut.get());
    // Neither the card nor the soft token's copy of the key signed for it.
    EXPECT_EQ(status, nss::kStatusNotAvailable);
    EXPECT_FALSE(fs::exists(work / "active.cms"));
    // The count separates a signature that was made and thrown away from one that was never made.
    EXPECT_EQ(reader->signatures(), 0);
}

}  // namespace
}  // namespace kivo::test
