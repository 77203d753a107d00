#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "pdf-signer/commands.h"

namespace kivo::signer {

// One atomic no-replace rename: the destination is never replaced, and a file
// system that can't promise that refuses the rename rather than risking it.
int publishCommand(const std::string& source, const std::string& destination) {
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        return kDone;
    }
    if (errno == EEXIST) return kDestinationExists;
    perror("Could not save signed drawings");
    return kFailed;
}

}  // namespace kivo::signer
