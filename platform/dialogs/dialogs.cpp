// The dialogs as the program sees them: the GTK module is loaded by the first
// startInterface() only, so that commands which never show a window (verify,
// list, publish) don't load and relocate GTK and the sixty-odd libraries
// behind it, which cost more than their own work.
#include "platform/dialogs/dialogs.h"

#include <dlfcn.h>

#include "platform/base/text.h"
#include "platform/dialogs/dialogs_module.h"
#include "platform/process/spawn.h"

namespace kivo::dialogs {

namespace {

const module::Table* loadedTable = nullptr;

// The module beside the program's own executable (by its absolute path, never
// a search), kept loaded for the rest of the process: GTK can't be unloaded.
const module::Table* loadModule() {
    const Result<std::string> self = process::ownExecutablePath();
    if (!self) return nullptr;
    const std::string path = self->substr(0, self->rfind('/') + 1) + module::kFileName;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    using Entry = const module::Table* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, "kivo_dialogs_module"));
    const module::Table* table = entry ? entry() : nullptr;
    if (!table || table->version != module::kVersion) return nullptr;
    return table;
}

// GTK takes UTF-8 only: invalid sequences become U+FFFD.
std::string shown(const std::string& text) { return validUtf8(text); }

}  // namespace

bool startInterface() {
    if (!loadedTable) loadedTable = loadModule();
    return loadedTable && loadedTable->startInterface();
}

bool confirm(const std::string& message, const std::string& details, const std::string& acceptTitle,
             const std::string& cancelTitle) {
    if (!loadedTable) return false;
    return loadedTable->confirm(shown(message), shown(details), shown(acceptTitle), shown(cancelTitle));
}

std::optional<std::size_t> choose(const std::vector<ChoiceRow>& rows, const std::string& message,
                                  const std::string& acceptTitle) {
    if (!loadedTable) return std::nullopt;
    std::vector<ChoiceRow> shownRows;
    shownRows.reserve(rows.size());
    for (const auto& row : rows)
        shownRows.push_back({shown(row.name), shown(row.issuer), shown(row.expiry), shown(row.token)});
    return loadedTable->choose(shownRows, shown(message), shown(acceptTitle));
}

std::optional<std::string> askPin(const std::string& tokenName, bool retry) {
    if (!loadedTable) return std::nullopt;
    return loadedTable->askPin(shown(tokenName), retry);
}

}  // namespace kivo::dialogs
