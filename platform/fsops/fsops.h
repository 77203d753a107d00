// Privileged file-tree operations, each relative to open directory descriptors
// and never following a link: the service runs them as root on trees that
// users may be able to influence.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/result.h"

namespace kivo::fsops {

// The ids that the copy reads with.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Copies the directory tree at sourcePath to a new entry destName in destDirFd.
// Every source entry is opened, read and listed with the reader's file-system
// ids on the calling thread (so root reads only what the reader could), and
// every destination entry is created as root. Directories, regular files
// (mode & 0755: no special bits, and no one but the owner may write) and links
// (as links) are copied; any other file type fails. A file is copied up to the
// size it had when opened.
// Errors name the errno and the source path. The caller removes a partial copy.
Result<void> copyTree(const std::string& sourcePath, const Credentials& reader, int destDirFd,
                      const std::string& destName);

// Gives name below dirFd and everything in it to uid:gid, links themselves
// included, never following one.
Result<void> chownTree(int dirFd, const std::string& name, uid_t uid, gid_t gid);

// Removes name below dirFd and everything in it; links are removed, not followed.
Result<void> removeTree(int dirFd, const std::string& name);

// Removes the extended attribute from every directory and regular file of the
// tree; ignores every failure.
void removeXattrTree(int dirFd, const std::string& name, const char* attribute);

// Swaps two entries atomically. Ok(true) once swapped, Ok(false) when the file
// system does not offer the exchange for them (nothing changed), else the error.
Result<bool> exchange(int dirA, const std::string& nameA, int dirB, const std::string& nameB);

// The download-origin attribute that desktops set on fetched files.
inline constexpr const char* kOriginAttribute = "user.xdg.origin.url";

}  // namespace kivo::fsops
