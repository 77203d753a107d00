// Running a system tool and waiting for it.
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.h"

namespace kivo::updater {

// Runs the executable at the absolute path with arguments (without the program
// name), its output on /dev/null, and waits. 0 on status 0; "<tool> failed
// (<status>)" otherwise (a signal's number for a killed tool); a launch
// failure gives the platform's error text.
Result<int> run(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace kivo::updater
