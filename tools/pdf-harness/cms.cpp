/*
 * Builds CMS signatures along two routes. In the first, signedAttributes makes the DER set to be
 * signed, a bare signature over those bytes is obtained (signWithKeyFile can make one), and
 * assembleSignedData wraps both with the certificates into a ContentInfo. In the second,
 * detachedCmsWithKeyFile has OpenSSL make the whole structure from the content and a key file. The
 * attribute bytes handed to assembleSignedData must be exactly those that were signed, since they
 * are embedded with only their tag changed.
 */
#include "tools/pdf-harness/cms.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "tools/pdf-harness/der.h"

namespace kivo::pdfharness {

namespace {

// One deleter serves all the OpenSSL types used here, chosen by overload on the pointer type. The
// stack overload also frees the certificates in the stack, so a certificate pushed onto an owned
// stack must not keep another owner.
struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

constexpr const char* kIdData = "1.2.840.113549.1.7.1";
constexpr const char* kIdSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kIdContentType = "1.2.840.113549.1.9.3";
constexpr const char* kIdMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kIdSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kEcdsaWithSha256 = "1.2.840.10045.4.3.2";
constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";

// The whole OpenSSL error queue after what failed.
Error openSslError(std::string_view what) {
    std::string text(what);
    // ERR_get_error removes the entry it returns, so the queue is empty afterwards and a later
    // failure doesn't report these entries again.
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    return Error{text};
}

// d2i_X509 moves p past what it read, so comparing p with the end of the input refuses a
// certificate followed by extra bytes. Null stands for both kinds of failure.
Owned<X509> parseCertificate(std::string_view der) {
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return cert;
}

// Calls the i2d function twice, first with null to learn the length, then into a buffer of that
// size. The encoder advances p, which is why it gets a separate pointer. An empty string means
// failure, as no DER element is empty.
template <class T, class Encoder>
std::string encode(const T* object, Encoder i2d) {
    const int n = i2d(object, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    if (i2d(object, &p) != n) return {};
    return out;
}

// The value must already be a complete DER element; it becomes the only member of the attribute's
// SET.
std::string attribute(const char* type, const std::string& value) {
    return der::sequence({der::oid(type), der::setOf({value})});
}

}  // namespace

// Returns the raw digest bytes, not hex, or an empty string when OpenSSL can't compute them.
std::string sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr)) return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

Result<std::string> signedAttributes(std::string_view messageDigest, std::string_view leafDer) {
    if (messageDigest.size() != 32) return Error{"the message digest is not 32 bytes of SHA-256"};
    if (!parseCertificate(leafDer)) return Error{"the signer's certificate is not one DER certificate"};
    // ESSCertIDv2 with its default hash algorithm (SHA-256) left out, and no
    // issuerSerial, as PAdES baseline signatures carry it.
    const std::string certId = der::sequence({der::octetString(sha256(leafDer))});
    // The inner sequence is the list of certificate ids, here with one entry, and the outer one is
    // the attribute value that holds the list.
    const std::string signingCertificate = der::sequence({der::sequence({certId})});
    // setOf sorts by encoding, so the order written here doesn't matter. With a 32-byte digest and
    // hash the attributes take 26, 49 and 57 bytes; those 132 bytes of content make the set start
    // with 31 81 84 and measure 135 bytes.
    return der::setOf({
        attribute(kIdContentType, der::oid(kIdData)),
        attribute(kIdMessageDigest, der::octetString(messageDigest)),
        attribute(kIdSigningCertificateV2, signingCertificate),
    });
}

Result<std::string> assembleSignedData(std::string_view signedAttrs, std::string_view signature,
                                       const std::vector<std::string>& chain) {
    if (chain.empty()) return Error{"no signer certificate"};
    // elementLength tolerates bytes after the element, so its answer is compared with the full
    // size. The empty check must come before the read of the first byte.
    const auto attrsLength = der::elementLength(signedAttrs);
    if (signedAttrs.empty() || static_cast<unsigned char>(signedAttrs[0]) != der::kSet || !attrsLength ||
        *attrsLength != signedAttrs.size()) {
        return Error{"the signed attributes are not one DER SET"};
    }
    if (signature.empty()) return Error{"the signature is empty"};
    const Owned<X509> leaf = parseCertificate(chain[0]);
    if (!leaf) return Error{"the signer's certificate is not one DER certificate"};
    // The chain entries are copied into the output as raw bytes, so one that isn't a single
    // complete certificate would corrupt the enclosing set.
    for (const auto& der : chain) {
        if (!parseCertificate(der)) return Error{"a chain certificate is not one DER certificate"};
    }

    std::string signatureAlgorithm;
    // The identifier follows the leaf's key. The ECDSA one names the hash itself and has no
    // parameters; the RSA one is the plain key algorithm with NULL parameters, and the hash is
    // given by the separate digest algorithm.
    switch (EVP_PKEY_get_base_id(X509_get0_pubkey(leaf.get()))) {
        case EVP_PKEY_EC: signatureAlgorithm = der::algorithm(kEcdsaWithSha256); break;
        case EVP_PKEY_RSA: signatureAlgorithm = der::algorithm(kRsaEncryption, true); break;
        default: return Error{"the signer's key is neither EC nor RSA"};
    }
    const std::string issuer = encode(X509_get_issuer_name(leaf.get()), i2d_X509_NAME);
    const std::string serial = encode(X509_get0_serialNumber(leaf.get()), i2d_ASN1_INTEGER);
    if (issuer.empty() || serial.empty()) return openSslError("can't encode the signer's issuer and serial number");

    // Inside SignerInfo the signed attributes are [0] IMPLICIT: the same bytes
    // under another tag, so what was signed is what a verifier re-tags and hashes.
    std::string implicitAttrs(signedAttrs);
    // The check against kSet above established a one-byte tag, so overwriting it leaves the length
    // and content as they were.
    implicitAttrs[0] = static_cast<char>(der::kContext0);

    const std::string signerInfo = der::sequence({
        der::smallInteger(1),
        der::sequence({issuer, serial}),
        der::algorithm(kSha256),
        implicitAttrs,
        signatureAlgorithm,
        der::octetString(signature),
    });
    // The inner sequence with only the id-data type and no content is what makes the signature
    // detached. setOf sorts the certificates, so the leaf needn't come first; a verifier finds it
    // by the issuer and serial in signerInfo.
    const std::string signedData = der::sequence({
        der::smallInteger(1),
        der::setOf({der::algorithm(kSha256)}),
        der::sequence({der::oid(kIdData)}),
        der::setOf(chain, der::kContext0),
        der::setOf({signerInfo}),
    });
    // This [0] is explicit and wraps the complete SEQUENCE, whereas for the attributes and
    // certificates it replaces the SET tag.
    return der::sequence({der::oid(kIdSignedData), der::tlv(der::kContext0, signedData)});
}

Result<std::vector<std::string>> readCertificates(const std::string& pemPath) {
    Owned<BIO> bio(BIO_new_file(pemPath.c_str(), "r"));
    if (!bio) return openSslError("can't open " + pemPath);
    std::vector<std::string> result;
    while (Owned<X509> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        result.push_back(encode(cert.get(), i2d_X509));
    }
    ERR_clear_error();  // the end of the file ends the loop with an error entry
    if (result.empty()) return Error{"no certificate in " + pemPath};
    return result;
}

namespace {

// No passphrase callback is given, so for an encrypted key OpenSSL's default one prompts on the
// terminal.
Result<Owned<EVP_PKEY>> readKey(const std::string& keyPath) {
    Owned<BIO> bio(BIO_new_file(keyPath.c_str(), "r"));
    if (!bio) return openSslError("can't open " + keyPath);
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return openSslError("can't read the private key in " + keyPath);
    return key;
}

}  // namespace

Result<std::string> signWithKeyFile(std::string_view data, const std::string& keyPath) {
    auto key = readKey(keyPath);
    if (!key) return key.error();
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    // With a null output EVP_DigestSign only reports the maximum signature size, so the data is
    // signed once, in the second call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1) {
        return openSslError("can't sign");
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        return openSslError("can't sign");
    }
    // A DER ECDSA signature varies in length and is often shorter than the maximum; without this,
    // zero bytes would trail it.
    signature.resize(length);
    return signature;
}

Result<std::string> detachedCmsWithKeyFile(std::string_view content, const std::string& keyPath,
                                           const std::vector<std::string>& chain) {
    auto key = readKey(keyPath);
    if (!key) return key.error();
    if (chain.empty()) return Error{"no signer certificate"};
    const Owned<X509> leaf = parseCertificate(chain[0]);
    Owned<STACK_OF(X509)> extra(sk_X509_new_null());
    if (!leaf || !extra) return Error{"the signer's certificate is not one DER certificate"};
    for (std::size_t i = 1; i < chain.size(); ++i) {
        Owned<X509> cert = parseCertificate(chain[i]);
        if (!cert || !sk_X509_push(extra.get(), cert.get())) return Error{"a chain certificate is not usable"};
        // The push stores the pointer without taking a reference, so ownership passes to the
        // stack. Releasing before a successful push would leak the certificate, and not releasing
        // would free it twice.
        cert.release();
    }
    // BIO_new_mem_buf takes an int length and treats a negative one as a request to use strlen.
    if (content.size() > static_cast<std::size_t>(INT_MAX)) return Error{"the content is too large"};
    Owned<BIO> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_BINARY stops the conversion of line endings, which would change the digest of binary
    // content.
    Owned<CMS_ContentInfo> cms(CMS_sign(leaf.get(), key->get(), extra.get(), in.get(),
                                        CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    if (!cms) return openSslError("can't make the CMS signature");
    std::string out = encode(cms.get(), i2d_CMS_ContentInfo);
    if (out.empty()) return openSslError("can't encode the CMS signature");
    return out;
}

}  // namespace kivo::pdfharness
