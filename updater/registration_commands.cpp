#include "updater/registration_commands.h"

#include <cstdlib>

#include "updater/cli.h"

namespace kivo::updater {

void createService() {}

void statusCommand() {
    printJSON({{"ok", true}, {"status", "unknown"}, {"bundle", ""}});
    std::exit(0);
}

int registerCommand(bool) {
    printJSON({{"ok", false}, {"status", "unknown"}});
    return 1;
}

void unregisterCommand() {
    printJSON({{"ok", false}, {"status", "unknown"}, {"error", "not implemented"}});
    std::exit(1);
}

}  // namespace kivo::updater
