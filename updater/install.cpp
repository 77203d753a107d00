#include "updater/install.h"

#include "updater/cli.h"

namespace kivo::updater {

int install(const std::string&, int32_t) {
    printJSON({{"ok", false}, {"error", "not running inside Kivo.app"}});
    return 1;
}

}  // namespace kivo::updater
