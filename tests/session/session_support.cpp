/*
 * Builds signed attributes for the session tests to have signed, and judges the resulting
 * signatures by running the openssl tool as a separate process and searching its printed text. A
 * CMS result passes through four independent dumps, so a file that verifies can still fail on its
 * encoding, its attributes or the certificates it carries. Those checks report through gtest and
 * go on after a failure, while the bare-signature check returns a bool that the caller must test.
 */
#include "tests/session/session_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

ProcessResult openssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{kOpenssl};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv);
}

// One octet can hold a DER length up to 127. The one caller passes 26 + 17 + 32 = 75, which fits.
std::string lengthOctet(std::size_t n) { return std::string(1, static_cast<char>(n)); }

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

}  // namespace

std::string signedAttributes(const std::string& digest) {
    // The lengths inside the fixed bytes below assume 32 bytes; another size would give malformed
    // DER.
    if (digest.size() != 32) throw std::invalid_argument("a SHA-256 digest has 32 bytes");
    const std::string contentType("\x30\x18\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03\x31\x0B\x06\x09\x2A\x86\x48"
                                  "\x86\xF7\x0D\x01\x07\x01",
                                  26);
    const std::string messageDigest =
        std::string("\x30\x2F\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04\x31\x22\x04\x20", 17) + digest;
    const std::string content = contentType + messageDigest;
    return "\x31" + lengthOctet(content.size()) + content;
}

void expectDetachedSignature(const SignerPki& pki, const fs::path& cms, const fs::path& content,
                             const fs::path& leafCertificate) {
    // -binary stops openssl from converting line ends before hashing. Just the root is supplied,
    // so the chain must be completed from the intermediate inside the result.
    const ProcessResult verified =
        openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", cms, "-content", content, "-CAfile",
                 pki["root"].certificate, "-out", "/dev/null"});
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;

    const ProcessResult parsed = openssl({"asn1parse", "-inform", "DER", "-in", cms});
    EXPECT_EQ(parsed.exitStatus, 0) << parsed.err;
    EXPECT_EQ(parsed.out.find("l=inf"), std::string::npos) << "indefinite length in the result";

    const ProcessResult printed = openssl({"cms", "-cmsout", "-print", "-noout", "-inform", "DER", "-in", cms});
    EXPECT_EQ(printed.exitStatus, 0) << printed.err;
    for (const char* attribute : {"contentType", "messageDigest", "signingTime"})
        EXPECT_NE(printed.out.find(attribute), std::string::npos) << attribute;
    EXPECT_NE(printed.out.find("eContent: <ABSENT>"), std::string::npos);
    EXPECT_NE(printed.out.find("digestAlgorithms:\n        algorithm: sha256"), std::string::npos);

    const ProcessResult certificates = openssl({"pkcs7", "-inform", "DER", "-in", cms, "-print_certs"});
    EXPECT_EQ(count(certificates.out, "subject="), 2u) << certificates.out;
    EXPECT_NE(certificates.out.find("Intermediate"), std::string::npos);
    // The search includes "subject=" because the root's name also belongs in the intermediate's
    // issuer line.
    EXPECT_EQ(certificates.out.find("subject=O = Kivo Test, CN = Kivo Test Root"), std::string::npos);
    const std::string leafPem = openssl({"x509", "-in", leafCertificate}).out;
    EXPECT_NE(certificates.out.find(leafPem), std::string::npos) << "the signer's certificate is missing";
}

// dgst takes a bare public key, not a certificate, so the key is first extracted into a temporary
// file beside the signature. That directory must be writable.
bool verifyBareSignature(const fs::path& certificatePem, const fs::path& data, const fs::path& signature) {
    const fs::path publicKey = signature.string() + ".pub.pem";
    const ProcessResult extracted = openssl({"x509", "-in", certificatePem, "-pubkey", "-noout", "-out", publicKey});
    if (extracted.exitStatus != 0) return false;
    const ProcessResult verified =
        openssl({"dgst", "-sha256", "-verify", publicKey, "-signature", signature, data});
    fs::remove(publicKey);
    return verified.exitStatus == 0 && verified.out.find("Verified OK") != std::string::npos;
}

}  // namespace kivo::test
