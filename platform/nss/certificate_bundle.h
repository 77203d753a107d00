// Reading the certificates of an answer to a "CA issuers" address (RFC 5280
// 4.2.2.1), as servers give them: one DER certificate, a PKCS#7 SignedData
// "certs-only" bundle (".p7c"), or PEM text with CERTIFICATE or PKCS7 blocks.
// Needs no NSS initialisation.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kivo::nss {

using DerBytes = std::vector<unsigned char>;

// True when der is exactly one X.509 certificate in DER: it decodes and
// re-encodes to the same bytes (no trailing bytes, no indefinite or
// non-minimal lengths).
bool isExactCertificateDer(std::span<const unsigned char> der);

// Every certificate of the answer, in its order. Strict about what it reads:
// binary answers are exact DER; in PEM text, blocks of other kinds and text
// between blocks are skipped, but a CERTIFICATE or PKCS7 block must decode
// exactly. Nothing when the answer is none of these forms, holds no
// certificate or more than maxCertificates.
std::optional<std::vector<DerBytes>> readCertificateBundle(std::span<const unsigned char> answer,
                                                           std::size_t maxCertificates);

}  // namespace kivo::nss
