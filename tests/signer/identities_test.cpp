// Signing identities of a real NSS key store with a real SoftHSM2 token.
#include <gtest/gtest.h>
#include <pk11pub.h>

#include <algorithm>
#include <map>

#include "pdf-signer/identities.h"
#include "platform/nss/nss_session.h"
#include "tests/support/signer_pki.h"

namespace kivo::signer {
namespace {

using test::CertSpec;
using test::KeyKind;
using test::SignerPki;

// Fills a real certificate database, and in some tests a token, then checks which certificates the
// signer offers as identities and what it reports about each. Tests first issue and import
// certificates through pki, then call openStore(), then keep the result of signingIdentities() in
// the fixture. Names, DER bytes, fingerprints and issuer chains are compared with what pki issued.
// The prompt counter shows whether a lookup asked for a PIN. Identities hold NSS references, so
// they have to be released before the session closes.
class IdentitiesTest : public ::testing::Test {
protected:
    // Called once the test's certificates are in place. It returns void because the fatal
    // ASSERT_TRUE can only be used in a void function; on failure session stays null.
    void openStore() {
        pki.activate();
        auto opened = nss::Session::open();
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        session = std::move(*opened);
        // A prompt that counts: finding identities must never ask for a PIN.
        session->setPinPrompt([this](const std::string&, bool) -> std::optional<std::string> {
            // Returning nullopt supplies no PIN, so an unexpected request cannot unlock anything
            // and still shows up in the count.
            ++prompts;
            return std::nullopt;
        });
    }

    // Also runs after a fatal assertion in the test body, so the release order holds on early
    // exits too. Resetting a session that was never opened does nothing.
    void TearDown() override {
        identities.clear();  // every NSS reference goes before the session
        session.reset();
    }

    // Keeps the order of identities. Tests that do not check the store's order sort the result
    // before comparing.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const Identity& identity : identities) result.push_back(identityName(identity));
        return result;
    }

    // Copies the name into a string, because the pointer NSS returns belongs to the slot.
    static std::string tokenName(const Identity& identity) { return PK11_GetTokenName(identity.slot.get()); }

    SignerPki pki;
    // Declared before identities: members are destroyed in reverse order, so the identities would
    // go first even without TearDown.
    std::unique_ptr<nss::Session> session;
    std::vector<Identity> identities;
    int prompts = 0;
};

// One certificate and whether it must be listed. The name also serves as the certificate's name in
// pki and as its common name, so it has to be unique within the table.
struct FilterCase {
    const char* name;
    const char* keyUsage;          // openssl form, or a raw "DER:" value
    const char* extendedKeyUsage;  // the same
    bool listed;
};

// Both extensions have to allow signing. A key usage passes when it is absent, has no bits set, or
// includes digitalSignature or nonRepudiation. An extended key usage fails when it names nothing
// but server or client authentication: "clientAuth" is refused, "clientAuth,emailProtection" is
// listed. The purpose 1.3.6.1.5.5.7.3.1.5 merely begins with the identifier of serverAuth, so
// identifiers must be compared whole, not by prefix.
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
    {"decipher-only-alone", "DER:03:03:07:00:80", "", false},
    {"digital-signature-with-decipher-only", "digitalSignature,decipherOnly", "", true},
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

TEST_F(IdentitiesTest, KeyUsageAndExtendedKeyUsageFilter) {
    std::vector<std::string> expected;
    for (const FilterCase& c : kFilterCases) {
        // The row's name becomes the common name, so names() can be compared directly with the
        // expected row names.
        CertSpec spec{.subject = std::string("/CN=") + c.name};
        // Raw DER values go in as the extension itself, so the bytes are exact.
        const std::string ku = c.keyUsage, eku = c.extendedKeyUsage;
        // Searches the whole value instead of testing its start, because "critical,DER:03:01:00"
        // has the marker only at index 9.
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
        // All rows go into one store and are looked up together, so a certificate that is wrongly
        // listed or dropped shows as a difference between the two lists.
        pki.issue(c.name, spec);
        pki.importIdentity(c.name);
        if (c.listed) expected.push_back(c.name);
    }
    openStore();
    identities = signingIdentities();
    std::vector<std::string> listed = names();
    // The order within the store is not under test here, so both sides are sorted.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(prompts, 0);
}

TEST_F(IdentitiesTest, OnlyCertificatesValidNowAreListed) {
    pki.issue("valid", {.subject = "/CN=valid"});
    // Days count from now and may be negative: -30 to -1 is a period that ended yesterday, while 1
    // to 30 begins tomorrow.
    pki.issue("expired", {.subject = "/CN=expired", .validFromDays = -30, .validToDays = -1});
    pki.issue("not-yet-valid", {.subject = "/CN=not-yet-valid", .validFromDays = 1, .validToDays = 30});
    // The valid certificate goes in between the two others, so neither taking the first nor taking
    // the last one would pass.
    for (const char* name : {"expired", "valid", "not-yet-valid"}) pki.importIdentity(name);
    openStore();
    identities = signingIdentities();
    EXPECT_EQ(names(), std::vector<std::string>{"valid"});
}

TEST_F(IdentitiesTest, CertificateWithoutKeyIsNotAnIdentity) {
    pki.issueStandardChain();
    pki.importCertificate("root", "C,C,C");
    // Imported without its private key. The leaf-ec identity next to it shows that the lookup
    // itself works, so leaf-rsa is absent for want of a key.
    pki.importCertificate("leaf-rsa");
    pki.importIdentity("leaf-ec");
    openStore();
    identities = signingIdentities();
    EXPECT_EQ(names(), std::vector<std::string>{"Kivo EC Signer"});
}

TEST_F(IdentitiesTest, SameCertificateOnTwoTokensIsTwoIdentities) {
    pki.issueStandardChain();
    pki.importIdentity("leaf-ec");
    pki.importIdentityToToken("leaf-ec");
    openStore();
    identities = signingIdentities();
    ASSERT_EQ(identities.size(), 2u);
    // The soft token comes first: NSS registers its own slots before modules.
    EXPECT_EQ(tokenName(identities[0]), "NSS Certificate DB");
    EXPECT_EQ(tokenName(identities[1]), SignerPki::tokenLabel);
    for (const Identity& identity : identities) {
        EXPECT_EQ(certificateData(identity), pki["leaf-ec"].derBytes);
        EXPECT_EQ(identityName(identity), "Kivo EC Signer");
    }
    // The fingerprint depends on the certificate alone, so it cannot tell these two identities
    // apart; only the slot does.
    EXPECT_EQ(certificateFingerprint(identities[0]), certificateFingerprint(identities[1]));
    EXPECT_EQ(prompts, 0);
}

TEST_F(IdentitiesTest, TokenIdentitiesAreListedWithoutAPin) {
    pki.issueStandardChain();
    pki.importIdentityToToken("leaf-ec");
    pki.importIdentityToToken("leaf-rsa");
    openStore();
    identities = signingIdentities();
    std::vector<std::string> listed = names();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Kivo EC Signer", "Kivo RSA Signer"}));
    for (const Identity& identity : identities) EXPECT_EQ(tokenName(identity), SignerPki::tokenLabel);
    EXPECT_EQ(prompts, 0);
}

TEST_F(IdentitiesTest, PasswordProtectedSoftTokenIsListedWithoutAPin) {
    pki.issueStandardChain();
    pki.importIdentity("leaf-ec");
    // Set after the import, so the key is already stored when the database gets its password.
    pki.setDatabasePassword("soft-secret");
    openStore();
    identities = signingIdentities();
    EXPECT_EQ(names(), std::vector<std::string>{"Kivo EC Signer"});
    EXPECT_EQ(prompts, 0);
}

TEST_F(IdentitiesTest, MissingDatabaseIsAnEmptyStore) {
    // The session must still open without a database, since openStore() asserts success; only the
    // list is empty.
    std::filesystem::remove_all(pki.database());
    openStore();
    identities = signingIdentities();
    EXPECT_TRUE(identities.empty());
}

TEST_F(IdentitiesTest, NameIsCommonNameElseEmailElseOrganizationElseAFallback) {
    struct NameCase {
        const char* certificate;
        const char* subject;
        const char* alternativeNames;  // openssl subjectAltName value; empty: none
        const char* name;
    };
    // Each row lacks the sources that would win over the one it tests. "subject-email" carries two
    // addresses and the one in the subject wins; "country-only" has a DNS alternative name, which
    // is not used as a name, so the fallback applies.
    const NameCase cases[] = {
        {"common-name", "/O=Kivo Test/CN=Alice Example/emailAddress=alice@example.org", "", "Alice Example"},
        {"subject-email", "/O=Kivo Test/emailAddress=bob@example.org", "email:other@example.org", "bob@example.org"},
        {"alternative-email", "/O=Kivo Test/OU=Signing", "email:carol@example.org", "carol@example.org"},
        {"organization", "/O=Kivo Test/OU=Signing", "", "Kivo Test"},
        {"unit-only", "/OU=Signing", "", "your digital ID"},
        {"country-only", "/C=DE", "DNS:signer.example.org", "your digital ID"},
    };
    for (const NameCase& c : cases) {
        CertSpec spec{.subject = c.subject};
        // An empty string adds no extension at all, instead of one with an empty value.
        if (*c.alternativeNames) spec.extensions.push_back(std::string("subjectAltName = ") + c.alternativeNames);
        pki.issue(c.certificate, spec);
        pki.importIdentity(c.certificate);
    }
    openStore();
    identities = signingIdentities();
    // One identity per row is required before the lookups below, so an additional identity fails
    // the test as well as a lost one.
    ASSERT_EQ(identities.size(), std::size(cases));
    for (const NameCase& c : cases) {
        // Matches by certificate bytes, because the name is what is being tested and two rows
        // share the name "your digital ID".
        const auto found = std::find_if(identities.begin(), identities.end(), [&](const Identity& identity) {
            return certificateData(identity) == pki[c.certificate].derBytes;
        });
        ASSERT_NE(found, identities.end()) << c.certificate;
        EXPECT_EQ(identityName(*found), c.name) << c.certificate;
    }
}

TEST_F(IdentitiesTest, DataAndFingerprintAreTheStoredCertificate) {
    pki.issueStandardChain();
    pki.importIdentity("leaf-rsa");
    openStore();
    identities = signingIdentities();
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(certificateData(identities[0]), pki["leaf-rsa"].derBytes);
    const std::optional<std::string> fingerprint = certificateFingerprint(identities[0]);
    ASSERT_TRUE(fingerprint);
    // The expected digest is computed by the test helper from the issued bytes, independently of
    // the signer's own function.
    EXPECT_EQ(*fingerprint, test::sha256Hex(pki["leaf-rsa"].derBytes));
    // The form is fixed as lowercase hex without separators: npos means that no other character
    // occurs.
    EXPECT_EQ(fingerprint->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(IdentitiesTest, AnIdentityWithoutCertificateHasNothing) {
    // Default-constructed and used without openStore(), so these functions have to cope with an
    // empty certificate reference and no open session.
    const Identity empty;
    EXPECT_EQ(certificateData(empty), std::nullopt);
    EXPECT_EQ(certificateFingerprint(empty), std::nullopt);
    EXPECT_TRUE(identityChain(empty).empty());
    EXPECT_EQ(identityName(empty), "your digital ID");
}

// Describes one store and the chain it must give. The expected names are in chain order, leaf
// first, and are turned into DER bytes when the test runs.
struct ChainCase {
    const char* name;
    const char* identity;
    bool onToken;
    std::map<std::string, std::string> imported;  // certificate name -> trust
    std::vector<std::string> expected;
};

// The root is left out even when it is in the database and trusted. A self-signed leaf is its own
// issuer but stays, since the leaf is always reported. In the last row the intermediate is
// missing, so the chain stops at the leaf although the root is there.
const ChainCase kChainCases[] = {
    {"leaf-intermediate-root-gives-leaf-and-intermediate", "leaf-ec", false,
     {{"root", "C,C,C"}, {"intermediate", ",,"}}, {"leaf-ec", "intermediate"}},
    {"leaf-and-intermediate-without-root", "leaf-ec", false, {{"intermediate", ",,"}}, {"leaf-ec", "intermediate"}},
    {"token-leaf-with-intermediate-in-database", "leaf-rsa", true,
     {{"root", "C,C,C"}, {"intermediate", ",,"}}, {"leaf-rsa", "intermediate"}},
    {"self-signed-leaf-alone", "self-signed", false, {{"root", "C,C,C"}}, {"self-signed"}},
    {"leaf-with-unknown-issuer-alone", "leaf-ec", false, {{"root", "C,C,C"}}, {"leaf-ec"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChainCase. Without it, failures would print the parameter as raw bytes.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Adds only the parameter interface, because IdentitiesTest already derives from ::testing::Test
// and TestWithParam would bring in a second copy of that base.
class ChainTest : public IdentitiesTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTest, IsLeafThenIssuersWithoutTheRoot) {
    const ChainCase& c = GetParam();
    pki.issueStandardChain();
    // Issued in every case, but in the store only when the case names it.
    pki.issue("self-signed", {.subject = "/CN=Self Signed Signer", .keyUsage = "digitalSignature"});
    for (const auto& [name, trust] : c.imported) pki.importCertificate(name, trust);
    if (c.onToken) {
        pki.importIdentityToToken(c.identity);
    } else {
        pki.importIdentity(c.identity);
    }
    openStore();
    identities = signingIdentities();
    ASSERT_EQ(identities.size(), 1u);
    std::vector<std::string> expected;
    // The bytes exist only after the certificates have been issued above, so the table can hold
    // nothing but names.
    for (const std::string& name : c.expected) expected.push_back(pki[name].derBytes);
    // Comparing inside EXPECT_TRUE keeps binary DER out of the failure message.
    EXPECT_TRUE(identityChain(identities[0]) == expected);
    EXPECT_EQ(prompts, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainTest, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                             std::string name = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "self-signed-leaf-alone" becomes
                             // "self_signed_leaf_alone".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace kivo::signer
