/*
 * Builds a throwaway certificate authority, NSS database and SoftHSM2 token for a test by running
 * the openssl, NSS and SoftHSM command line tools. Everything lives in one temporary directory,
 * which the constructor makes and the destructor removes. Certificates are issued first, issuers
 * before the certificates they sign, and then imported by name into the database or the token. The
 * tools run through one helper that points them at this directory by environment variables and
 * throws when one fails. The token is set up on its first use.
 */
#include "tests/support/signer_pki.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/base/text.h"

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kCertutil = "/usr/bin/certutil";
constexpr const char* kPk12util = "/usr/bin/pk12util";
constexpr const char* kModutil = "/usr/bin/modutil";
constexpr const char* kSofthsmUtil = "/usr/bin/softhsm2-util";
constexpr const char* kSofthsmModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kPkcs12Password = "pw";

// openssl ca's date form, UTC: YYYYMMDDHHMMSSZ.
std::string caDate(int daysFromNow) {
    // One day is 86400 seconds, so -1 gives this time yesterday. A negative count makes a
    // certificate that is already valid or already expired.
    const time_t t = time(nullptr) + static_cast<time_t>(daysFromNow) * 86400;
    tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
}

}  // namespace

SignerPki::SignerPki() {
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    // A writable /dev/shm wins even over TMPDIR, which counts only as an absolute path.
    if (access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
    std::string pattern = base + "/kivo-pki-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards. The
    // directory is open to its owner alone, which is why handTo exists.
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir_ = pattern;
    try {
        fs::create_directories(pkiPath("issued"));
        fs::create_directories(database());
        writeFile(pkiPath("index.txt"), "");
        writeFile(pkiPath("serial"), "1000\n");
        writeFile(pkiPath("ca.cnf"),
                  "[ca]\n"
                  "default_ca = kivo\n"
                  "[kivo]\n"
                  "database = " + pkiPath("index.txt").string() + "\n"
                  "new_certs_dir = " + pkiPath("issued").string() + "\n"
                  "serial = " + pkiPath("serial").string() + "\n"
                  "default_md = sha256\n"
                  "policy = anything\n"
                  "unique_subject = no\n"
                  "email_in_dn = yes\n"
                  "[anything]\n"
                  "commonName = optional\n");
        // The empty password is what importIdentity later passes to open the database.
        tool({kCertutil, "-N", "-d", "sql:" + database().string(), "--empty-password"});
        fs::create_directories(p11KitModules());
        // Lies beside the modules directory, in .config/pkcs11, which the line above has created
        // along the way.
        writeFile(p11KitModules().parent_path() / "pkcs11.conf", "user-config: only\n");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the directory is removed here.
        // The error_code form keeps a failed removal from replacing the original exception.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

SignerPki::~SignerPki() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

fs::path SignerPki::pkiPath(const std::string& file) const { return dir_ / "pki" / file; }
fs::path SignerPki::home() const { return dir_ / "home"; }
fs::path SignerPki::database() const { return home() / ".pki/nssdb"; }
fs::path SignerPki::softhsmConfig() const { return dir_ / "softhsm/softhsm2.conf"; }

fs::path SignerPki::p11KitModules() const { return home() / ".config/pkcs11/modules"; }

std::map<std::string, std::string> SignerPki::environment() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"SOFTHSM2_CONF", softhsmConfig().string()}};
}

// The name "kivo-token" gives the file kivo-token.module. The library is not checked, so a test
// can register one that is missing or broken.
void SignerPki::registerWithP11Kit(const std::string& name, const fs::path& library) {
    writeFile(p11KitModules() / (name + ".module"), "module: " + library.string() + "\n");
}

// The module name must match the one addToken registers. The token's files and configuration stay,
// so p11-kit can still reach it.
void SignerPki::removeTokenFromDatabase() {
    tool({kModutil, "-delete", "softhsm", "-dbdir", "sql:" + database().string(), "-force"});
}

void SignerPki::handTo(uid_t uid, gid_t gid) const {
    // The iterator below does not yield dir_ itself, so it is changed first. lchown changes a link
    // and not its target. Files made later belong to whoever makes them, so call this again before
    // the next run as that user.
    if (lchown(dir_.c_str(), uid, gid) != 0) throw std::system_error(errno, std::generic_category(), "lchown");
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
        if (lchown(entry.path().c_str(), uid, gid) != 0) {
            throw std::system_error(errno, std::generic_category(), "lchown " + entry.path().string());
        }
    }
}

void SignerPki::activate() const {
    for (const auto& [key, value] : environment()) setenv(key.c_str(), value.c_str(), 1);
}

ProcessResult SignerPki::tool(const std::vector<std::string>& argv, const std::string& input) const {
    RunOptions options;
    options.env = environment();
    options.input = input;
    ProcessResult result = runProgram(argv, options);
    if (result.exitStatus != 0) {
        std::string command;
        for (const std::string& a : argv) command += a + ' ';
        throw std::runtime_error(command + "failed (" + std::to_string(result.exitStatus) + "): " + result.err +
                                 result.out);
    }
    return result;
}

const PkiCertificate& SignerPki::issue(const std::string& name, const CertSpec& spec) {
    // A second certificate of the same name would overwrite the files the first one still points
    // to.
    if (certificates_.count(name)) throw std::runtime_error("certificate issued twice: " + name);
    PkiCertificate cert;
    cert.key = pkiPath(name + ".key");
    cert.certificate = pkiPath(name + ".pem");
    cert.der = pkiPath(name + ".der");
    const fs::path csr = pkiPath(name + ".csr");
    // The key is left unencrypted so that later steps can use it without a password. "-newkey"
    // must stay last, because the branches below append its value.
    std::vector<std::string> request = {kOpenssl, "req", "-new", "-noenc", "-keyout", cert.key, "-subj", spec.subject,
                                        "-out", csr, "-newkey"};
    if (spec.key == KeyKind::ec) {
        request.insert(request.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    } else {
        request.insert(request.end(), {"rsa:2048"});
    }
    tool(request);

    std::string extensions = "[ext]\nsubjectKeyIdentifier = hash\n";
    if (!spec.issuer.empty()) extensions += "authorityKeyIdentifier = keyid\n";
    if (spec.ca) extensions += "basicConstraints = critical,CA:TRUE\n";
    // A given key usage wins over the default for a CA. A leaf without one gets no keyUsage line
    // at all.
    if (!spec.keyUsage.empty()) {
        extensions += "keyUsage = " + spec.keyUsage + "\n";
    } else if (spec.ca) {
        extensions += "keyUsage = critical,keyCertSign,cRLSign\n";
    }
    if (!spec.extendedKeyUsage.empty()) extensions += "extendedKeyUsage = " + spec.extendedKeyUsage + "\n";
    for (const std::string& line : spec.extensions) extensions += line + "\n";
    const fs::path extFile = pkiPath(name + ".ext");
    writeFile(extFile, extensions);

    // "-batch" keeps openssl from asking questions. "-preserveDN" keeps the whole subject: the
    // policy in ca.cnf lists just commonName, and the O= part would otherwise be dropped.
    std::vector<std::string> argv = {kOpenssl, "ca", "-batch", "-config", pkiPath("ca.cnf"), "-in", csr,
                                     "-out", cert.certificate, "-notext", "-preserveDN",
                                     "-extfile", extFile, "-extensions", "ext",
                                     "-startdate", caDate(spec.validFromDays), "-enddate", caDate(spec.validToDays)};
    if (spec.issuer.empty()) {
        argv.insert(argv.end(), {"-selfsign", "-keyfile", cert.key});
    } else {
        // Throws if the issuer has not been issued yet.
        const PkiCertificate& issuer = (*this)[spec.issuer];
        argv.insert(argv.end(), {"-cert", issuer.certificate, "-keyfile", issuer.key});
    }
    tool(argv);
    cert.derBytes = certificateDer(cert.certificate);
    writeFile(cert.der, cert.derBytes);
    return certificates_.emplace(name, std::move(cert)).first->second;
}

const PkiCertificate& SignerPki::operator[](const std::string& name) const {
    const auto found = certificates_.find(name);
    if (found == certificates_.end()) throw std::runtime_error("no certificate named " + name);
    return found->second;
}

void SignerPki::issueStandardChain() {
    // The order matters, as each issuer must exist before it signs. The intermediate ends 650 days
    // before the root (3650 - 3000).
    issue("root", {.subject = "/O=Kivo Test/CN=Kivo Test Root", .ca = true, .validToDays = 3650});
    issue("intermediate",
          {.subject = "/O=Kivo Test/CN=Kivo Test Intermediate", .issuer = "root", .ca = true, .validToDays = 3000});
    const std::string usage = "critical,digitalSignature,nonRepudiation";
    issue("leaf-ec", {.subject = "/O=Kivo Test/CN=Kivo EC Signer", .issuer = "intermediate", .keyUsage = usage,
                      .extendedKeyUsage = "emailProtection"});
    issue("leaf-rsa", {.subject = "/O=Kivo Test/CN=Kivo RSA Signer", .key = KeyKind::rsa, .issuer = "intermediate",
                       .keyUsage = usage, .extendedKeyUsage = "emailProtection"});
}

fs::path SignerPki::pkcs12(const std::string& name) {
    const PkiCertificate& cert = (*this)[name];
    const fs::path p12 = pkiPath(name + ".p12");
    // Made once per name and then reused, so one identity can go into both the database and the
    // token.
    if (!fs::exists(p12)) {
        tool({kOpenssl, "pkcs12", "-export", "-in", cert.certificate, "-inkey", cert.key, "-name", name,
              "-passout", std::string("pass:") + kPkcs12Password, "-out", p12});
    }
    return p12;
}

void SignerPki::importIdentity(const std::string& name) {
    // The last argument is the empty database password, so import before setDatabasePassword sets
    // another.
    tool({kPk12util, "-i", pkcs12(name), "-d", "sql:" + database().string(), "-W", kPkcs12Password, "-K", ""});
}

void SignerPki::importCertificate(const std::string& name, const std::string& trust) {
    tool({kCertutil, "-A", "-d", "sql:" + database().string(), "-n", name, "-t", trust, "-i", (*this)[name].der});
}

void SignerPki::setDatabasePassword(const std::string& password) {
    const fs::path oldFile = pkiPath("old-password"), newFile = pkiPath("new-password");
    // An empty line stands for the empty password, so this works only while the database still has
    // the one from the constructor.
    writeFile(oldFile, "\n");
    writeFile(newFile, password + "\n");
    tool({kCertutil, "-W", "-d", "sql:" + database().string(), "-f", oldFile, "-@", newFile});
}

void SignerPki::addToken() {
    if (tokenAdded_) return;
    const fs::path tokens = dir_ / "softhsm/tokens";
    fs::create_directories(tokens);
    // Written before softhsm2-util runs, which finds it through SOFTHSM2_CONF and creates the
    // token in the directory named here.
    writeFile(softhsmConfig(), "directories.tokendir = " + tokens.string() +
                                   "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
    tool({kSofthsmUtil, "--init-token", "--free", "--label", tokenLabel, "--so-pin", tokenSoPin, "--pin", tokenPin});
    tool({kModutil, "-add", "softhsm", "-libfile", kSofthsmModule, "-dbdir", "sql:" + database().string(), "-force"});
    // Set last, so that a failed attempt is not taken for a finished one.
    tokenAdded_ = true;
}

void SignerPki::importIdentityToToken(const std::string& name) {
    addToken();
    // "-h" selects the token by its label, and "-K" is then the token's PIN, not the database
    // password.
    tool({kPk12util, "-i", pkcs12(name), "-d", "sql:" + database().string(), "-h", tokenLabel, "-W",
          kPkcs12Password, "-K", tokenPin});
}

std::string base64Decode(const std::string& text) {
    // The kivo:: prefix is needed; without it this function would call itself.
    std::optional<std::string> bytes = kivo::base64Decode(text);
    if (!bytes) throw std::runtime_error("not strict standard Base64");
    return std::move(*bytes);
}

std::string certificateDer(const fs::path& path) {
    const std::string contents = readFile(path);
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const size_t start = contents.find(begin);
    // Without a PEM header the contents are taken to be DER already. Of several PEM certificates,
    // the first is used.
    if (start == std::string::npos) return contents;
    const size_t end = contents.find("-----END CERTIFICATE-----", start);
    if (end == std::string::npos) throw std::runtime_error("truncated PEM in " + path.string());
    std::string body;
    for (size_t i = start + begin.size(); i < end; ++i) {
        // Line breaks are dropped because the decoder accepts only strict Base64.
        if (contents[i] != '\n' && contents[i] != '\r') body += contents[i];
    }
    return base64Decode(body);
}

std::string sha256Hex(const std::string& bytes) {
    RunOptions options;
    options.input = bytes;
    const ProcessResult result = runProgram({kOpenssl, "dgst", "-sha256", "-r"}, options);
    if (result.exitStatus != 0 || result.out.size() < 64) throw std::runtime_error("openssl dgst failed");
    // With "-r" the digest comes first on the line: 32 bytes make 64 hex digits, and the file name
    // after them is cut off.
    return result.out.substr(0, 64);
}

}  // namespace kivo::test
