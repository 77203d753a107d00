/*
 * Stateless helpers for the updater's commands: they pick option values out of the argument list,
 * turn a pid text into a number and print results as JSON lines. Bad input gives an empty
 * optional, leaving the message to the caller.
 */
#include "updater/cli.h"

#include <cstdio>
#include <limits>

namespace kivo::updater {

std::optional<std::string> option(const std::vector<std::string>& arguments, std::string_view name) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != name) continue;
        // The next element is taken whatever it looks like: in "--zip --pid 5" the value of
        // "--zip" is "--pid".
        if (i + 1 < arguments.size()) return arguments[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<int32_t> parsePid(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate the magnitude in 64 bits; stop as soon as it cannot fit.
    int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        // The limit is one above the maximum because -2147483648 is valid. "2147483648" passes
        // here and is refused by the range check below.
        if (magnitude > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

void printJSON(const nlohmann::json& object) {
    std::string text;
    try {
        text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return;  // nothing is printed when the object can't be serialised
    }
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    // A reader on a pipe gets the line now, while the command may still be working.
    std::fflush(stdout);
}

}  // namespace kivo::updater
