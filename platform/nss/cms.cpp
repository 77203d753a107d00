#include "platform/nss/cms.h"

#include <cms.h>
#include <secerr.h>
#include <secoid.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/nss/nss_ptr.h"

// NSS's decoder of a certificate into an object of its own, outside NSS's
// shared certificate objects. cert.h declares it as CERT_DecodeDERCertificate,
// a name the library does not export; this is the exported one.
extern "C" CERTCertificate* __CERT_DecodeDERCertificate(SECItem* derSignedCert, PRBool copyDER, char* nickname);

namespace kivo::nss {

namespace {

// ---- BER to DER ----

constexpr int kMaxDepth = 64;

struct BerReader {
    const unsigned char* p;
    const unsigned char* end;
};

void appendLength(std::string& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<char>(length));
        return;
    }
    unsigned char bytes[sizeof(std::size_t)];
    int n = 0;
    for (std::size_t v = length; v != 0; v >>= 8) bytes[n++] = static_cast<unsigned char>(v & 0xff);
    out.push_back(static_cast<char>(0x80 | n));
    while (n > 0) out.push_back(static_cast<char>(bytes[--n]));
}

// Converts one element at r.p and appends its DER form to out.
bool convertElement(BerReader& r, std::string& out, int depth);

// Converts the children of a constructed element up to end (definite) or up to
// the end-of-contents marker (indefinite) into content.
bool convertChildren(BerReader& r, bool indefinite, std::string& content, bool joinOctets, int depth) {
    for (;;) {
        if (indefinite) {
            if (r.end - r.p < 2) return false;
            if (r.p[0] == 0 && r.p[1] == 0) {
                r.p += 2;
                return true;
            }
        } else if (r.p == r.end) {
            return true;
        }
        if (!joinOctets) {
            if (!convertElement(r, content, depth + 1)) return false;
            continue;
        }
        // A segment of a constructed OCTET STRING: its DER form is 04 len bytes,
        // or itself constructed; keep only the bytes.
        std::string segment;
        if (!convertElement(r, segment, depth + 1)) return false;
        if (segment.empty() || static_cast<unsigned char>(segment[0]) != 0x04) return false;
        BerReader s{reinterpret_cast<const unsigned char*>(segment.data()),
                    reinterpret_cast<const unsigned char*>(segment.data()) + segment.size()};
        ++s.p;
        std::size_t length = *s.p++;
        if (length & 0x80) {
            const int n = static_cast<int>(length & 0x7f);
            length = 0;
            for (int i = 0; i < n; ++i) length = (length << 8) | *s.p++;
        }
        content.append(reinterpret_cast<const char*>(s.p), length);
    }
}

bool convertElement(BerReader& r, std::string& out, int depth) {
    if (depth > kMaxDepth || r.p == r.end) return false;
    const unsigned char* tagStart = r.p;
    const unsigned char first = *r.p++;
    if ((first & 0x1f) == 0x1f) {
        // High tag number: base-128 digits, the last without its top bit.
        int digits = 0;
        do {
            if (r.p == r.end || ++digits > 4) return false;
        } while (*r.p++ & 0x80);
    }
    const std::string_view tag(reinterpret_cast<const char*>(tagStart), static_cast<std::size_t>(r.p - tagStart));
    const bool constructed = first & 0x20;

    if (r.p == r.end) return false;
    const unsigned char lengthByte = *r.p++;
    bool indefinite = false;
    std::size_t length = 0;
    if (lengthByte == 0x80) {
        if (!constructed) return false;
        indefinite = true;
    } else if (lengthByte & 0x80) {
        const int n = lengthByte & 0x7f;
        if (n > 4 || r.end - r.p < n) return false;
        for (int i = 0; i < n; ++i) length = (length << 8) | *r.p++;
    } else {
        length = lengthByte;
    }
    if (!indefinite && static_cast<std::size_t>(r.end - r.p) < length) return false;

    if (!constructed) {
        out.append(tag);
        appendLength(out, length);
        out.append(reinterpret_cast<const char*>(r.p), length);
        r.p += length;
        return true;
    }

    const bool joinOctets = first == 0x24;  // universal, constructed OCTET STRING
    std::string content;
    if (indefinite) {
        if (!convertChildren(r, true, content, joinOctets, depth)) return false;
    } else {
        BerReader inner{r.p, r.p + length};
        if (!convertChildren(inner, false, content, joinOctets, depth)) return false;
        r.p += length;
    }
    if (joinOctets)
        out.push_back(0x04);
    else
        out.append(tag);
    appendLength(out, content.size());
    out.append(content);
    return true;
}

// ---- encoding ----

struct EncoderDeleter {
    void operator()(NSSCMSEncoderContext* e) const { NSS_CMSEncoder_Cancel(e); }
};
using UniqueEncoder = std::unique_ptr<NSSCMSEncoderContext, EncoderDeleter>;

void collectOutput(void* arg, const char* data, unsigned long length) {
    static_cast<std::string*>(arg)->append(data, length);
}

Status lastStatus() { return statusFromError(PORT_GetError()); }

}  // namespace

std::optional<std::string> berToDer(std::string_view ber) {
    BerReader r{reinterpret_cast<const unsigned char*>(ber.data()),
                reinterpret_cast<const unsigned char*>(ber.data()) + ber.size()};
    std::string der;
    if (!convertElement(r, der, 0) || r.p != r.end) return std::nullopt;
    return der;
}

Status encodeDetachedSignature(CERTCertificate* signer, PK11SlotInfo* token, const ContentReader& read,
                               std::size_t pieceSize, std::string& der) {
    // The first piece is read before anything is set up: it tells whether the
    // content is empty.
    std::vector<unsigned char> buffer(pieceSize);
    std::optional<std::size_t> filled = read(buffer);
    if (!filled) return kStatusIO;

    PORT_SetError(0);
    UniqueCmsMessage message(NSS_CMSMessage_Create(nullptr));
    if (!message) return lastStatus();
    NSSCMSSignedData* signedData = NSS_CMSSignedData_Create(message.get());
    if (!signedData) return lastStatus();
    NSSCMSContentInfo* outer = NSS_CMSMessage_GetContentInfo(message.get());
    if (NSS_CMSContentInfo_SetContent_SignedData(message.get(), outer, signedData) != SECSuccess) {
        NSS_CMSSignedData_Destroy(signedData);
        return lastStatus();
    }
    NSSCMSContentInfo* inner = NSS_CMSSignedData_GetContentInfo(signedData);
    if (NSS_CMSContentInfo_SetContent_Data(message.get(), inner, nullptr, PR_TRUE) != SECSuccess)
        return lastStatus();

    // NSS's CMS signer finds its key through its certificate's token, and NSS
    // keeps one certificate object for a certificate that several tokens hold,
    // naming one of them. The signer gets a certificate object of its own,
    // decoded from the same bytes and bound to the token the user chose. The
    // signer info takes a reference first, so NSS's reference counting
    // releases the token with the object.
    UniqueCertificate own(__CERT_DecodeDERCertificate(&signer->derCert, PR_TRUE, nullptr));
    if (!own) return lastStatus();
    NSSCMSSignerInfo* signerInfo = NSS_CMSSignerInfo_Create(message.get(), own.get(), SEC_OID_SHA256);
    if (!signerInfo) return lastStatus();
    own->slot = PK11_ReferenceSlot(token);
    own->ownSlot = PR_TRUE;
    own->pkcs11ID = CK_INVALID_HANDLE;  // looked up on that token when the key is needed
    own->series = PK11_GetSlotSeries(token);
    if (NSS_CMSSignerInfo_IncludeCerts(signerInfo, NSSCMSCM_CertChain, certUsageEmailSigner) != SECSuccess ||
        NSS_CMSSignerInfo_AddSigningTime(signerInfo, PR_Now()) != SECSuccess) {
        NSS_CMSSignerInfo_Destroy(signerInfo);
        return lastStatus();
    }
    if (NSS_CMSSignedData_AddSignerInfo(signedData, signerInfo) != SECSuccess) {
        NSS_CMSSignerInfo_Destroy(signerInfo);
        return lastStatus();
    }

    // NSS's encoder starts its digest only when content arrives: the digest of
    // empty content is given to it instead.
    if (*filled == 0) {
        unsigned char digest[32];
        if (PK11_HashBuf(SEC_OID_SHA256, digest, digest, 0) != SECSuccess) return lastStatus();
        SECItem digestItem{siBuffer, digest, sizeof digest};
        if (NSS_CMSSignedData_SetDigestValue(signedData, SEC_OID_SHA256, &digestItem) != SECSuccess)
            return lastStatus();
    }

    std::string ber;
    UniqueEncoder encoder(NSS_CMSEncoder_Start(message.get(), collectOutput, &ber, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!encoder) return lastStatus();
    while (*filled > 0) {
        if (NSS_CMSEncoder_Update(encoder.get(), reinterpret_cast<const char*>(buffer.data()), *filled) != SECSuccess)
            return lastStatus();
        filled = read(buffer);
        if (!filled) return kStatusIO;
    }
    // Finish releases the context whatever its outcome.
    const SECStatus finished = NSS_CMSEncoder_Finish(encoder.release());
    if (finished != SECSuccess) return lastStatus();

    auto converted = berToDer(ber);
    if (!converted) return kStatusInternalComponent;
    der = std::move(*converted);
    return kStatusSuccess;
}

}  // namespace kivo::nss
