// The SoftHSM2 token of a SignerPki seen through a card reader whose card the
// test takes out and puts back (the forwarding module pkcs11_forward.cpp).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/signer_pki.h"

namespace kivo::test {

class TokenReader {
public:
    // Registers the reader in the PKI's database in place of SoftHSM2's own
    // module; the token must have been added. The token starts in the reader.
    explicit TokenReader(SignerPki& pki);

    // NSS notices a change at the next presence check it makes, at most once
    // a second; these wait past that interval.
    void takeOut() const;
    void putBack() const;

    // How many signatures the token has made.
    int signatures() const;

    // KIVO_TOKEN_PRESENCE and KIVO_TOKEN_LOG for programs using the reader.
    std::map<std::string, std::string> environment() const;
    // Sets them in this process.
    void activate() const;

private:
    std::filesystem::path presence_;
    std::filesystem::path log_;
};

}  // namespace kivo::test
