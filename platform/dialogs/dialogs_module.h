// The table of dialog functions that the GTK module gives the program that
// loads it; both sides are built from this header in the same build.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs/dialogs.h"

namespace kivo::dialogs::module {

// Counted up whenever the table changes, so a stale module is refused.
constexpr int kVersion = 1;

// The functions of dialogs.h, in the module. Texts are valid UTF-8.
struct Table {
    int version;
    bool (*startInterface)();
    bool (*confirm)(const std::string& message, const std::string& details, const std::string& acceptTitle,
                    const std::string& cancelTitle);
    std::optional<std::size_t> (*choose)(const std::vector<ChoiceRow>& rows, const std::string& message,
                                         const std::string& acceptTitle);
    std::optional<std::string> (*askPin)(const std::string& tokenName, bool retry);
};

// The module's file name, beside the program's executable.
constexpr const char* kFileName = "kivo-pdf-signer-dialogs.so";

}  // namespace kivo::dialogs::module

// The module's one exported symbol.
extern "C" const kivo::dialogs::module::Table* kivo_dialogs_module();
