// The property-list dictionary reader on arbitrary bytes: no crash, no
// unbounded time or memory, whatever the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/plist/plist.h"

namespace {

// Touches every value, so that anything the decoder produced is read.
size_t walk(const kivo::plist::Value& value) {
    size_t count = 1;
    if (const auto* text = value.string()) count += text->size();
    if (const auto* array = value.array()) {
        for (const auto& item : *array) count += walk(item);
    }
    if (const auto* dictionary = value.dictionary()) {
        for (const auto& [key, item] : *dictionary) count += key.size() + walk(item);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto dictionary = kivo::plist::parseDictionary(std::as_bytes(std::span(data, size)));
    if (dictionary) {
        size_t count = 0;
        for (const auto& [key, value] : *dictionary) count += key.size() + walk(value);
        if (count == SIZE_MAX) __builtin_trap();  // keeps the walk from being optimised away
    }
    return 0;
}
