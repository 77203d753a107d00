// The background update service (kivo-updater daemon).
#pragma once

namespace kivo::updater {

[[noreturn]] void runDaemon();

}  // namespace kivo::updater
