// Fuzzes the code-requirement parser: any text compiles or fails with a
// message, and a compiled requirement's canonical text compiles to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/codesign/codesign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto requirement = kivo::codesign::compileRequirement(text);
    if (!requirement) {
        if (requirement.error().message.empty()) __builtin_trap();
        return 0;
    }
    std::string canonical = requirement->text();
    auto again = kivo::codesign::compileRequirement(canonical);
    if (!again || again->text() != canonical) __builtin_trap();
    return 0;
}
