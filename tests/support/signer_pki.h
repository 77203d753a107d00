// A test PKI made with the openssl command-line tool, and a user's key store
// made from it: a temporary HOME whose NSS database (sql:HOME/.pki/nssdb)
// holds imported identities and certificates, optionally with a SoftHSM2
// token registered in it. Everything lives in one temporary directory that is
// removed with the fixture, so tests can run in parallel. It is made in
// /dev/shm where that exists: the database tools sync every write.
#pragma once

#include <filesystem>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kivo::test {

enum class KeyKind { ec, rsa };  // P-256, RSA 2048

struct CertSpec {
    std::string subject = "/CN=Kivo Test";  // openssl -subj form; "/O=Kivo" gives no common name
    KeyKind key = KeyKind::ec;
    std::string issuer;                     // name of a certificate issued before; empty: self-signed
    bool ca = false;                        // basicConstraints CA and keyCertSign/cRLSign by default
    std::string keyUsage;                   // openssl keyUsage value ("critical,digitalSignature"); empty: none
    std::string extendedKeyUsage;           // openssl extendedKeyUsage value (names or dotted OIDs); empty: none
    std::vector<std::string> extensions;    // further openssl extension lines ("authorityInfoAccess=...")
    int validFromDays = -1;                 // validity relative to now
    int validToDays = 365;
};

struct PkiCertificate {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, PKCS#8
    std::filesystem::path der;          // the certificate as DER file
    std::string derBytes;
};

class SignerPki {
public:
    static constexpr const char* tokenLabel = "kivo-token";
    static constexpr const char* tokenPin = "5678";
    static constexpr const char* tokenSoPin = "12345678";

    // Creates the temporary directory, the HOME and its empty NSS database.
    SignerPki();
    SignerPki(const SignerPki&) = delete;
    SignerPki& operator=(const SignerPki&) = delete;

    // Generates a key and a certificate named `name` (unique within the PKI).
    const PkiCertificate& issue(const std::string& name, const CertSpec& spec);
    const PkiCertificate& operator[](const std::string& name) const;

    // A root "root" (self-signed CA), an intermediate "intermediate" and two
    // signing leaves under it, "leaf-ec" and "leaf-rsa" (digitalSignature and
    // nonRepudiation, e-mail protection).
    void issueStandardChain();

    // The certificate with its key, as PKCS#12 (leaf only), into the soft token.
    void importIdentity(const std::string& name);
    // The certificate alone; trust in certutil's form (",,", "C,C,C").
    void importCertificate(const std::string& name, const std::string& trust = ",,");

    // Protects the soft token's keys with a password (empty before).
    void setDatabasePassword(const std::string& password);

    // Initialises a SoftHSM2 token (tokenLabel, tokenPin) in the temporary
    // directory and registers its module in the NSS database. Idempotent.
    void addToken();
    // The certificate with its key into the token (adds the token first).
    void importIdentityToToken(const std::string& name);

    // p11-kit's user configuration in the HOME: pkcs11.conf says "user-config:
    // only", so that p11-kit reads no module file but the HOME's. p11-kit reads
    // no user configuration at all for root: programs that should see only the
    // HOME's modules run as an unprivileged user (handTo).
    std::filesystem::path p11KitModules() const;  // HOME/.config/pkcs11/modules
    // Registers a PKCS#11 library with p11-kit through a module file of the HOME.
    void registerWithP11Kit(const std::string& name, const std::filesystem::path& library);
    // Removes the token's module from the NSS database; the token stays.
    void removeTokenFromDatabase();
    // Gives the whole directory (HOME, database, token) to uid and gid, for
    // programs run as that user.
    void handTo(uid_t uid, gid_t gid) const;

    // A PKCS#12 file of the certificate and key (password "pw"), leaf only.
    std::filesystem::path pkcs12(const std::string& name);

    ~SignerPki();
    const std::filesystem::path& directory() const { return dir_; }
    std::filesystem::path home() const;
    std::filesystem::path database() const;  // HOME/.pki/nssdb
    std::filesystem::path softhsmConfig() const;

    // HOME, XDG_CONFIG_HOME (HOME/.config) and SOFTHSM2_CONF for programs that
    // should see this key store.
    std::map<std::string, std::string> environment() const;
    // Sets the same variables in this process (each test runs in its own process).
    void activate() const;

    // Runs an absolute-path tool with environment(); throws with its output on failure.
    ProcessResult tool(const std::vector<std::string>& argv, const std::string& input = {}) const;

private:
    std::filesystem::path pkiPath(const std::string& file) const;

    std::filesystem::path dir_;
    std::map<std::string, PkiCertificate> certificates_;
    bool tokenAdded_ = false;
};

// The contents of a PEM or DER certificate file as DER bytes.
std::string certificateDer(const std::filesystem::path& path);

// Standard Base64 decoding (strict); throws on malformed input.
std::string base64Decode(const std::string& text);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits, computed by openssl.
std::string sha256Hex(const std::string& bytes);

}  // namespace kivo::test
