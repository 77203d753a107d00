// The host side of signed PDFs without a signing session: DER pieces, signed
// attributes, the incremental update, and documents signed with key files that
// pdfsig and openssl must accept, and reject once changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/pdf/pdf_support.h"
#include "tools/pdf-harness/cms.h"
#include "tools/pdf-harness/der.h"
#include "tools/pdf-harness/pdf.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace kivo::pdfharness;

// The casts matter where char is signed: a byte such as 0xc8 would otherwise shift to a negative
// index. With them it gives "c8".
std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0x0F];
    }
    return out;
}

// Takes two digits at a time, so "3001ff" becomes three bytes. A lone last digit is dropped, and
// std::stoi throws when a pair does not start with a hex digit.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The expected bytes follow from DER's rules. Integer 128 needs a leading zero byte because 80
// alone would mean -128. A length of 200 is above 127, so it takes the long form, 81 c8. The
// members of a SET OF are ordered by their encodings, so 3001ff comes out ahead of 3101ff although
// it was passed second.
TEST(Der, EncodesTheElementsSignaturesNeed) {
    static const struct {
        const char* name;
        std::string encoded;
        const char* expected;
    } cases[] = {
        {"content type oid", der::oid("1.2.840.113549.1.9.3"), "06092a864886f70d010903"},
        {"sha256 oid", der::oid("2.16.840.1.101.3.4.2.1"), "0609608648016503040201"},
        {"signing certificate v2 oid", der::oid("1.2.840.113549.1.9.16.2.47"), "060b2a864886f70d010910022f"},
        {"integer 0", der::smallInteger(0), "020100"},
        {"integer 1", der::smallInteger(1), "020101"},
        {"integer 128 keeps its sign", der::smallInteger(128), "02020080"},
        {"algorithm with null", der::algorithm("1.2.840.113549.1.1.1", true), "300d06092a864886f70d0101010500"},
        {"long length", der::tlv(0x04, std::string(200, 'a')).substr(0, 3), "0481c8"},
        {"set sorted", der::setOf({unhex("3101ff"), unhex("3001ff")}), "31063001ff3101ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.expected) << c.name;
    // A number in an oid has no leading zero, and the first one is at most 2.
    EXPECT_THROW(der::oid("1.2.04"), std::invalid_argument);
    EXPECT_THROW(der::oid("3.1"), std::invalid_argument);
}

// The length counted is that of the whole element, header included, and bytes after it are
// ignored: 30 02 00 01 is a two-byte header and two bytes of content, so 4, whatever follows.
// Encodings that BER would accept but DER forbids, such as an indefinite length or more length
// bytes than needed, must give no length at all.
TEST(Der, ReadsTheLengthOfOneDefiniteElementOnly) {
    static const struct {
        const char* name;
        const char* bytes;
        std::optional<std::size_t> length;
    } cases[] = {
        {"short form with padding after", "300200010000", 4},
        {"long form", "3081800000", std::nullopt},  // content shorter than its length
        {"indefinite length", "30800000", std::nullopt},
        {"non-minimal long form", "30810100", std::nullopt},
        {"leading zero length byte", "3082000100", std::nullopt},
        {"just a tag", "30", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(der::elementLength(unhex(c.bytes)), c.length) << c.name;
    // 300 is 0x012c, so the length is written as 82 01 2c. One tag byte, three length bytes and
    // 300 of content make 304, and the ten zero bytes behind them must not be counted.
    const std::string longForm = der::tlv(0x30, std::string(300, '\0')) + std::string(10, '\0');
    EXPECT_EQ(der::elementLength(longForm), std::optional<std::size_t>(304));
}

// Gives each test its own certificates, an empty work directory and a pdfsig database that trusts
// the root. The work directory and the database lie side by side under the PKI's directory, so a
// test can count the files in work_ without meeting the database's.
class PdfHarness : public ::testing::Test {
protected:
    void SetUp() override {
        // The certificates have to exist first: the trust database imports the root, and the chain
        // files are built from the leaves and the intermediate.
        pki_.issueStandardChain();
        work_ = pki_.directory() / "pdf";
        fs::create_directories(work_);
        trust_ = makeTrustDatabase(pki_, pki_.directory() / "pdfsig-db");
        for (const char* leaf : {"leaf-ec", "leaf-rsa"}) {
            // The signer's own certificate comes first, then its issuer. The root is left out,
            // since the verifiers take it from their own trust settings.
            writeFile(chainFile(leaf), readFile(pki_[leaf].certificate) + readFile(pki_["intermediate"].certificate));
        }
    }

    fs::path chainFile(const std::string& leaf) const { return pki_.directory() / (leaf + "-chain.pem"); }

    fs::path makePdf(const std::string& name) {
        const fs::path path = work_ / name;
        const ProcessResult r = runHarness({"make", path, "Quarterly drawing", "for signing"});
        // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
        // here and the path is returned all the same.
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return path;
    }

    // Signs with the leaf's key file and no session. The mode is passed through as the option
    // itself, "--sign" or "--signattrs", and the caller judges the exit status.
    ProcessResult signDirect(const std::string& leaf, const std::string& mode, const fs::path& in, const fs::path& out) {
        return runHarness({"direct", signerProgram(), "--key", pki_[leaf].key, "--chain", chainFile(leaf), mode, in, out});
    }

    SignerPki pki_;
    fs::path work_;
    fs::path trust_;
};

TEST_F(PdfHarness, SignedAttributesHoldWhatTheSessionRequiresAndNoSigningTime) {
    const std::string digest(32, '\x5a');
    auto attrs = signedAttributes(digest, pki_["leaf-ec"].derBytes);
    ASSERT_TRUE(attrs) << attrs.error().message;
    // 0x31 is the tag of a SET. The next check, that the element's length equals the whole
    // string's, shows that nothing trails it.
    EXPECT_EQ(static_cast<unsigned char>((*attrs)[0]), 0x31);
    EXPECT_EQ(der::elementLength(*attrs), std::optional<std::size_t>(attrs->size()));
    // Each attribute is a SEQUENCE of an oid and a SET of values. The first is content type with
    // the value id-data. The second is message digest: its last two bytes, 04 20, announce an
    // octet string of 32 bytes, which is the digest appended to them.
    const std::string contentType = unhex("301806092a864886f70d010903310b06092a864886f70d010701");
    const std::string messageDigest = unhex("302f06092a864886f70d01090431220420") + digest;
    EXPECT_NE(attrs->find(contentType), std::string::npos);
    EXPECT_NE(attrs->find(messageDigest), std::string::npos);
    EXPECT_NE(attrs->find(der::oid("1.2.840.113549.1.9.16.2.47")), std::string::npos);
    // The signing certificate attribute identifies the certificate by its SHA-256 hash, so the
    // hash of the whole DER must appear in it.
    EXPECT_NE(attrs->find(sha256(pki_["leaf-ec"].derBytes)), std::string::npos);
    EXPECT_EQ(attrs->find(der::oid("1.2.840.113549.1.9.5")), std::string::npos) << "signing time";

    // A digest of 48 bytes is not a SHA-256 one, and a certificate must be exactly one DER element
    // with nothing behind it. Both are refused by an empty result, not an exception.
    EXPECT_FALSE(signedAttributes(std::string(48, 'a'), pki_["leaf-ec"].derBytes));
    EXPECT_FALSE(signedAttributes(digest, pki_["leaf-ec"].derBytes + "x"));
}

// Follows one signature from the prepared update to the file read back. The later steps reuse the
// same prepared bytes, so the offsets checked first are those the signature is embedded at.
TEST_F(PdfHarness, TheUpdateLeavesOnlyTheSignatureHoleUnsigned) {
    const std::string original = readFile(makePdf("plain.pdf"));
    auto prepared = prepareSignature(original, {});
    ASSERT_TRUE(prepared) << prepared.error().message;
    const std::string& bytes = prepared->bytes;
    EXPECT_EQ(bytes.substr(0, original.size()), original) << "an incremental update keeps the original bytes";
    EXPECT_EQ(bytes[prepared->contentsStart], '<');
    EXPECT_EQ(bytes[prepared->contentsEnd - 1], '>');
    // The hole runs from the opening bracket to just past the closing one, so both brackets are
    // unsigned as well. ByteRange lists offset and length pairs around it: a hole from 1000 to
    // 1500 in a file of 2000 bytes gives [0 1000 1500 500].
    EXPECT_EQ(prepared->signedBytes().size() + (prepared->contentsEnd - prepared->contentsStart), bytes.size());
    const std::string range = "/ByteRange [0 " + std::to_string(prepared->contentsStart) + " " +
                              std::to_string(prepared->contentsEnd) + " " +
                              std::to_string(bytes.size() - prepared->contentsEnd) + "]";
    EXPECT_NE(bytes.find(range), std::string::npos) << range;

    // One byte more than 16 KiB must be refused rather than run over the bytes behind the hole.
    auto tooLarge = embedSignature(*prepared, std::string(16385, 'x'));
    EXPECT_FALSE(tooLarge);
    EXPECT_FALSE(prepareSignature("not a PDF at all", {}));
    // A PDF is read from its end, where the pointer to the cross-reference table stands, and half
    // a file has lost that.
    EXPECT_FALSE(prepareSignature(original.substr(0, original.size() / 2), {}));

    // These five bytes are a SEQUENCE holding the integer 1: no real signature, but a complete DER
    // element. Reading back must return exactly these bytes, without whatever fills the rest of
    // the hole.
    auto embedded = embedSignature(*prepared, "\x30\x03\x02\x01\x01");
    ASSERT_TRUE(embedded) << embedded.error().message;
    const fs::path file = work_ / "embedded.pdf";
    writeFile(file, *embedded);
    // qpdf gives an independent opinion on the file's structure; it is not asked about the
    // signature.
    const ProcessResult check = runProgram({"/usr/bin/qpdf", "--check", file});
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    auto read = readSignatures(*embedded);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].cms, std::string("\x30\x03\x02\x01\x01"));
    EXPECT_EQ((*read)[0].signedBytes, prepared->signedBytes());
    EXPECT_EQ((*read)[0].subFilter, "ETSI.CAdES.detached");
}

// Runs both key types through both modes. The mode alone decides the type pdfsig must report.
// Every row signs the same input into an output of its own, so tampering with one result does not
// touch the next row.
TEST_F(PdfHarness, SignaturesMadeWithKeyFilesAreValidAndBreakWhenTheDocumentChanges) {
    static const struct {
        const char* leaf;
        const char* mode;
        const char* type;
    } cases[] = {
        {"leaf-ec", "--signattrs", "ETSI.CAdES.detached"},
        {"leaf-ec", "--sign", "adbe.pkcs7.detached"},
        {"leaf-rsa", "--signattrs", "ETSI.CAdES.detached"},
        {"leaf-rsa", "--sign", "adbe.pkcs7.detached"},
    };
    const fs::path in = makePdf("in.pdf");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " " + c.mode);
        const fs::path out = work_ / (std::string(c.leaf) + c.mode + ".pdf");
        const ProcessResult signedRun = signDirect(c.leaf, c.mode, in, out);
        ASSERT_EQ(signedRun.exitStatus, 0) << signedRun.err;

        const PdfsigReport report = runPdfsig(trust_, out);
        ASSERT_EQ(report.signatures.size(), 1u) << report.output;
        EXPECT_EQ(report.signatures[0].type, c.type);
        EXPECT_EQ(report.signatures[0].validation, "Signature is Valid.") << report.output;
        EXPECT_EQ(report.signatures[0].certificate, "Certificate is Trusted.") << report.output;
        EXPECT_TRUE(report.signatures[0].totalDocumentSigned) << report.output;
        EXPECT_EQ(opensslVerifyFailure(pki_, out, 0, work_), "");

        // Changes the output in place, so all checks of the valid signature have to come before
        // it. The signature must still be found afterwards: the change breaks its validity, not
        // the structure of the PDF.
        tamperWithText(out);
        const PdfsigReport changed = runPdfsig(trust_, out);
        ASSERT_EQ(changed.signatures.size(), 1u) << changed.output;
        EXPECT_NE(changed.signatures[0].validation, "Signature is Valid.") << changed.output;
        EXPECT_NE(opensslVerifyFailure(pki_, out, 0, work_), "");
    }
}

// The second signature is added as another incremental update, so the bytes the first one covers
// stay as they were. Both remain valid, but only the later one reaches the end of the file, which
// is why the first no longer counts as signing the total document.
TEST_F(PdfHarness, ASecondSignatureKeepsTheFirstValid) {
    const fs::path once = work_ / "once.pdf", twice = work_ / "twice.pdf";
    ASSERT_EQ(signDirect("leaf-ec", "--signattrs", makePdf("in.pdf"), once).exitStatus, 0);
    const ProcessResult second = signDirect("leaf-rsa", "--sign", once, twice);
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_NE(second.out.find("Signature2"), std::string::npos) << second.out;

    const PdfsigReport report = runPdfsig(trust_, twice);
    ASSERT_EQ(report.signatures.size(), 2u) << report.output;
    for (const auto& s : report.signatures) EXPECT_EQ(s.validation, "Signature is Valid.") << report.output;
    EXPECT_FALSE(report.signatures[0].totalDocumentSigned);
    EXPECT_TRUE(report.signatures[1].totalDocumentSigned);
    EXPECT_EQ(opensslVerifyFailure(pki_, twice, 0, work_), "");
    EXPECT_EQ(opensslVerifyFailure(pki_, twice, 1, work_), "");
}

// Integrity and trust are separate verdicts. With a database that holds no root the signature
// itself must still be valid, and only the certificate's verdict may change.
TEST_F(PdfHarness, AnUntrustedRootIsReportedAsSuch) {
    const fs::path out = work_ / "signed.pdf";
    ASSERT_EQ(signDirect("leaf-ec", "--signattrs", makePdf("in.pdf"), out).exitStatus, 0);
    const fs::path empty = pki_.directory() / "empty-db";
    fs::create_directories(empty);
    // certutil -N creates the database, and nothing is imported into it.
    ASSERT_EQ(runProgram({"/usr/bin/certutil", "-N", "-d", "sql:" + empty.string(), "--empty-password"}).exitStatus, 0);
    const PdfsigReport report = runPdfsig(empty, out);
    ASSERT_EQ(report.signatures.size(), 1u) << report.output;
    EXPECT_EQ(report.signatures[0].validation, "Signature is Valid.") << report.output;
    EXPECT_NE(report.signatures[0].certificate, "Certificate is Trusted.") << report.output;
}

// The target exists before signing starts. The run must fail, name the reason and leave the old
// contents alone.
TEST_F(PdfHarness, PublishingNeverReplacesAFile) {
    const fs::path out = work_ / "taken.pdf";
    writeFile(out, "mine");
    const ProcessResult r = signDirect("leaf-ec", "--signattrs", makePdf("in.pdf"), out);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(out), "mine");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work_)) ++files;
    // The two files are in.pdf, made as the input, and taken.pdf.
    EXPECT_EQ(files, 2u) << "the temporary file is removed";
}

}  // namespace
}  // namespace kivo::test
