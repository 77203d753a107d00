// The "session" command as a real process: its windows on a private X server,
// answered with xdotool; its requests and results through real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "tests/session/session_support.h"
#include "tests/support/signer_pki.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnavailable =
    "The selected digital ID is not available. Connect its signing token or choose another digital ID.";
constexpr const char* kNoIdentity =
    "No current signing identity is available. Install your digital ID in Keychain or connect your signing "
    "token.";

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        work = pki.directory() / "work";
        fs::create_directories(work);
    }

    // The standard chain with the EC leaf in the soft token.
    void softIdentity() {
        pki.issueStandardChain();
        pki.importCertificate("root", "C,C,C");
        pki.importCertificate("intermediate");
        pki.importIdentity("leaf-ec");
    }

    std::vector<std::string> command(const std::string& count, const std::string& fingerprint = {}) const {
        // A document name that would break a format string or markup if used as one.
        std::vector<std::string> argv{signerProgram(), work, "Drawing %s%n <b>&amp; \xff.kivo", count, "session"};
        if (!fingerprint.empty()) argv.push_back(fingerprint);
        return argv;
    }

    // Runs the session; while it runs, each window in answers gets its key.
    ProcessResult run(const std::vector<std::string>& argv, const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& answers, const std::string& pin = {}) {
        if (!xvfb) xvfb = std::make_unique<Xvfb>();
        RunOptions options;
        options.input = input;
        options.env = interfaceEnvironment(pki.environment(), xvfb->display(), pki.directory() / "runtime");
        options.timeout = std::chrono::milliseconds(60000);
        auto session = std::async(std::launch::async, [&] { return runProgram(argv, options); });
        for (const auto& [title, key] : answers)
            EXPECT_TRUE(xvfb->answer("^" + title + "$", title == "Unlock Signing Token" ? pin : std::string(), key))
                << "no window titled " << title;
        ProcessResult result = session.get();
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    // Runs without a display: for the paths that must not need one.
    ProcessResult runHeadless(const std::vector<std::string>& argv, const std::string& input = {}) const {
        RunOptions options;
        options.input = input;
        options.env = pki.environment();
        options.env["DISPLAY"] = "";
        options.env["WAYLAND_DISPLAY"] = "";
        return runProgram(argv, options);
    }

    std::string chainLines(const std::vector<std::string>& names) const {
        std::string text;
        for (const auto& name : names) text += "CERT " + base64Encode(pki[name].derBytes) + "\n";
        return text + "READY\n";
    }

    SignerPki pki;
    std::unique_ptr<Xvfb> xvfb;
    fs::path work;
};

const std::pair<std::string, std::string> kConfirm{"Sign", "Return"};
const std::pair<std::string, std::string> kDeclineAlert{"Sign", "Escape"};

TEST_F(Session, ConfirmedSessionSignsMixedRequests) {
    softIdentity();
    const std::string attributes = signedAttributes(std::string(32, '\x11'));
    writeFile(work / "active.data", attributes);
    const auto result = run(command("2", sha256Hex(pki["leaf-ec"].derBytes)), "SIGN\nSIGNATTRS\n", {kConfirm});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"}) + "SIGNED\nSIGNED\n");
    EXPECT_EQ(result.err, "");
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["leaf-ec"].certificate);
    EXPECT_TRUE(verifyBareSignature(pki["leaf-ec"].certificate, work / "active.data", work / "active.sig"));
}

TEST_F(Session, ChooserPicksAnIdentity) {
    softIdentity();
    writeFile(work / "active.data", "content");
    // "3 words" counts three.
    const auto result = run(command("3 words"), "SIGN\nSIGN\nSIGN\n", {{"Choose a Digital ID", "Return"}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"}) + "SIGNED\nSIGNED\nSIGNED\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(Session, DecliningEndsQuietly) {
    softIdentity();
    writeFile(work / "active.data", "content");
    const auto alert = run(command("1", sha256Hex(pki["leaf-ec"].derBytes)), "SIGN\n", {kDeclineAlert});
    EXPECT_EQ(alert.exitStatus, 2);
    EXPECT_EQ(alert.out, "");
    EXPECT_EQ(alert.err, "");
    const auto chooser = run(command("1"), "SIGN\n", {{"Choose a Digital ID", "Escape"}});
    EXPECT_EQ(chooser.exitStatus, 2);
    EXPECT_EQ(chooser.out, "");
    EXPECT_EQ(chooser.err, "");
    EXPECT_FALSE(fs::exists(work / "active.cms"));
}

TEST_F(Session, TokenPinPromptedAndCancelled) {
    pki.issueStandardChain();
    pki.importCertificate("root", "C,C,C");
    pki.importCertificate("intermediate");
    pki.importIdentityToToken("leaf-rsa");
    writeFile(work / "active.data", "content");
    const std::string fingerprint = sha256Hex(pki["leaf-rsa"].derBytes);

    const auto cancelled =
        run(command("1", fingerprint), "SIGN\n", {kConfirm, {"Unlock Signing Token", "Escape"}});
    EXPECT_EQ(cancelled.exitStatus, 2);
    EXPECT_EQ(cancelled.out, chainLines({"leaf-rsa", "intermediate"}));
    EXPECT_EQ(cancelled.err, "");
    EXPECT_FALSE(fs::exists(work / "active.cms"));

    const auto unlocked = run(command("1", fingerprint), "SIGN\n", {kConfirm, {"Unlock Signing Token", "Return"}},
                              SignerPki::tokenPin);
    EXPECT_EQ(unlocked.exitStatus, 0) << unlocked.err;
    EXPECT_EQ(unlocked.out, chainLines({"leaf-rsa", "intermediate"}) + "SIGNED\n");
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["leaf-rsa"].certificate);
}

TEST_F(Session, IdentityChecksComeBeforeAnyWindow) {
    softIdentity();
    const std::string fingerprint = sha256Hex(pki["leaf-ec"].derBytes);
    std::string upper = fingerprint;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"unknown fingerprint", command("1", std::string(64, '0')), 4, kUnavailable},
        {"uppercase fingerprint", command("1", upper), 4, kUnavailable},
        {"count 0", command("0"), 1, ""},
        {"negative count", command("-2"), 1, ""},
        {"count not a number", command("two"), 1, ""},
    };
    for (const auto& c : cases) {
        const auto result = runHeadless(c.argv, "SIGN\n");
        EXPECT_EQ(result.exitStatus, c.status) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
    }
    // A window would be needed: one line on standard error, status 1.
    const auto noDisplay = runHeadless(command("1", fingerprint), "SIGN\n");
    EXPECT_EQ(noDisplay.exitStatus, 1);
    EXPECT_EQ(noDisplay.out, "");
    EXPECT_EQ(lines(noDisplay.err).size(), 1u);
    EXPECT_TRUE(noDisplay.err.ends_with("\n"));
}

TEST_F(Session, NoIdentity) {
    pki.issueStandardChain();
    pki.importCertificate("root", "C,C,C");
    for (const auto& fingerprint : {std::string(), sha256Hex(pki["leaf-ec"].derBytes)}) {
        const auto result = runHeadless(command("1", fingerprint));
        EXPECT_EQ(result.exitStatus, fingerprint.empty() ? 3 : 4);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, fingerprint.empty() ? kNoIdentity : kUnavailable);
    }
}

TEST_F(Session, BadRequestLinesEndTheSession) {
    softIdentity();
    writeFile(work / "active.data", "content");
    const std::string fingerprint = sha256Hex(pki["leaf-ec"].derBytes);
    for (const char* input : {"SIGN\r\n", "sign\n", "SIGN", "SIGNATTRSXXXXXXXXXX\n", ""}) {
        const auto result = run(command("1", fingerprint), input, {kConfirm});
        EXPECT_EQ(result.exitStatus, 1) << input;
        EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"})) << input;
        EXPECT_EQ(result.err, "") << input;
    }
    // Input ends before the N-th request: what was acknowledged stands.
    const auto shortInput = run(command("2", fingerprint), "SIGN\n", {kConfirm});
    EXPECT_EQ(shortInput.exitStatus, 1);
    EXPECT_EQ(shortInput.out, chainLines({"leaf-ec", "intermediate"}) + "SIGNED\n");
    EXPECT_TRUE(fs::exists(work / "active.cms"));
}

TEST_F(Session, FailingThirdRequest) {
    softIdentity();
    writeFile(work / "active.data", "not signed attributes");
    const auto result =
        run(command("3", sha256Hex(pki["leaf-ec"].derBytes)), "SIGN\nSIGN\nSIGNATTRS\n", {kConfirm});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"}) + "SIGNED\nSIGNED\n");
    EXPECT_EQ(result.err, "Could not apply signature 3: One or more parameters passed to a function were not valid.");
    EXPECT_FALSE(fs::exists(work / "active.sig"));
}

}  // namespace
}  // namespace kivo::test
