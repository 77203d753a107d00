// A session signing with a token that only p11-kit registers: the user's NSS
// database names no module. p11-kit reads a user's module files only for a
// user other than root, so the session runs as an unprivileged user whose
// p11-kit configuration names only the test's module.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "platform/base/text.h"
#include "tests/session/session_support.h"
#include "tests/support/signer_pki.h"
#include "tests/support/window_text.h"
#include "tests/support/xvfb.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;  // nobody
constexpr gid_t kGroup = 65534;

TEST(RegisteredTokenSession, SignsWithATokenOnlyP11KitRegistersAfterAskingItsPin) {
    SignerPki pki;
    pki.issueStandardChain();
    pki.importCertificate("root", "C,C,C");
    pki.importCertificate("intermediate");
    pki.importIdentityToToken("leaf-ec");
    pki.removeTokenFromDatabase();
    pki.registerWithP11Kit("kivo-token", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so");
    const fs::path work = pki.directory() / "work";
    fs::create_directories(work);
    writeFile(work / "active.data", "content");

    const Xvfb xvfb;
    const WindowTextLog texts(pki.directory() / "windows.log");
    RunOptions options;
    options.input = "SIGN\n";
    options.env = interfaceEnvironment(pki.environment(), xvfb.display(), pki.directory() / "runtime");
    for (const auto& [key, value] : texts.environment()) options.env[key] = value;
    options.uid = kUser;
    options.gid = kGroup;
    pki.handTo(kUser, kGroup);

    const std::vector<std::string> argv{signerProgram(), work, "Drawing.kivo", "1", "session",
                                        sha256Hex(pki["leaf-ec"].derBytes)};
    auto session = std::async(std::launch::async, [&] { return runProgram(argv, options); });
    EXPECT_TRUE(xvfb.answer("^Sign$", {}, "Return"));
    EXPECT_TRUE(xvfb.answer("^Unlock Signing Token$", SignerPki::tokenPin, "Return"));
    const ProcessResult result = session.get();

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "CERT " + base64Encode(pki["leaf-ec"].derBytes) + "\nCERT " +
                              base64Encode(pki["intermediate"].derBytes) + "\nREADY\nSIGNED\n");
    const std::vector<std::string> prompt = texts.window("Unlock Signing Token");
    EXPECT_NE(std::find(prompt.begin(), prompt.end(),
                        "label: Enter the PIN of the signing token \u201ckivo-token\u201d."),
              prompt.end());
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["leaf-ec"].certificate);
}

}  // namespace
}  // namespace kivo::test
