// The host's side of CMS: signed attributes built here, a SignedData assembled
// around a bare signature made elsewhere, and (for runs without a signing
// session) signatures made directly with OpenSSL from key files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kivo::pdfharness {

std::string sha256(std::string_view data);

// The DER SET (tag 0x31) of the signed attributes of a PAdES baseline
// signature: content type id-data, the message digest (32 bytes of SHA-256)
// and ESS signing-certificate-v2 naming the leaf by its SHA-256 hash. No
// signing time: the claimed time lives in the signature dictionary's /M.
Result<std::string> signedAttributes(std::string_view messageDigest, std::string_view leafDer);

// A DER ContentInfo of type SignedData, content detached, with one signer:
// chain[0] (the leaf) signed signedAttrs (as sent for signing, tag 0x31) with
// the bare signature (X9.62 ECDSA or PKCS #1 v1.5 RSA over SHA-256). Every
// certificate of the chain is carried.
Result<std::string> assembleSignedData(std::string_view signedAttrs, std::string_view signature,
                                       const std::vector<std::string>& chain);

// DER certificates from a PEM file, in file order.
Result<std::vector<std::string>> readCertificates(const std::string& pemPath);

// A bare SHA-256 signature over data with the private key in a PEM file
// (ECDSA in X9.62 DER, RSA PKCS #1 v1.5).
Result<std::string> signWithKeyFile(std::string_view data, const std::string& keyPath);

// A detached DER CMS signature over content made by OpenSSL itself with the key
// file and chain (leaf first), standing in for a session's "SIGN" answer.
Result<std::string> detachedCmsWithKeyFile(std::string_view content, const std::string& keyPath,
                                           const std::vector<std::string>& chain);

}  // namespace kivo::pdfharness
