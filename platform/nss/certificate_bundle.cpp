/*
 * Extracts the DER certificates from an answer, choosing a binary or a PEM reading by its first
 * byte. Both readings append to one vector, so the cap on certificates holds across all PEM blocks
 * together, and a candidate is copied only after isExactCertificateDer accepts it. Decoded items
 * point into the input or into an arena local to the decoding function, which is why results are
 * copied into DerBytes. A failure can leave earlier certificates in the vector;
 * readCertificateBundle then drops it, so a caller gets the full list or nothing.
 */
#include "platform/nss/certificate_bundle.h"

#include <cert.h>
#include <secasn1.h>
#include <secder.h>
#include <secoid.h>
#include <secport.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "platform/nss/nss_ptr.h"

namespace kivo::nss {

namespace {

// PKCS#7 (RFC 2315) ContentInfo and the parts of SignedData we read; the
// other members are taken whole and only their type is checked.
struct ContentInfo {
    SECItem contentType;
    // The element inside the explicit [0] wrapper, its own tag and length included, so that
    // readSignedData can decode it in a second pass.
    SECItem content;
};

// The first row gives the struct size, the next ones pair a type with the offset that receives it,
// and a zero row ends the table. Rows follow the order of the encoding, so a new field needs its
// row at the matching place.
const SEC_ASN1Template kContentInfoTemplate[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(ContentInfo)},
    {SEC_ASN1_OBJECT_ID, offsetof(ContentInfo, contentType), nullptr, 0},
    {SEC_ASN1_EXPLICIT | SEC_ASN1_CONSTRUCTED | SEC_ASN1_CONTEXT_SPECIFIC | 0, offsetof(ContentInfo, content),
     SEC_ASN1_SUB(SEC_AnyTemplate), 0},
    {0, 0, nullptr, 0},
};

struct SignedData {
    SECItem version;
    SECItem digestAlgorithms;
    SECItem contentInfo;
    // Null-terminated; null when the bundle has no such field.
    SECItem** certificates;
    // Not used, but a bundle that carries CRLs would not match the template without it, since
    // signerInfos comes after.
    SECItem** crls;
    SECItem signerInfos;
};

// The [0] and [1] fields are implicitly tagged: the context tag stands in place of the SET tag,
// hence no SEC_ASN1_EXPLICIT here, unlike in kContentInfoTemplate.
const SEC_ASN1Template kSignedDataTemplate[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(SignedData)},
    {SEC_ASN1_INTEGER, offsetof(SignedData, version), nullptr, 0},
    {SEC_ASN1_ANY, offsetof(SignedData, digestAlgorithms), nullptr, 0},
    {SEC_ASN1_ANY, offsetof(SignedData, contentInfo), nullptr, 0},
    {SEC_ASN1_OPTIONAL | SEC_ASN1_CONSTRUCTED | SEC_ASN1_CONTEXT_SPECIFIC | 0, offsetof(SignedData, certificates),
     SEC_ASN1_SUB(SEC_SetOfAnyTemplate), 0},
    {SEC_ASN1_OPTIONAL | SEC_ASN1_CONSTRUCTED | SEC_ASN1_CONTEXT_SPECIFIC | 1, offsetof(SignedData, crls),
     SEC_ASN1_SUB(SEC_SetOfAnyTemplate), 0},
    {SEC_ASN1_ANY, offsetof(SignedData, signerInfos), nullptr, 0},
    {0, 0, nullptr, 0},
};

// 1.2.840.113549.1.7.2
constexpr unsigned char kSignedDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};

bool hasTag(const SECItem& item, unsigned char tag) { return item.len > 0 && item.data[0] == tag; }

// Borrows the bytes: they must outlive the item and whatever is decoded from it.
SECItem itemOf(std::span<const unsigned char> bytes) {
    // The decoders point into the input but never write through it.
    return SECItem{siBuffer, const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// Appends the certificates of a DER PKCS#7 SignedData; false when der is not one.
bool readSignedData(std::span<const unsigned char> der, std::size_t maxCertificates, std::vector<DerBytes>& out) {
    UniqueArena arena(PORT_NewArena(DER_DEFAULT_CHUNKSIZE));
    if (!arena) return false;
    SECItem input = itemOf(der);
    ContentInfo info{};
    if (SEC_QuickDERDecodeItem(arena.get(), &info, kContentInfoTemplate, &input) != SECSuccess) return false;
    // The item holds the OID's value without tag and length, as kSignedDataOid does; its first
    // byte packs 1.2 as 40 * 1 + 2 = 0x2a.
    if (info.contentType.len != sizeof kSignedDataOid ||
        std::memcmp(info.contentType.data, kSignedDataOid, sizeof kSignedDataOid) != 0) {
        return false;
    }
    SignedData signedData{};
    if (SEC_QuickDERDecodeItem(arena.get(), &signedData, kSignedDataTemplate, &info.content) != SECSuccess) {
        return false;
    }
    // 0x11 | 0x20 = 0x31 for a SET, 0x10 | 0x20 = 0x30 for a SEQUENCE. The template takes these
    // members as ANY, so their tags have to be checked here.
    constexpr unsigned char kSet = SEC_ASN1_SET | SEC_ASN1_CONSTRUCTED;
    constexpr unsigned char kSequence = SEC_ASN1_SEQUENCE | SEC_ASN1_CONSTRUCTED;
    if (!hasTag(signedData.digestAlgorithms, kSet) || !hasTag(signedData.contentInfo, kSequence) ||
        !hasTag(signedData.signerInfos, kSet)) {
        return false;
    }
    // Well formed though empty: another PEM block may still supply certificates, and
    // readCertificateBundle refuses an empty total.
    if (!signedData.certificates) return true;
    for (SECItem** cert = signedData.certificates; *cert; ++cert) {
        const std::span<const unsigned char> bytes((*cert)->data, (*cert)->len);
        // Tested before appending: with maxCertificates 2, a third certificate fails the whole
        // answer instead of being cut off.
        if (out.size() >= maxCertificates || !isExactCertificateDer(bytes)) return false;
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return true;
}

// A bare certificate and a ContentInfo both start with 0x30, so the tag cannot tell them apart;
// the certificate is tried first.
bool readBinary(std::span<const unsigned char> der, std::size_t maxCertificates, std::vector<DerBytes>& out) {
    if (isExactCertificateDer(der)) {
        if (out.size() >= maxCertificates) return false;
        out.emplace_back(der.begin(), der.end());
        return true;
    }
    return readSignedData(der, maxCertificates, out);
}

bool isBase64Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends the certificates of every CERTIFICATE and PKCS7 block of PEM text
// (RFC 7468); false when such a block is malformed or there is none.
bool readPem(std::string_view text, std::size_t maxCertificates, std::vector<DerBytes>& out) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    bool found = false;
    for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
        const std::size_t labelStart = at + kBegin.size();
        const std::size_t labelEnd = text.find(kDashes, labelStart);
        if (labelEnd == std::string_view::npos) return false;
        const std::string_view label = text.substr(labelStart, labelEnd - labelStart);
        // The end line must repeat the label, so a block closed under another label counts as
        // unclosed, which fails even for kinds that are skipped.
        const std::string end = std::string("-----END ").append(label).append(kDashes);
        const std::size_t bodyStart = labelEnd + kDashes.size();
        const std::size_t bodyEnd = text.find(end, bodyStart);
        if (bodyEnd == std::string_view::npos) return false;
        // Moved on before the label test, because continue runs the loop's find from here;
        // otherwise a skipped block would be found again forever.
        at = bodyEnd + end.size();
        if (label != "CERTIFICATE" && label != "PKCS7") continue;
        std::string base64;
        for (const char c : text.substr(bodyStart, bodyEnd - bodyStart)) {
            if (!isBase64Space(c)) base64.push_back(c);
        }
        const std::optional<std::string> decoded = base64Decode(base64);
        if (!decoded || decoded->empty()) return false;
        const std::span<const unsigned char> der(reinterpret_cast<const unsigned char*>(decoded->data()),
                                                 decoded->size());
        // readSignedData appends by itself, while a CERTIFICATE block is only checked here and
        // appended below.
        const bool read = label == "PKCS7" ? readSignedData(der, maxCertificates, out)
                                           : isExactCertificateDer(der) && out.size() < maxCertificates;
        if (!read) return false;
        if (label == "CERTIFICATE") out.emplace_back(der.begin(), der.end());
        found = true;
    }
    return found;
}

}  // namespace

bool isExactCertificateDer(std::span<const unsigned char> der) {
    if (der.empty()) return false;
    UniqueArena arena(PORT_NewArena(DER_DEFAULT_CHUNKSIZE));
    if (!arena) return false;
    SECItem input = itemOf(der);
    CERTCertificate decoded;
    // Optional fields that the input lacks must stay empty, or the re-encoding would not match.
    std::memset(&decoded, 0, sizeof decoded);
    // The quick decoder is strict DER: it refuses trailing bytes, indefinite
    // and non-minimal lengths; re-encoding catches any other non-DER form.
    if (SEC_QuickDERDecodeItem(arena.get(), &decoded, SEC_SignedCertificateTemplate, &input) != SECSuccess) {
        return false;
    }
    const SECItem* encoded = SEC_ASN1EncodeItem(arena.get(), nullptr, &decoded, SEC_SignedCertificateTemplate);
    return encoded && encoded->len == der.size() && std::memcmp(encoded->data, der.data(), der.size()) == 0;
}

std::optional<std::vector<DerBytes>> readCertificateBundle(std::span<const unsigned char> answer,
                                                           std::size_t maxCertificates) {
    std::vector<DerBytes> certificates;
    // 0x30 opens either binary form; anything else, an empty answer included, goes to readPem,
    // which fails when it finds no block.
    const bool binary = !answer.empty() && answer.front() == (SEC_ASN1_SEQUENCE | SEC_ASN1_CONSTRUCTED);
    const bool read =
        binary ? readBinary(answer, maxCertificates, certificates)
               : readPem(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()),
                         maxCertificates, certificates);
    if (!read || certificates.empty()) return std::nullopt;
    return certificates;
}

}  // namespace kivo::nss
