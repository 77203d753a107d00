// Producing signatures: the signing tool and the test fixtures use this; the
// programs themselves only verify.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace kivo::codesign {

// A private key with its certificate and the chain above it (PEM files).
class SigningIdentity {
public:
    struct Parts;
    explicit SigningIdentity(std::unique_ptr<Parts> parts);
    SigningIdentity(SigningIdentity&&) noexcept;
    ~SigningIdentity();
    const Parts& parts() const { return *parts_; }
    // The certificate's subject OU, or empty.
    std::string team() const;

private:
    std::unique_ptr<Parts> parts_;
};

// chainPath may be empty; it holds the intermediates (and optionally the root).
Result<SigningIdentity> loadSigningIdentity(const std::filesystem::path& keyPath, const std::filesystem::path& certPath,
                                            const std::filesystem::path& chainPath);

struct SignOptions {
    std::string identifier;   // empty: a bundle's CFBundleIdentifier, an executable's file name
    std::string requirement;  // designated requirement to store; empty: none (the default applies)
    bool deep = false;        // sign nested executables and bundles first
    std::optional<int64_t> signingTime;  // seconds since the epoch to record; none: now
};

// The bytes to append to code whose code directory (encoded as
// docs/CODE_SIGNATURE_FORMAT.md describes) is codeDirectory: the signature blob
// with identity's CMS signature over it, then the trailer. The signer uses it;
// the tests and benchmarks use it to make signatures the signer would refuse.
Result<std::string> signatureFor(const std::string& codeDirectory, const SigningIdentity& identity);

// Signs an executable or a bundle in place (an executable's old signature is
// replaced; the file is rewritten through a temporary and a rename).
Result<void> signCode(const std::filesystem::path& path, const SigningIdentity& identity, const SignOptions& options);

}  // namespace kivo::codesign
