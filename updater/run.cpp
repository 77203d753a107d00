/*
 * Turns a tool's launch failure, nonzero status or death by signal into one error Result, so
 * callers test only for success.
 */
#include "updater/run.h"

#include <filesystem>

#include "platform/process/spawn.h"
#include "updater/update_error.h"

namespace kivo::updater {

Result<int> run(const std::string& path, const std::vector<std::string>& arguments) {
    auto termination = process::spawnAndWait(path, arguments);
    if (!termination) return termination.error();
    if (termination->status == 0 && !termination->signaled) return 0;
    // The message drops the directory: /usr/bin/tar ending with status 2 gives "tar failed (2)".
    const std::string tool = std::filesystem::path(path).filename().string();
    return toError(UpdateError{tool + " failed (" + std::to_string(termination->status) + ")"});
}

}  // namespace kivo::updater
