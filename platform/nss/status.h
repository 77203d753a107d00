// Status numbers of signing operations and their messages.
//
// Signing reports its outcome as a signed 32-bit status, 0 for success. The
// numbers below are the ones callers act on; every other NSS or NSPR error is
// passed on as its own (negative) error number, which lies in NSS's ranges
// (-8192..-7193 library, -6000..-5001 runtime, -12288..-11289 TLS) and so never
// collides with ours.
#pragma once

#include <prerror.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::nss {

using Status = std::int32_t;

inline constexpr Status kStatusSuccess = 0;
inline constexpr Status kStatusIO = -36;                  // a file can't be read or written
inline constexpr Status kStatusParam = -50;               // the request's data is not acceptable
inline constexpr Status kStatusAllocate = -108;           // out of memory
inline constexpr Status kStatusUserCanceled = -128;       // the user cancelled a prompt
inline constexpr Status kStatusInternalComponent = -2070; // failed without an error code
inline constexpr Status kStatusNotAvailable = -25291;     // the token is missing or unusable
inline constexpr Status kStatusAuthFailed = -25293;       // wrong or locked PIN, not logged in
inline constexpr Status kStatusItemNotFound = -25300;     // the private key can't be found
inline constexpr Status kStatusNoPublicKey = -67734;      // the certificate yields no public key
inline constexpr Status kStatusInvalidAlgorithm = -67747; // the key can't do the algorithm

// The status for an NSS/NSPR error code (PORT_GetError()). No code at all (0)
// gives kStatusInternalComponent. A cancelled PIN prompt looks like a wrong PIN
// to NSS: the caller, which knows about the cancel, turns it into -128 itself.
Status statusFromError(PRErrorCode code);

// Our short message for a status, or nothing when there is none.
std::optional<std::string> statusMessage(Status status);

}  // namespace kivo::nss
