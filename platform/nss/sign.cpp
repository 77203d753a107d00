/*
 * Finds a certificate's private key on a token and makes SHA-256 signatures with it. A caller logs
 * in with authenticate, gets the key from findPrivateKey, lets prepareBareSigning ask the token
 * once what it can do, and may then call signBare repeatedly. NSS leaves its error in a per-thread
 * code, so the token operations clear it first; a leftover code would otherwise be reported as
 * theirs.
 */
#include "platform/nss/sign.h"

#include <cryptohi.h>
#include <secerr.h>
#include <secoid.h>

#include <algorithm>
#include <array>
#include <vector>

namespace kivo::nss {

namespace {

Status lastStatus() { return statusFromError(PORT_GetError()); }

// DER prefix of a DigestInfo for SHA-256, up to the 32 digest bytes.
constexpr std::array<unsigned char, 19> kSha256DigestInfoPrefix{
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

SECItem itemOf(std::span<const unsigned char> bytes) {
    return SECItem{siBuffer, const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

}  // namespace

std::optional<KeyType> certificateKeyType(CERTCertificate* certificate) {
    UniquePublicKey key(CERT_ExtractPublicKey(certificate));
    if (!key) return std::nullopt;
    return SECKEY_GetPublicKeyType(key.get()) == ecKey ? KeyType::ellipticCurve : KeyType::rsa;
}

Status authenticate(PK11SlotInfo* slot) {
    // For a removable token this asks the reader, and notices a token that was
    // put back since the last look (NSS then counts up the slot's series).
    if (!tokenPresent(slot)) return kStatusNotAvailable;
    PORT_SetError(0);
    if (PK11_Authenticate(slot, PR_TRUE, nullptr) != SECSuccess) return lastStatus();
    return kStatusSuccess;
}

bool tokenPresent(PK11SlotInfo* slot) { return PK11_IsPresent(slot); }

int tokenInsertion(PK11SlotInfo* slot) { return PK11_GetSlotSeries(slot); }

Status findPrivateKey(CERTCertificate* certificate, PK11SlotInfo* slot, UniquePrivateKey& key) {
    PORT_SetError(0);
    UniquePrivateKey found(PK11_FindPrivateKeyFromCert(slot, certificate, nullptr));
    if (!found) {
        const PRErrorCode code = PORT_GetError();
        // NSS can miss a key without setting a code. statusFromError would turn that 0 into
        // kStatusInternalComponent, so it is named here.
        return code == 0 ? kStatusItemNotFound : statusFromError(code);
    }
    key = std::move(found);
    return kStatusSuccess;
}

// The key is taken by value and so is released on failure. The length query is the one step that
// can fail, and it runs before prepared is touched. The slot is read from the key before the key
// is moved away.
Status prepareBareSigning(UniquePrivateKey key, KeyType type, BareSigningKey& prepared) {
    const CK_MECHANISM_TYPE messageForm = type == KeyType::ellipticCurve ? CKM_ECDSA_SHA256 : CKM_SHA256_RSA_PKCS;
    PORT_SetError(0);
    const int length = PK11_SignatureLen(key.get());
    if (length <= 0) return lastStatus();
    prepared.messageForm = PK11_DoesMechanism(key->pkcs11Slot, messageForm);
    prepared.signatureLength = static_cast<unsigned>(length);
    prepared.type = type;
    prepared.key = std::move(key);
    return kStatusSuccess;
}

Status signBare(const BareSigningKey& key, std::span<const unsigned char> data, std::string& signature) {
    // SECItem holds its length as an unsigned int; the cast in itemOf would cut longer data short.
    if (data.size() > 0xffffffffu || !key.key) return kStatusParam;
    const bool ec = key.type == KeyType::ellipticCurve;

    CK_MECHANISM_TYPE mechanism = ec ? CKM_ECDSA_SHA256 : CKM_SHA256_RSA_PKCS;
    // The digest form: the token signs what we hash. Room for a DigestInfo.
    std::array<unsigned char, kSha256DigestInfoPrefix.size() + 32> input{};
    std::span<const unsigned char> signedInput = data;
    if (!key.messageForm) {
        // The digest lands behind the room for the prefix, at offset 19 of 19 + 32 = 51 bytes.
        // ECDSA signs just those 32 bytes; RSA fills in the prefix and signs the whole 51.
        unsigned char* digest = input.data() + kSha256DigestInfoPrefix.size();
        if (PK11_HashBuf(SEC_OID_SHA256, digest, data.data(), static_cast<PRInt32>(data.size())) != SECSuccess)
            return lastStatus();
        if (ec) {
            mechanism = CKM_ECDSA;
            signedInput = std::span<const unsigned char>(digest, 32);
        } else {
            mechanism = CKM_RSA_PKCS;
            std::copy(kSha256DigestInfoPrefix.begin(), kSha256DigestInfoPrefix.end(), input.begin());
            signedInput = input;
        }
    }

    std::vector<unsigned char> raw(key.signatureLength);
    SECItem out{siBuffer, raw.data(), key.signatureLength};
    SECItem in = itemOf(signedInput);
    PORT_SetError(0);
    if (PK11_SignWithMechanism(key.key.get(), mechanism, nullptr, &out, &in) != SECSuccess) return lastStatus();

    if (!ec) {
        signature.assign(reinterpret_cast<const char*>(out.data), out.len);
        return kStatusSuccess;
    }
    // PKCS#11 gives r || s; the X9.62 form is a DER SEQUENCE of two INTEGERs.
    SECItem der{siBuffer, nullptr, 0};
    // For a P-256 key the raw form is 64 bytes, half r and half s. An INTEGER with its top bit set
    // gains a zero byte, so the DER length varies, up to 2 + 2 * (2 + 33) = 72 bytes.
    if (DSAU_EncodeDerSigWithLen(&der, &out, out.len) != SECSuccess) return lastStatus();
    signature.assign(reinterpret_cast<const char*>(der.data), der.len);
    SECITEM_FreeItem(&der, PR_FALSE);
    return kStatusSuccess;
}

}  // namespace kivo::nss
