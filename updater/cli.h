// Command-line helpers of kivo-updater: option lookup, the pid grammar, JSON lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::updater {

// The element after the first occurrence of name in arguments, if there is one.
std::optional<std::string> option(const std::vector<std::string>& arguments, std::string_view name);

// A 32-bit signed decimal: optional single sign, one or more ASCII digits, nothing else.
std::optional<int32_t> parsePid(std::string_view text);

// One object as one compact JSON line on standard output, then flushed. Texts
// that are not valid UTF-8 are printed with the invalid bytes replaced.
void printJSON(const nlohmann::json& object);

}  // namespace kivo::updater
