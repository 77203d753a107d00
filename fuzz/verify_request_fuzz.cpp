// libFuzzer target: the verify request parser must never crash, and whatever it
// accepts must be within the request's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pdf-signer/verify_request.h"
#include "platform/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo::signer;
    if (size > kRequestLimit) return -1;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto certificates = parseRequest(text);
    if (certificates) {
        if (certificates->empty() || certificates->size() > kMaxCertificates) std::abort();
        for (const Bytes& der : *certificates) {
            if (der.empty() || der.size() > kMaxCertificateBytes || !isExactCertificateDer(der)) std::abort();
        }
    }
    // The Base64 decoder on its own: only the canonical text is accepted, so
    // whatever it decodes re-encodes to the same text.
    if (const auto decoded = strictBase64Decode(text)) {
        if (kivo::base64Encode(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())) !=
            text) {
            std::abort();
        }
    }
    return 0;
}
