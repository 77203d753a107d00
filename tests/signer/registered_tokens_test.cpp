// Tokens that p11-kit registers, seen by the "list" command beside the NSS
// database's own modules. p11-kit reads a user's module files only for a user
// other than root, so the program runs as an unprivileged user whose p11-kit
// configuration (pkcs11.conf "user-config: only") names only the test's
// modules, whatever module files the machine has.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "tests/support/signer_pki.h"
#include "tests/support/token_reader.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;  // nobody
constexpr gid_t kGroup = 65534;
constexpr const char* kSofthsm = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";
// The same library through the link the NSS database names.
constexpr const char* kSofthsmLink = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kTrustModule = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";

// A user's key store: the standard chain, leaf-rsa in the soft token and
// leaf-ec on the SoftHSM2 token, which the database registers too until
// removeTokenFromDatabase.
class UserKeyStore {
public:
    UserKeyStore() {
        pki.issueStandardChain();
        pki.importCertificate("root", "C,C,C");
        pki.importCertificate("intermediate");
        pki.importIdentity("leaf-rsa");
        pki.importIdentityToToken("leaf-ec");
    }

    // "list" as the unprivileged user; shell commands (a trap) may come first.
    ProcessResult list(const std::string& before = {}) {
        pki.handTo(kUser, kGroup);
        RunOptions options;
        options.env = pki.environment();
        options.env.insert(extraEnvironment.begin(), extraEnvironment.end());
        options.uid = kUser;
        options.gid = kGroup;
        if (before.empty()) return runProgram({signerProgram().string(), "list"}, options);
        return runProgram({"/bin/sh", "-c", before + "; exec \"$0\" list", signerProgram().string()}, options);
    }

    // The listed certificates, decoded, in order; the run must be clean.
    std::vector<std::string> listed(const std::string& before = {}) {
        const ProcessResult result = list(before);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        std::vector<std::string> certificates;
        for (const std::string& line : lines(result.out)) certificates.push_back(base64Decode(line));
        return certificates;
    }

    std::vector<std::string> certificates(const std::vector<std::string>& names) const {
        std::vector<std::string> result;
        for (const std::string& name : names) result.push_back(pki[name].derBytes);
        return result;
    }

    SignerPki pki;
    std::map<std::string, std::string> extraEnvironment;
};

TEST(RegisteredTokens, TokenRegisteredOnlyWithP11KitIsListed) {
    UserKeyStore store;
    store.pki.removeTokenFromDatabase();
    // The database alone has no way to the token.
    EXPECT_EQ(store.listed(), store.certificates({"leaf-rsa"}));

    store.pki.registerWithP11Kit("kivo-token", kSofthsm);
    EXPECT_EQ(store.listed(), store.certificates({"leaf-rsa", "leaf-ec"}));
}

TEST(RegisteredTokens, TokenIsListedForAUserWithoutADatabase) {
    UserKeyStore store;
    store.pki.registerWithP11Kit("kivo-token", kSofthsm);
    fs::remove_all(store.pki.home() / ".pki");
    EXPECT_EQ(store.listed(), store.certificates({"leaf-ec"}));
    EXPECT_FALSE(fs::exists(store.pki.home() / ".pki"));  // nothing created
}

TEST(RegisteredTokens, ListedWhenStartedWithChildSignalsIgnored) {
    // A host may start the program with SIGCHLD ignored, which it inherits:
    // its children are then reaped unseen and leave no exit status.
    UserKeyStore store;
    store.pki.removeTokenFromDatabase();
    store.pki.registerWithP11Kit("kivo-token", kSofthsm);
    EXPECT_EQ(store.listed("trap '' CHLD"), store.certificates({"leaf-rsa", "leaf-ec"}));
}

// The token reached through the database's module and through p11-kit's.
struct BothWaysCase {
    const char* name;
    bool reader;  // the database reaches the token through a card reader, another library
    const char* p11KitLibrary;  // empty: a copy of SoftHSM2's library, a driver of its own
};

const BothWaysCase kBothWaysCases[] = {
    {"same-library-by-the-same-path", false, kSofthsmLink},
    {"same-library-by-another-path", false, kSofthsm},
    {"reader-in-the-database-its-driver-with-p11-kit", true, kSofthsm},
    {"two-drivers-each-started-on-its-own", false, ""},
};

TEST(RegisteredTokens, TokenRegisteredBothWaysIsListedOnce) {
    for (const BothWaysCase& c : kBothWaysCases) {
        SCOPED_TRACE(c.name);
        UserKeyStore store;
        std::optional<TokenReader> reader;
        if (c.reader) {
            reader.emplace(store.pki);
            store.extraEnvironment = reader->environment();
        }
        fs::path library = c.p11KitLibrary;
        if (library.empty()) {
            library = store.pki.directory() / "libsofthsm2-copy.so";
            fs::copy_file(kSofthsm, library);
        }
        store.pki.registerWithP11Kit("kivo-token", library);
        EXPECT_EQ(store.listed(), store.certificates({"leaf-rsa", "leaf-ec"}));
    }
}

// Module files that must change nothing but their own module's identities.
struct BrokenCase {
    const char* name;
    const char* library;
};

const BrokenCase kBrokenCases[] = {
    {"missing-library", "/nonexistent/libkivo-missing.so"},
    {"not-a-pkcs11-library", "/usr/lib/x86_64-linux-gnu/libz.so.1"},
    {"not-a-library", "/etc/hostname"},
    {"crashes-when-started", KIVO_PKCS11_CRASH_MODULE},
    {"hangs-when-started", KIVO_PKCS11_HANG_MODULE},
    {"trust-anchors-only", kTrustModule},
};

TEST(RegisteredTokens, BrokenOrTrustOnlyModulesChangeNothingElse) {
    UserKeyStore store;
    store.pki.removeTokenFromDatabase();
    store.pki.registerWithP11Kit("kivo-token", kSofthsm);
    for (const BrokenCase& c : kBrokenCases) store.pki.registerWithP11Kit(c.name, c.library);
    // The hanging module is given up after the start limit; the rest is listed.
    EXPECT_EQ(store.listed(), store.certificates({"leaf-rsa", "leaf-ec"}));
}

TEST(RegisteredTokens, EachBrokenModuleAloneChangesNothing) {
    for (const BrokenCase& c : kBrokenCases) {
        if (std::string(c.name) == "hangs-when-started") continue;  // costs the start limit; covered above
        SCOPED_TRACE(c.name);
        UserKeyStore store;
        store.pki.registerWithP11Kit(c.name, c.library);
        EXPECT_EQ(store.listed(), store.certificates({"leaf-rsa", "leaf-ec"}));
    }
}

}  // namespace
}  // namespace kivo::test
