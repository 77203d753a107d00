#include "updater/service/daemon.h"

#include <unistd.h>

namespace kivo::updater {

void runDaemon() {
    for (;;) pause();
}

}  // namespace kivo::updater
