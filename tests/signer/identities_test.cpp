// Signing identities of a real NSS key store with a real SoftHSM2 token.
#include <gtest/gtest.h>
#include <pk11pub.h>

#include <algorithm>

#include "pdf-signer/identities.h"
#include "platform/nss/nss_session.h"
#include "tests/support/signer_pki.h"

namespace kivo::signer {
namespace {

using test::CertSpec;
using test::KeyKind;
using test::SignerPki;

class IdentitiesTest : public ::testing::Test {
protected:
    void openStore() {
        pki.activate();
        auto opened = nss::Session::open();
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        session = std::move(*opened);
        // Nothing here may ask for a PIN.
        session->setPinPrompt([this](const std::string&, bool) -> std::optional<std::string> {
            ++prompts;
            return std::nullopt;
        });
    }

    void TearDown() override {
        identities.clear();
        session.reset();
    }

    std::vector<std::string> listedNames() {
        std::vector<std::string> names;
        for (const Identity& identity : identities) names.push_back(identityName(identity));
        return names;
    }

    SignerPki pki;
    std::unique_ptr<nss::Session> session;
    std::vector<Identity> identities;  // released before the session
    int prompts = 0;
};

struct FilterCase {
    const char* name;
    const char* keyUsage;
    const char* extendedKeyUsage;
    bool listed;
};

// The key-usage and extended-key-usage filter, one certificate per case.
const FilterCase kFilterCases[] = {
    {"no-extensions", "", "", true},
    {"key-encipherment-alone", "keyEncipherment", "", false},
    {"digital-signature-with-key-encipherment", "digitalSignature,keyEncipherment", "", true},
    {"non-repudiation-alone", "nonRepudiation", "", true},
    {"critical-non-repudiation", "critical,nonRepudiation", "", true},
    {"critical-no-usage-bits", "critical,DER:03:01:00", "", true},
    {"empty-usage-not-critical", "DER:03:01:00", "", true},
    {"key-cert-sign-alone", "critical,keyCertSign", "", false},
    {"key-agreement-decipher-only", "keyAgreement,decipherOnly", "", false},
    {"decipher-only-with-digital-signature", "digitalSignature,decipherOnly", "", true},
    {"server-auth", "", "serverAuth", false},
    {"client-auth", "", "clientAuth", false},
    {"server-and-client-auth", "", "serverAuth,clientAuth", false},
    {"client-auth-and-email", "", "clientAuth,emailProtection", true},
    {"email-protection", "", "emailProtection", true},
    {"code-signing", "", "codeSigning", true},
    {"document-signing", "", "1.3.6.1.5.5.7.3.36", true},
    {"any-extended-usage", "", "anyExtendedKeyUsage", true},
    {"private-purpose", "", "1.3.6.1.4.1.55555.1", true},
    {"nine-byte-purpose-after-server-auth", "", "1.3.6.1.5.5.7.3.1.5", true},
    {"empty-extended-usage", "", "DER:30:00", true},
    {"signing-usage-but-tls-only", "digitalSignature", "serverAuth", false},
    {"email-but-encipherment-only", "keyEncipherment", "emailProtection", false},
};

TEST_F(IdentitiesTest, FiltersByKeyUsageAndExtendedKeyUsage) {
    std::vector<std::string> expected;
    for (const FilterCase& c : kFilterCases) {
        CertSpec spec{.subject = std::string("/CN=") + c.name};
        // Raw DER forms go in as the extension itself, so the bytes are exact.
        const std::string ku = c.keyUsage, eku = c.extendedKeyUsage;
        if (ku.find("DER:") != std::string::npos) {
            spec.extensions.push_back("2.5.29.15 = " + ku);
        } else {
            spec.keyUsage = ku;
        }
        if (eku.find("DER:") != std::string::npos) {
            spec.extensions.push_back("2.5.29.37 = " + eku);
        } else {
            spec.extendedKeyUsage = eku;
        }
        pki.issue(c.name, spec);
        pki.importIdentity(c.name);
        if (c.listed) expected.push_back(c.name);
    }
    openStore();
    identities = signingIdentities();
    std::vector<std::string> names = listedNames();
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(prompts, 0);
}

}  // namespace
}  // namespace kivo::signer
