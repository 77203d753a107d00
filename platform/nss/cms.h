// Detached CMS signatures with NSS's encoder.
#pragma once

#include <cert.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/nss/status.h"

namespace kivo::nss {

// Where the content of a signature comes from, piece by piece: fills the start
// of buffer and gives how many bytes it put there, 0 at the end of the content,
// or nothing when the content can't be read.
using ContentReader = std::function<std::optional<std::size_t>(std::span<unsigned char> buffer)>;

// A DER CMS ContentInfo of type SignedData over the content that read gives,
// detached: SHA-256, the certificate's key on token as the only signer, the
// signing-time signed attribute (so content type and message digest are signed
// too), and the signer's chain up to and not including the root. The content
// goes to the encoder in pieces of pieceSize bytes as it is read, so memory
// does not grow with it. The key is the one on token even when other tokens
// hold the same certificate; the caller authenticates the token first. On
// failure der is left unchanged: -36 when read fails, else the NSS error's status.
Status encodeDetachedSignature(CERTCertificate* signer, PK11SlotInfo* token, const ContentReader& read,
                               std::size_t pieceSize, std::string& der);

// The DER form of a BER encoding: indefinite lengths made definite, lengths
// minimal, constructed OCTET STRINGs joined into one. Nothing for malformed input
// or trailing bytes.
std::optional<std::string> berToDer(std::string_view ber);

}  // namespace kivo::nss
