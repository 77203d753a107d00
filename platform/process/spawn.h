// Starting a program by absolute path and waiting for it; the process's own
// executable.
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.h"

namespace kivo::process {

// How a child process ended.
struct Termination {
    bool signaled = false;  // killed by a signal rather than exiting
    int status = 0;         // exit status, or the signal's number when signaled
};

// Starts the executable at path with arguments (argv[0] is path itself), its
// standard output and error on /dev/null, and waits for it. Standard input,
// environment and working directory are inherited; descriptors above 2 are
// closed in the child and signal handling starts from the defaults. Fails only
// when the program can't be started.
Result<Termination> spawnAndWait(const std::string& path, const std::vector<std::string>& arguments);

// The path of the running executable as the kernel reports it: absolute, with
// symbolic links resolved.
Result<std::string> ownExecutablePath();

}  // namespace kivo::process
