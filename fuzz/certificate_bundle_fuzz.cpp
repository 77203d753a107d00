// libFuzzer target: reading an answer to a "CA issuers" address must never
// crash, and whatever it returns is within its limit and exact DER.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/nss/certificate_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo::nss;
    constexpr std::size_t kMax = 4;
    const auto certificates = readCertificateBundle(std::span<const unsigned char>(data, size), kMax);
    if (certificates) {
        if (certificates->empty() || certificates->size() > kMax) std::abort();
        for (const DerBytes& der : *certificates) {
            if (!isExactCertificateDer(der)) std::abort();
        }
    }
    return 0;
}
