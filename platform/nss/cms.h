// Detached CMS signatures with NSS's encoder.
#pragma once

#include <cert.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/nss/status.h"

namespace kivo::nss {

// A DER CMS ContentInfo of type SignedData over content, detached: SHA-256, the
// certificate's key as the only signer, the signing-time signed attribute (so
// content type and message digest are signed too), and the signer's chain up to
// and not including the root. The content goes to the encoder in one update.
// The key is looked up by the certificate; the caller authenticates its token
// first. On failure der is left unchanged and the NSS error's status is given.
Status encodeDetachedSignature(CERTCertificate* signer, std::span<const unsigned char> content, std::string& der);

// The DER form of a BER encoding: indefinite lengths made definite, lengths
// minimal, constructed OCTET STRINGs joined into one. Nothing for malformed input
// or trailing bytes.
std::optional<std::string> berToDer(std::string_view ber);

}  // namespace kivo::nss
