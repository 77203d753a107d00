// The verify command's request: reading it from a descriptor within its limit
// and decoding it strictly into certificate bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::signer {

// 16 certificates of the largest size, each 87,392 bytes with its JSON framing.
inline constexpr std::size_t kRequestLimit = 1'398'272;
inline constexpr std::size_t kReadPiece = 65'536;
inline constexpr std::size_t kMaxCertificates = 16;
// The Base64 length of kMaxCertificateBytes.
inline constexpr std::size_t kMaxCertificateText = 87'384;
inline constexpr std::size_t kMaxCertificateBytes = 65'536;

using Bytes = std::vector<unsigned char>;

// Reads fd to its end in pieces of at most kReadPiece bytes. Nothing when the
// read fails or more than kRequestLimit bytes arrive; in that case reading
// stops at kRequestLimit + 1 bytes and the rest stays unread.
std::optional<std::string> readRequest(int fd);

// Standard Base64 (RFC 4648 alphabet) with exact "=" padding: no whitespace,
// no missing or extra padding, and unused trailing bits zero, so every byte
// sequence has exactly one accepted text.
std::optional<Bytes> strictBase64Decode(std::string_view text);

// True when der is exactly one X.509 certificate in DER: it decodes and
// re-encodes to the same bytes (no trailing bytes, no indefinite or
// non-minimal lengths).
bool isExactCertificateDer(std::span<const unsigned char> der);

// The certificates of a request, the one to judge first. Nothing when the
// request is not a JSON object whose "certificates" member is an array of 1 to
// 16 strings, each within kMaxCertificateText characters, strict Base64 of
// 1 to kMaxCertificateBytes bytes that are exactly one DER certificate.
// Other members are ignored, repeated or not; a repeated top-level
// "certificates" member is ambiguous, so the request is refused.
std::optional<std::vector<Bytes>> parseRequest(std::string_view request);

// The verdict's error word for a failed evaluation's status number (none:
// the evaluation gave no error): "expired", "not-yet-valid", "revoked",
// "untrusted" or "verification-failed".
std::string_view trustError(std::optional<int> status);

}  // namespace kivo::signer
