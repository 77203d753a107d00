// Reading issuer answers: DER, PEM and PKCS#7 certs-only bundles, strictly.
#include <gtest/gtest.h>

#include "platform/base/text.h"
#include "platform/nss/certificate_bundle.h"
#include "tests/support/test_support.h"

namespace kivo::nss {
namespace {

using test::ProcessResult;
using test::readFile;
using test::runProgram;

// A view without a copy: the string must outlive the span.
std::span<const unsigned char> bytesOf(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Copies the bytes into the type the reader returns, so that expected and actual values compare
// directly.
DerBytes der(const std::string& s) { return DerBytes(s.begin(), s.end()); }
using Bundle = std::vector<DerBytes>;

// The certificates are made once for the suite and shared through dir_. Keys are new on each run,
// so expected values are read from the generated files and never written as constants.
class CertificateBundleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("kivo-bundle-");
        for (const char* name : {"a", "b"}) {
            const std::string base = (dir_->path() / name).string();
            // A self-signed P-256 certificate with an unencrypted key. The key file is needed
            // later as a PEM block that is not a certificate.
            const ProcessResult made = runProgram(
                {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", base + ".key", "-subj", std::string("/CN=Bundle ") + name, "-days", "1", "-out",
                 base + ".pem"});
            ASSERT_EQ(made.exitStatus, 0) << made.err;
            // Converts the same certificate, so the DER file gives the exact bytes that the PEM
            // block must decode to.
            const ProcessResult converted =
                runProgram({"/usr/bin/openssl", "x509", "-in", base + ".pem", "-outform", "DER", "-out", base + ".der"});
            ASSERT_EQ(converted.exitStatus, 0) << converted.err;
        }
        const std::string a = (dir_->path() / "a.pem").string(), b = (dir_->path() / "b.pem").string();
        // The form serves both as the output format and as the file suffix, giving ab.p7c.DER and
        // ab.p7c.PEM. The -certfile order, a before b, is the order the cases expect back.
        for (const char* form : {"DER", "PEM"}) {
            const ProcessResult bundled =
                runProgram({"/usr/bin/openssl", "crl2pkcs7", "-nocrl", "-certfile", a, "-certfile", b, "-outform",
                            form, "-out", (dir_->path() / (std::string("ab.p7c.") + form)).string()});
            ASSERT_EQ(bundled.exitStatus, 0) << bundled.err;
        }
        // A PKCS#7 SignedData with no certificates at all.
        const ProcessResult empty = runProgram({"/usr/bin/openssl", "crl2pkcs7", "-nocrl", "-outform", "DER", "-out",
                                                (dir_->path() / "empty.p7c").string()});
        ASSERT_EQ(empty.exitStatus, 0) << empty.err;
    }
    // The pointer is raw so that the directory goes away here and not during static destruction at
    // exit.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const char* name) { return readFile(dir_->path() / name); }
    static inline test::TempDir* dir_ = nullptr;
};

TEST_F(CertificateBundleTest, ReadsEveryCertificateOfEachForm) {
    const std::string a = file("a.der"), b = file("b.der");
    const std::string aPem = file("a.pem"), bPem = file("b.pem");
    const std::string p7c = file("ab.p7c.DER"), p7cPem = file("ab.p7c.PEM");
    std::string crlf = aPem;
    // Inserting moves the line feed from at to at + 1, so the search goes on from at + 2; starting
    // at at + 1 would find the same line feed for ever. In "A\nB\n" the first insert is at 1, the
    // line feed moves to 2, and the search from 3 finds the next one at 4.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    std::string badBlock = aPem;
    // The first line feed ends the BEGIN line, so this replaces the tenth character of the first
    // Base64 line and leaves both marker lines intact.
    badBlock[badBlock.find('\n') + 10] = '*';
    const std::string privateKey = file("a.key");
    // An empty expected value means the whole answer is refused. Reading is all or nothing: with a
    // limit of 1, two certificates give no result rather than the first one. The block without its
    // end loses the last 10 characters, which all lie in the END line, so its Base64 is still
    // complete.
    const struct {
        const char* name;
        std::string answer;
        std::size_t max;
        // Order matters in the comparison: certificates come back in the order in which the answer
        // holds them. Blocks of another kind are passed over, but an answer made up of nothing
        // else is refused.
        std::optional<std::vector<DerBytes>> expected;
    } cases[] = {
        {"one DER certificate", a, 16, Bundle{der(a)}},
        {"DER certificate with a trailing byte", a + std::string(1, '\0'), 16, std::nullopt},
        {"DER certificate cut short", a.substr(0, a.size() - 1), 16, std::nullopt},
        {"PKCS#7 certs-only", p7c, 16, Bundle{der(a), der(b)}},
        {"PKCS#7 with a trailing byte", p7c + std::string(1, '\0'), 16, std::nullopt},
        {"PKCS#7 without certificates", file("empty.p7c"), 16, std::nullopt},
        {"PKCS#7 over the certificate limit", p7c, 1, std::nullopt},
        {"one PEM certificate", aPem, 16, Bundle{der(a)}},
        {"PEM with CR LF line ends", crlf, 16, Bundle{der(a)}},
        {"two PEM certificates with text around them", "issuer:\n" + aPem + "and\n" + bPem + "end\n", 16,
         Bundle{der(a), der(b)}},
        {"PEM PKCS#7", p7cPem, 16, Bundle{der(a), der(b)}},
        {"PEM over the certificate limit", aPem + bPem, 1, std::nullopt},
        {"PEM block of another kind skipped", privateKey + bPem, 16, Bundle{der(b)}},
        {"only a PEM block of another kind", privateKey, 16, std::nullopt},
        {"PEM block with a character outside Base64", badBlock, 16, std::nullopt},
        {"PEM block without its end", aPem.substr(0, aPem.size() - 10), 16, std::nullopt},
        {"PEM block holding a DER certificate plus a byte",
         "-----BEGIN CERTIFICATE-----\n" + base64Encode(a + std::string(1, '\0')) + "\n-----END CERTIFICATE-----\n",
         16, std::nullopt},
        {"empty", "", 16, std::nullopt},
        {"text without a block", "not a certificate", 16, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares presence, count, order and every byte in one step. A non-fatal check lets the
        // remaining cases run.
        EXPECT_EQ(readCertificateBundle(bytesOf(c.answer), c.max), c.expected);
    }
}

}  // namespace
}  // namespace kivo::nss
