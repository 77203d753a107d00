// libFuzzer target: the decoder of the module lister's answer (a child that
// has run third-party module code) must never crash, and whatever it accepts
// is pairs of non-empty texts with an absolute library path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/nss/registered_modules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string records(reinterpret_cast<const char*>(data), size);
    const auto modules = kivo::nss::decodeRegisteredModules(records);
    if (!modules) return 0;
    std::string encoded;
    for (const auto& module : *modules) {
        if (module.name.empty() || module.library.empty() || module.library.front() != '/') std::abort();
        if (module.name.find('\0') != std::string::npos || module.library.find('\0') != std::string::npos) {
            std::abort();
        }
        encoded += module.name + '\0' + module.library + '\0';
    }
    // Accepted means exactly the canonical encoding of what was decoded.
    if (encoded + '\n' != records) std::abort();
    return 0;
}
