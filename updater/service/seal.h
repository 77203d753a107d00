// What an update's own signature seals, read as the client before the service
// copies anything: the copy takes nothing else and no file beyond its sealed
// size, and the free space it needs is known before the first byte is written.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.h"
#include "platform/fsops/fsops.h"

namespace kivo::updater {

struct UpdateSeal {
    fsops::CopyPlan plan;  // refusals read as validation's would
    uint64_t fileBytes = 0;  // the sealed files' sizes added up
};

// Reads the signature of the bundle name below dirFd (no link followed) and
// checks, without reading the sealed files, that it is valid and satisfies the
// maker's requirement and that Info.plist and the resource manifest are the
// ones it seals. sourceDir must be the same directory, opened for the copy.
// Call it with the client's credentials (fsops::asReader). Errors read as
// validation's: "not signed by Kivo: <reason>", "can't read the signature of <name>".
Result<UpdateSeal> readSeal(int dirFd, const std::string& name, int sourceDir);

// The space a copy of plan takes at most: each file rounded up to whole blocks,
// a block for every directory and link. Also the number of entries.
struct SpaceNeeded {
    uint64_t bytes = 0;
    uint64_t inodes = 0;
};
SpaceNeeded spaceNeeded(const fsops::CopyPlan& plan, uint64_t blockSize);

}  // namespace kivo::updater
