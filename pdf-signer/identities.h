// The user's signing identities: certificates with a private key that may sign.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/nss/nss_ptr.h"

namespace kivo::signer {

// A certificate together with the token (slot) that holds its key: the same
// certificate on two tokens is two identities.
struct Identity {
    nss::UniqueCertificate certificate;
    nss::UniqueSlot slot;
};

// Usable identities in key-store order: valid now, key may sign, and the
// key-usage and extended-key-usage filters passed. Never fails.
std::vector<Identity> signingIdentities();

// The subject's common name, else its e-mail address, else its organization,
// else "your digital ID".
std::string identityName(const Identity& identity);
std::optional<std::string> certificateData(const Identity& identity);       // DER
std::optional<std::string> certificateFingerprint(const Identity& identity);  // 64 lowercase hex
std::vector<std::string> identityChain(const Identity& identity);           // leaf first, no root

}  // namespace kivo::signer
