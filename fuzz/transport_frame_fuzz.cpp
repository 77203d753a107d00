// The service's frame decoder on arbitrary bytes: requests against the Updating
// interface and replies of both its methods. A decoded request must encode back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/transport/frames.h"
#include "updater/service/updating.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivo;
    const std::span<const std::byte> frame(reinterpret_cast<const std::byte*>(data), size);
    const auto& interface = updater::updatingInterface();
    if (auto call = transport::decodeRequest(frame, interface)) {
        const auto again = transport::encodeRequest(interface.methods[call->method], call->arguments);
        if (!again || again->size() != size || !std::equal(again->begin(), again->end(), frame.begin())) std::abort();
    }
    for (const auto& method : interface.methods) (void)transport::decodeReply(frame, method);
    return 0;
}
