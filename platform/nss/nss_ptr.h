// Owning pointers for NSS objects, one deleter per type.
#pragma once

#include <cert.h>
#include <cms.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <secitem.h>

#include <memory>
#include <string>

namespace kivo::nss {

// Certificates are reference-counted: this gives up one reference. A pointer borrowed from NSS
// needs its own, from CERT_DupCertificate, before an owner takes it.
struct CertificateDeleter { void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); } };
struct CertListDeleter { void operator()(CERTCertList* l) const { CERT_DestroyCertList(l); } };
// Also drops one reference; a borrowed slot needs PK11_ReferenceSlot first.
struct SlotDeleter { void operator()(PK11SlotInfo* s) const { PK11_FreeSlot(s); } };
struct PrivateKeyDeleter { void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); } };
struct PublicKeyDeleter { void operator()(SECKEYPublicKey* k) const { SECKEY_DestroyPublicKey(k); } };
// PR_TRUE frees the SECItem itself along with its data, so it must come from the heap, not from
// the stack or an arena.
struct SecItemDeleter { void operator()(SECItem* i) const { SECITEM_FreeItem(i, PR_TRUE); } };
// Frees everything allocated from the arena at once; PR_FALSE skips zeroing the memory first.
struct ArenaDeleter { void operator()(PLArenaPool* a) const { PORT_FreeArena(a, PR_FALSE); } };
struct CmsMessageDeleter { void operator()(NSSCMSMessage* m) const { NSS_CMSMessage_Destroy(m); } };

using UniqueCertificate = std::unique_ptr<CERTCertificate, CertificateDeleter>;
using UniqueCertList = std::unique_ptr<CERTCertList, CertListDeleter>;
using UniqueSlot = std::unique_ptr<PK11SlotInfo, SlotDeleter>;
using UniquePrivateKey = std::unique_ptr<SECKEYPrivateKey, PrivateKeyDeleter>;
using UniquePublicKey = std::unique_ptr<SECKEYPublicKey, PublicKeyDeleter>;
using UniqueSecItem = std::unique_ptr<SECItem, SecItemDeleter>;
using UniqueArena = std::unique_ptr<PLArenaPool, ArenaDeleter>;
using UniqueCmsMessage = std::unique_ptr<NSSCMSMessage, CmsMessageDeleter>;

// Takes a string NSS allocated (PORT_Free); empty for none.
inline std::string takeNssString(char* text) {
    std::string result = text ? text : "";
    // Freed only after the copy, and with NSS's own allocator, so text from malloc or new must not
    // be passed in.
    if (text) PORT_Free(text);
    return result;
}

}  // namespace kivo::nss
