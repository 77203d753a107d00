#include "pdf-signer/identities.h"

#include <cert.h>
#include <pk11pub.h>
#include <secoid.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "platform/nss/nss_session.h"

namespace kivo::signer {

namespace {

using nss::UniqueCertList;
using nss::UniqueSecItem;
using nss::UniqueSlot;

struct SlotListDeleter { void operator()(PK11SlotList* l) const { PK11_FreeSlotList(l); } };
struct GenericObjectsDeleter { void operator()(PK11GenericObject* o) const { PK11_DestroyGenericObjects(o); } };
struct OidSequenceDeleter { void operator()(CERTOidSequence* s) const { CERT_DestroyOidSequence(s); } };

// Key-usage flags: bit n is the extension's named bit n (0 digitalSignature,
// 1 nonRepudiation, ...); bit 31 only marks the extension critical.
constexpr uint32_t kDigitalSignature = 1u << 0;
constexpr uint32_t kNonRepudiation = 1u << 1;
constexpr uint32_t kCritical = 1u << 31;

// Content octets of 1.3.6.1.5.5.7.3, the arc of the PKIX key purposes.
constexpr std::array<unsigned char, 7> kKeyPurpose = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};

bool extensionCritical(const CERTCertificate& cert, SECOidTag tag) {
    if (!cert.extensions) return false;
    for (CERTCertExtension** ext = cert.extensions; *ext; ++ext) {
        if (SECOID_FindOIDTag(&(*ext)->id) != tag) continue;
        const SECItem& critical = (*ext)->critical;
        return critical.len > 0 && critical.data[0] != 0;
    }
    return false;
}

uint32_t keyUsageFlags(CERTCertificate& cert) {
    SECItem bits{siBuffer, nullptr, 0};
    if (CERT_FindKeyUsageExtension(&cert, &bits) != SECSuccess) return 0;
    // The decoded BIT STRING's len counts bits; named bit n is the n-th bit
    // from the most significant end of the first byte.
    uint32_t flags = 0;
    for (unsigned i = 0; i < bits.len && i < 31; ++i) {
        if (bits.data[i / 8] & (0x80u >> (i % 8))) flags |= 1u << i;
    }
    PORT_Free(bits.data);
    if (extensionCritical(cert, SEC_OID_X509_KEY_USAGE)) flags |= kCritical;
    return flags;
}

std::vector<std::string> extendedKeyUsages(CERTCertificate& cert) {
    SECItem value{siBuffer, nullptr, 0};
    if (CERT_FindCertExtension(&cert, SEC_OID_X509_EXT_KEY_USAGE, &value) != SECSuccess) return {};
    std::unique_ptr<CERTOidSequence, OidSequenceDeleter> sequence(CERT_DecodeOidSequence(&value));
    PORT_Free(value.data);
    std::vector<std::string> purposes;
    if (!sequence || !sequence->oids) return purposes;
    for (SECItem** oid = sequence->oids; *oid; ++oid) {
        purposes.emplace_back(reinterpret_cast<const char*>((*oid)->data), (*oid)->len);
    }
    return purposes;
}

// A key restricted to uses other than signing fails.
bool keyUsageAllowsSigning(uint32_t flags) {
    if ((flags & ~kCritical) == 0) return true;
    return (flags & (kDigitalSignature | kNonRepudiation)) != 0;
}

bool isTlsPurpose(const std::string& oid) {
    if (oid.size() != kKeyPurpose.size() + 1) return false;
    if (std::memcmp(oid.data(), kKeyPurpose.data(), kKeyPurpose.size()) != 0) return false;
    return oid.back() == 0x01 || oid.back() == 0x02;
}

// Only a certificate limited to TLS server or client authentication fails.
bool extendedKeyUsageAllowsSigning(const std::vector<std::string>& purposes) {
    if (purposes.empty()) return true;
    for (const std::string& oid : purposes) {
        if (!isTlsPurpose(oid)) return true;
    }
    return false;
}

bool slotLocked(PK11SlotInfo* slot) {
    return PK11_NeedLogin(slot) && !PK11_IsLoggedIn(slot, nullptr);
}

std::string itemBytes(const SECItem& item) {
    return item.data ? std::string(reinterpret_cast<const char*>(item.data), item.len) : std::string();
}

std::optional<std::string> readAttribute(PK11GenericObject* object, CK_ATTRIBUTE_TYPE type) {
    SECItem value{siBuffer, nullptr, 0};
    if (PK11_ReadRawAttribute(PK11_TypeGeneric, object, type, &value) != SECSuccess) return std::nullopt;
    std::string bytes = itemBytes(value);
    SECITEM_FreeItem(&value, PR_FALSE);
    return bytes;
}

// The public objects of one slot that tell which certificate has a key there,
// read without logging in: the CKA_ID of each certificate object (by its DER)
// and of each public key.
struct SlotObjects {
    std::multimap<std::string, std::string> certificateIds;
    std::set<std::string> publicKeyIds;
};

SlotObjects slotObjects(PK11SlotInfo* slot) {
    SlotObjects found;
    std::unique_ptr<PK11GenericObject, GenericObjectsDeleter> certs(PK11_FindGenericObjects(slot, CKO_CERTIFICATE));
    for (PK11GenericObject* object = certs.get(); object; object = PK11_GetNextGenericObject(object)) {
        std::optional<std::string> der = readAttribute(object, CKA_VALUE);
        std::optional<std::string> id = readAttribute(object, CKA_ID);
        if (der && id && !id->empty()) found.certificateIds.emplace(std::move(*der), std::move(*id));
    }
    std::unique_ptr<PK11GenericObject, GenericObjectsDeleter> keys(PK11_FindGenericObjects(slot, CKO_PUBLIC_KEY));
    for (PK11GenericObject* object = keys.get(); object; object = PK11_GetNextGenericObject(object)) {
        if (std::optional<std::string> id = readAttribute(object, CKA_ID)) found.publicKeyIds.insert(std::move(*id));
    }
    return found;
}

// Whether this slot holds a private key for the certificate that may sign: a
// private key with the certificate's CKA_ID and CKA_SIGN. A token that keeps
// its keys private until login shows the key's public half instead; whether
// that key may sign is then known only after login.
bool slotHasSigningKey(PK11SlotInfo* slot, const SlotObjects& objects, CERTCertificate* cert) {
    const auto [first, last] = objects.certificateIds.equal_range(itemBytes(cert->derCert));
    for (auto it = first; it != last; ++it) {
        SECItem id{siBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(it->second.data())),
                   static_cast<unsigned>(it->second.size())};
        nss::UniquePrivateKey key(PK11_FindKeyByKeyID(slot, &id, nullptr));
        if (key) {
            if (PK11_HasAttributeSet(slot, key->pkcs11ID, CKA_SIGN, PR_FALSE) == CK_TRUE) return true;
        } else if (slotLocked(slot) && objects.publicKeyIds.count(it->second)) {
            return true;
        }
    }
    return false;
}

// What tells a token apart whichever module reaches it: its manufacturer,
// model and serial number. A slot whose token cannot say is a token of its own.
std::string tokenIdentity(PK11SlotInfo* slot) {
    CK_TOKEN_INFO info{};
    if (PK11_GetTokenInfo(slot, &info) != SECSuccess) {
        return "slot " + std::to_string(PK11_GetModuleID(slot)) + ':' + std::to_string(PK11_GetSlotID(slot));
    }
    const auto field = [](const auto& bytes) {
        return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
    };
    return "token " + field(info.manufacturerID) + field(info.model) + field(info.serialNumber);
}

bool usable(CERTCertificate* cert) {
    // Exact dates: NSS's own validity check forgives a day before notBefore.
    PRTime notBefore = 0, notAfter = 0;
    if (CERT_GetCertTimes(cert, &notBefore, &notAfter) != SECSuccess) return false;
    const PRTime now = PR_Now();
    if (now < notBefore || now > notAfter) return false;
    return keyUsageAllowsSigning(keyUsageFlags(*cert)) && extendedKeyUsageAllowsSigning(extendedKeyUsages(*cert));
}

}  // namespace

std::vector<Identity> signingIdentities() {
    std::vector<Identity> identities;
    if (!NSS_IsInitialized()) return identities;
    const nss::ListingScope listing;
    std::unique_ptr<PK11SlotList, SlotListDeleter> slots(
        PK11_GetAllTokens(CKM_INVALID_MECHANISM, PR_FALSE, PR_FALSE, nullptr));
    if (!slots) return identities;
    // Store order: slot by slot as the database registers them, then the
    // modules p11-kit registers, each slot's certificates as the token returns
    // them. A token reached through two modules gives its identities once,
    // through the first.
    std::set<std::pair<std::string, std::string>> seen;  // (token, certificate DER)
    for (PK11SlotListElement* element = slots->head; element; element = element->next) {
        PK11SlotInfo* slot = element->slot;
        if (!PK11_IsPresent(slot)) continue;
        UniqueCertList certs(PK11_ListCertsInSlot(slot));
        if (!certs || CERT_LIST_EMPTY(certs.get())) continue;
        const SlotObjects objects = slotObjects(slot);
        const std::string token = tokenIdentity(slot);
        for (CERTCertListNode* node = CERT_LIST_HEAD(certs.get()); !CERT_LIST_END(node, certs.get());
             node = CERT_LIST_NEXT(node)) {
            if (!usable(node->cert) || !slotHasSigningKey(slot, objects, node->cert)) continue;
            if (!seen.emplace(token, itemBytes(node->cert->derCert)).second) continue;
            identities.push_back(Identity{nss::UniqueCertificate(CERT_DupCertificate(node->cert)),
                                          UniqueSlot(PK11_ReferenceSlot(slot))});
        }
    }
    return identities;
}

std::string identityName(const Identity& identity) {
    static const std::string fallback = "your digital ID";
    if (!identity.certificate) return fallback;
    CERTCertificate* cert = identity.certificate.get();
    // The subject as people know it: its common name, else its e-mail address
    // (in the subject, else the first in the alternative names), else its
    // organization.
    std::string name = nss::takeNssString(CERT_GetCommonName(&cert->subject));
    if (name.empty()) name = nss::takeNssString(CERT_GetCertEmailAddress(&cert->subject));
    if (name.empty()) {
        const char* alternative = CERT_GetFirstEmailAddress(cert);
        name = alternative ? alternative : "";
    }
    if (name.empty()) name = nss::takeNssString(CERT_GetOrgName(&cert->subject));
    return name.empty() ? fallback : name;
}

std::optional<std::string> certificateData(const Identity& identity) {
    if (!identity.certificate || !identity.certificate->derCert.data || identity.certificate->derCert.len == 0) {
        return std::nullopt;
    }
    const SECItem& der = identity.certificate->derCert;
    return std::string(reinterpret_cast<const char*>(der.data), der.len);
}

std::optional<std::string> certificateFingerprint(const Identity& identity) {
    const std::optional<std::string> der = certificateData(identity);
    if (!der) return std::nullopt;
    unsigned char digest[32];
    if (PK11_HashBuf(SEC_OID_SHA256, digest, reinterpret_cast<const unsigned char*>(der->data()),
                     static_cast<PRInt32>(der->size())) != SECSuccess) {
        return std::nullopt;
    }
    std::string hex;
    hex.reserve(64);
    for (unsigned char byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex.append(pair, 2);
    }
    return hex;
}

std::vector<std::string> identityChain(const Identity& identity) {
    const std::optional<std::string> leaf = certificateData(identity);
    if (!leaf) return {};
    std::vector<std::string> chain{*leaf};
    const nss::ListingScope listing;
    // NSS builds the chain from every certificate the database, its tokens and
    // the built-in roots know; whether it is trusted does not matter here.
    UniqueCertList built(CERT_GetCertChainFromCert(identity.certificate.get(), PR_Now(), certUsageAnyCA));
    if (!built) return chain;
    CERTCertListNode* node = CERT_LIST_HEAD(built.get());
    if (CERT_LIST_END(node, built.get())) return chain;
    for (node = CERT_LIST_NEXT(node); !CERT_LIST_END(node, built.get()); node = CERT_LIST_NEXT(node)) {
        CERTCertificate* cert = node->cert;
        if (CERT_CompareName(&cert->subject, &cert->issuer) == SECEqual) break;
        chain.emplace_back(reinterpret_cast<const char*>(cert->derCert.data), cert->derCert.len);
    }
    return chain;
}

}  // namespace kivo::signer
