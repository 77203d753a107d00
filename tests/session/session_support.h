// Helpers of the session tests: signed attributes to sign and checks of results
// with the openssl tool.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/signer_pki.h"
#include "tests/support/test_support.h"

namespace kivo::test {

// A DER SET of CMS signed attributes: content type id-data and a SHA-256
// message digest with the given 32 bytes.
std::string signedAttributes(const std::string& digest);

// Checks a .cms result with openssl: it is DER, verifies over the content
// against the PKI's root, carries content type, message digest and signing time
// as signed attributes, no encapsulated content, and leaf and intermediate but
// not the root. Reports through gtest.
void expectDetachedSignature(const SignerPki& pki, const std::filesystem::path& cms,
                             const std::filesystem::path& content,
                             const std::filesystem::path& leafCertificate);

// Whether a bare signature verifies over data with the certificate's public key
// (SHA-256; ECDSA or RSA PKCS #1 v1.5).
bool verifyBareSignature(const std::filesystem::path& certificatePem, const std::filesystem::path& data,
                         const std::filesystem::path& signature);

}  // namespace kivo::test
