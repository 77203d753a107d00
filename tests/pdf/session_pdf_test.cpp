// Signed PDFs made through real signing sessions: the harness plays the host
// application, the confirmation (and a token's PIN prompt) is answered on a
// private X server, and pdfsig and openssl judge every published document.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/pdf/pdf_support.h"
#include "tests/support/xvfb.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

struct Document {
    const char* mode;  // "--sign" or "--signattrs"
    const char* type;  // what pdfsig must call it
};

// One session, with what is asked of it and what must come out. The name also starts the output
// file names, so it has to suit a path.
struct SessionCase {
    const char* name;
    const char* identity;          // the PKI certificate the fingerprint names; empty: the chooser
    bool token;                    // its key lives on the SoftHSM2 token (a PIN prompt follows)
    std::vector<Document> documents;
};

// Prepares what the session tests share: the certificates, the databases and one unsigned drawing.
// No signing identity is imported here; each test imports its own, which decides what the signer
// has to choose from.
class PdfSession : public ::testing::Test {
protected:
    void SetUp() override {
        pki_.issueStandardChain();
        pki_.issue("leaf-token", {.subject = "/O=Kivo Test/CN=Kivo Token Signer", .issuer = "intermediate",
                                  .keyUsage = "critical,digitalSignature,nonRepudiation",
                                  .extendedKeyUsage = "emailProtection"});
        // These go into the signer's own database. The one pdfsig uses is separate and is made
        // below.
        pki_.importCertificate("root", "C,C,C");
        pki_.importCertificate("intermediate");
        work_ = pki_.directory() / "pdf";
        fs::create_directories(work_ / "session");
        trust_ = makeTrustDatabase(pki_, pki_.directory() / "pdfsig-db");
        const ProcessResult made = runHarness({"make", work_ / "drawing.pdf", "A drawing", "to sign"});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }

    // Runs one session over the case's documents and checks every result.
    void run(const SessionCase& c) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"session", signerProgram(), work_ / "session", "Drawings"};
        // An empty identity starts with the terminating null, so the option is left out and the
        // signer has to ask which identity to use.
        if (*c.identity) args.insert(args.end(), {"--fingerprint", sha256Hex(pki_[c.identity].derBytes)});
        std::vector<fs::path> outputs;
        for (std::size_t i = 0; i < c.documents.size(); ++i) {
            // Every document is signed from the same drawing into its own output, numbered from 1:
            // the case "ec" gives ec-1.pdf and ec-2.pdf.
            outputs.push_back(work_ / (std::string(c.name) + "-" + std::to_string(i + 1) + ".pdf"));
            args.insert(args.end(), {c.documents[i].mode, (work_ / "drawing.pdf").string(), outputs.back().string()});
        }

        Xvfb x;
        const auto env = interfaceEnvironment(pki_.environment(), x.display(), pki_.directory() / "runtime");
        // The harness blocks until the session ends, and the session waits for its windows to be
        // answered, so it needs a thread of its own while this one answers. The captured variables
        // are declared earlier in this function, and the future waits for the thread when
        // destroyed, so they outlive its use of them.
        auto harness = std::async(std::launch::async, [&] {
            return runHarness(args, env, std::chrono::milliseconds(120000));
        });
        // The window's title shows which path the signer took: a named fingerprint leads to the
        // confirmation, none to the chooser. A miss is only recorded, so that the harness's own
        // result is still collected below.
        EXPECT_TRUE(x.answer(*c.identity ? "^Sign$" : "^Choose a Digital ID$")) << "no confirmation window";
        if (c.token) {
            // The PIN prompt comes after the confirmation, so the two answers must keep this
            // order.
            EXPECT_TRUE(x.answer("^Unlock Signing Token$", SignerPki::tokenPin)) << "no PIN prompt";
        }
        // Waits for the session to finish. The outputs may be read only after this.
        const ProcessResult r = harness.get();
        ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;

        for (std::size_t i = 0; i < outputs.size(); ++i) {
            SCOPED_TRACE(outputs[i].filename().string());
            const PdfsigReport report = runPdfsig(trust_, outputs[i]);
            ASSERT_EQ(report.signatures.size(), 1u) << report.output;
            const PdfsigSignature& s = report.signatures[0];
            EXPECT_EQ(s.type, c.documents[i].type);
            EXPECT_EQ(s.validation, "Signature is Valid.") << report.output;
            EXPECT_EQ(s.certificate, "Certificate is Trusted.") << report.output;
            EXPECT_TRUE(s.totalDocumentSigned) << report.output;
            EXPECT_EQ(opensslVerifyFailure(pki_, outputs[i], 0, work_), "");

            // Each output is checked intact, then changed in place and checked again. Both
            // verifiers must turn from accepting to refusing, which shows that their first verdict
            // depended on the page's contents.
            tamperWithText(outputs[i]);
            const PdfsigReport changed = runPdfsig(trust_, outputs[i]);
            ASSERT_EQ(changed.signatures.size(), 1u) << changed.output;
            EXPECT_NE(changed.signatures[0].validation, "Signature is Valid.") << changed.output;
            EXPECT_NE(opensslVerifyFailure(pki_, outputs[i], 0, work_), "");
        }
    }

    SignerPki pki_;
    fs::path work_;
    fs::path trust_;
};

// Each mode is paired with the signature type it must produce, so a case cannot combine them
// wrongly.
const Document kCms{"--sign", "adbe.pkcs7.detached"};
const Document kAttributes{"--signattrs", "ETSI.CAdES.detached"};

// Both identities are present, so the fingerprint has to pick the right one. The two modes are
// mixed in one session to show that a single confirmation covers documents of both kinds.
TEST_F(PdfSession, TwoDocumentsSignedWithAnEcIdentity) {
    pki_.importIdentity("leaf-ec");
    pki_.importIdentity("leaf-rsa");
    run({"ec", "leaf-ec", false, {kCms, kAttributes}});
}

// The same pair of identities with the other one named, and the modes in reverse order.
TEST_F(PdfSession, TwoDocumentsSignedWithAnRsaIdentity) {
    pki_.importIdentity("leaf-ec");
    pki_.importIdentity("leaf-rsa");
    run({"rsa", "leaf-rsa", false, {kAttributes, kCms}});
}

// The key is put on the token, so the session asks for the PIN once, for both documents.
TEST_F(PdfSession, TwoDocumentsSignedWithATokenIdentity) {
    pki_.importIdentityToToken("leaf-token");
    run({"token", "leaf-token", true, {kAttributes, kCms}});
}

// No fingerprint is passed, so the chooser window must appear; the only identity imported is the
// RSA one.
TEST_F(PdfSession, TheIdentityChosenInTheChooserSigns) {
    pki_.importIdentity("leaf-rsa");
    run({"chooser", "", false, {kAttributes}});
}

// Does not use run(), which expects success and published files. The setup is the same up to the
// answer.
TEST_F(PdfSession, ADeclinedSessionPublishesNothing) {
    pki_.importIdentity("leaf-ec");
    Xvfb x;
    const auto env = interfaceEnvironment(pki_.environment(), x.display(), pki_.directory() / "runtime");
    const fs::path out = work_ / "declined.pdf";
    auto harness = std::async(std::launch::async, [&] {
        return runHarness({"session", signerProgram(), work_ / "session", "Drawings", "--fingerprint",
                           sha256Hex(pki_["leaf-ec"].derBytes), "--signattrs", work_ / "drawing.pdf", out},
                          env, std::chrono::milliseconds(120000));
    });
    // Escape declines where the other tests accept.
    EXPECT_TRUE(x.answer("^Sign$", {}, "Escape"));
    const ProcessResult r = harness.get();
    // The harness exits with 1 for its own failure, and its message carries the status the signer
    // ended with, 2.
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("ended with status 2"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(work_ / "session/active.data")) << "nothing is sent before READY";
}

}  // namespace
}  // namespace kivo::test
