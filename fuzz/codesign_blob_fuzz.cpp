// Fuzzes reading a signed executable's trailer, blob, code directory and CMS
// data, and decoding resource manifests. The first byte picks the target.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/codesign/codesign.h"
#include "platform/codesign/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    using namespace kivo::codesign;
    switch (data[0] % 4) {
    case 0: {
        // A whole file: what staticCodeFromFd reads from /proc/<pid>/exe.
        kivo::UniqueFd fd(memfd_create("fuzz", MFD_CLOEXEC));
        if (!fd || write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 0;
        auto code = staticCodeFromFd(fd.get());
        if (code) {
            (void)checkValidity(*code, kKnownValidityFlags, nullptr);
            (void)designatedRequirement(*code);
        }
        break;
    }
    case 1:
        (void)detail::decodeBlob(bytes);
        break;
    case 2: {
        auto cd = detail::decodeCodeDirectory(bytes);
        if (cd && detail::encodeCodeDirectory(*cd) != bytes) __builtin_trap();
        break;
    }
    case 3: {
        auto manifest = detail::decodeManifest(bytes);
        if (manifest && detail::encodeManifest(*manifest) != bytes) __builtin_trap();
        break;
    }
    }
    return 0;
}
