// Bare signatures with a token's private key (PKCS#11 mechanisms through NSS).
#pragma once

#include <cert.h>
#include <keyhi.h>
#include <pk11pub.h>

#include <optional>
#include <span>
#include <string>

#include "platform/nss/nss_ptr.h"
#include "platform/nss/status.h"

namespace kivo::nss {

enum class KeyType { ellipticCurve, rsa };

// The type of the certificate's public key: elliptic curve, or anything else
// treated as RSA. Nothing when the certificate yields no public key.
std::optional<KeyType> certificateKeyType(CERTCertificate* certificate);

// Logs in to the slot when it needs a login (the PIN callback asks the user).
// A token that is not in its reader is -25291 ("not available").
Status authenticate(PK11SlotInfo* slot);

// Whether the slot's token is in its reader (asked again at most once a second).
bool tokenPresent(PK11SlotInfo* slot);

// A number that changes whenever the slot's token is taken out and put back
// (NSS's slot series, brought up to date by authenticate's presence check).
// Object handles from an earlier insertion name nothing.
int tokenInsertion(PK11SlotInfo* slot);

// The private key for the certificate on this slot.
Status findPrivateKey(CERTCertificate* certificate, PK11SlotInfo* slot, UniquePrivateKey& key);

// A private key ready for bare signatures with SHA-256: the mechanism and the
// signature length are asked of the token once, when the key is prepared,
// since each question is a token query (for the software token, a database
// read) that would otherwise be repeated for every signature.
struct BareSigningKey {
    UniquePrivateKey key;
    KeyType type = KeyType::rsa;
    bool messageForm = true;  // the token hashes (CKM_ECDSA_SHA256, CKM_SHA256_RSA_PKCS)
    unsigned signatureLength = 0;
};

// Prepares key of the given type: the message form when the key's slot has
// the mechanism, else the digest form (CKM_ECDSA over the digest, CKM_RSA_PKCS
// over a DigestInfo). prepared is left unchanged on failure.
Status prepareBareSigning(UniquePrivateKey key, KeyType type, BareSigningKey& prepared);

// A signature over data with SHA-256 by a prepared key. ECDSA results in X9.62
// DER, RSA a PKCS #1 v1.5 block. signature is left unchanged on failure.
Status signBare(const BareSigningKey& key, std::span<const unsigned char> data, std::string& signature);

}  // namespace kivo::nss
