// Fuzzes the resource manifest reader: a manifest that decodes encodes back to
// the same bytes, and its paths are valid relative paths in strictly increasing
// order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/codesign/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivo::codesign::detail;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto manifest = decodeManifest(bytes);
    if (!manifest) return 0;
    if (encodeManifest(*manifest) != bytes) __builtin_trap();
    for (const auto& [path, entry] : *manifest) {
        if (!validRelativePath(path)) __builtin_trap();
        if (entry.kind == EntryKind::link && (entry.target.empty() || entry.target.size() > kMaxPath)) __builtin_trap();
    }
    return 0;
}
