// The key store session's PIN callback against a real SoftHSM2 token.
#include <gtest/gtest.h>
#include <pk11pub.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "pdf-signer/identities.h"
#include "platform/nss/nss_session.h"
#include "tests/support/signer_pki.h"

namespace kivo::signer {
namespace {

using test::SignerPki;

// Checks when the session asks for a token's PIN, what it passes to the prompt and how it
// remembers a cancelled one. SetUp puts one identity on a token and installs a prompt that records
// each call and replies from a scripted queue. Tests fill the queue, then call keyAvailable(),
// which makes NSS log in if it has to. Login and cancellation belong to the open session, so the
// order of calls within a test matters. The last test needs no token and checks only how the
// database path is chosen.
struct Prompt {
    std::string token;
    bool retry;
};

class PinTest : public ::testing::Test {
protected:
    void SetUp() override {
        pki.issueStandardChain();
        pki.importIdentityToToken("leaf-ec");
        pki.activate();
        auto opened = nss::Session::open();
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        session = std::move(*opened);
        session->setPinPrompt([this](const std::string& token, bool retry) -> std::optional<std::string> {
            prompts.push_back({token, retry});
            // An exhausted queue answers like a cancelled prompt, so an unplanned request ends
            // instead of looping.
            if (answers.empty()) return std::nullopt;
            std::optional<std::string> answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        });
        // Runs with the prompt already installed. Tests that expect no prompts at all therefore
        // also depend on this lookup asking for nothing.
        identities = signingIdentities();
        ASSERT_EQ(identities.size(), 1u);
    }

    void TearDown() override {
        identities.clear();
        session.reset();
    }

    // Touches the token's private key the way signing does.
    bool keyAvailable() {
        // The key reference is released on return, but the token stays logged in, so a later call
        // can succeed without a PIN.
        nss::UniquePrivateKey key(
            PK11_FindPrivateKeyFromCert(identities[0].slot.get(), identities[0].certificate.get(), nullptr));
        return key != nullptr;
    }

    SignerPki pki;
    std::unique_ptr<nss::Session> session;
    std::vector<Identity> identities;
    // Replies are used from the front, one per prompt; nullopt stands for a cancelled prompt.
    std::vector<std::optional<std::string>> answers;
    std::vector<Prompt> prompts;
};

TEST_F(PinTest, ListingDeclinesWithoutAsking) {
    session->setListing(true);
    EXPECT_FALSE(keyAvailable());
    EXPECT_TRUE(prompts.empty());
    EXPECT_FALSE(session->pinCancelled());
}

TEST_F(PinTest, KeyAccessAsksForThePinOfThatToken) {
    answers = {SignerPki::tokenPin};
    EXPECT_TRUE(keyAvailable());
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].token, SignerPki::tokenLabel);
    EXPECT_FALSE(prompts[0].retry);
    EXPECT_TRUE(keyAvailable());  // logged in now: no second prompt
    EXPECT_EQ(prompts.size(), 1u);
}

TEST_F(PinTest, WrongPinAsksAgainAsARetry) {
    // The first reply is refused by the token, so the callback runs a second time, now with retry
    // set, and takes the second reply.
    answers = {std::string("0000"), std::string(SignerPki::tokenPin)};
    EXPECT_TRUE(keyAvailable());
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_FALSE(prompts[0].retry);
    EXPECT_TRUE(prompts[1].retry);
    EXPECT_FALSE(session->pinCancelled());
}

TEST_F(PinTest, CancelIsRememberedUntilReset) {
    answers = {std::nullopt};
    EXPECT_FALSE(keyAvailable());
    EXPECT_TRUE(session->pinCancelled());
    EXPECT_FALSE(keyAvailable());
    EXPECT_EQ(prompts.size(), 1u);  // not asked again

    // Without this the remembered cancellation would decline the next access too, and the PIN
    // queued below would never be requested.
    session->resetPinCancelled();
    answers = {SignerPki::tokenPin};
    EXPECT_TRUE(keyAvailable());
    EXPECT_EQ(prompts.size(), 2u);
    EXPECT_FALSE(session->pinCancelled());
}

TEST_F(PinTest, ListingScopeRestoresThePreviousMode) {
    {
        // Listing mode lasts until the closing brace, so the key access after the block may prompt
        // again.
        const nss::ListingScope listing;
        EXPECT_FALSE(keyAvailable());
    }
    EXPECT_TRUE(prompts.empty());
    answers = {SignerPki::tokenPin};
    EXPECT_TRUE(keyAvailable());
    EXPECT_EQ(prompts.size(), 1u);
}

TEST(KeyStoreLocation, HomeFromTheEnvironmentElseThePasswdEntry) {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // Copied at once, because getpwuid returns static storage that a later call may overwrite.
    const std::string fromPasswd = std::string(entry->pw_dir) + "/.pki/nssdb";
    // The directory does not exist and need not: only the path is compared.
    setenv("HOME", "/nonexistent/kivo-home", 1);
    EXPECT_EQ(nss::databaseDirectory(), "/nonexistent/kivo-home/.pki/nssdb");
    // An empty or relative HOME counts as unset, so the path never depends on the working
    // directory.
    for (const char* unusable : {"", "relative/home"}) {
        setenv("HOME", unusable, 1);
        EXPECT_EQ(nss::databaseDirectory(), fromPasswd) << "HOME=" << unusable;
    }
    unsetenv("HOME");
    EXPECT_EQ(nss::databaseDirectory(), fromPasswd);
}

}  // namespace
}  // namespace kivo::signer
