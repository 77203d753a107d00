// The install command: unpack an update and hand it to the background service.
#pragma once

#include <cstdint>
#include <string>

namespace kivo::updater {

// Returns the exit status, 0 or 1.
int install(const std::string& zip, int32_t pid);

}  // namespace kivo::updater
