// Privileged file-tree operations, each relative to open directory descriptors
// and never following a link: the service runs them as root on trees that
// users may be able to influence.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

namespace kivo::fsops {

// The ids that the copy reads with.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Runs read on the calling thread with the reader's file-system uid, gid and
// groups and an empty effective capability set, so that the kernel judges every
// access exactly as it would the reader's (no CAP_SYS_PTRACE into /proc, no
// CAP_DAC_*). Root's ids and capabilities are back afterwards, whatever read
// returned. Other threads are not affected. Not to be nested, nor to hold a
// copyTree, which switches by itself.
Result<void> asReader(const Credentials& reader, const std::function<Result<void>()>& read);

// Opens a path that a client named: ordinary links are followed (with the
// caller's rights), a /proc magic link (/proc/<pid>/cwd, /proc/self/fd/<n>,
// /proc/self/root, ...) fails with ELOOP. Call it inside asReader, so that the
// kernel resolves the path with the client's rights. Errors read "open <path>: ...".
Result<UniqueFd> openClientPath(const std::string& path, int flags);

// What a copy may take, by path relative to the copied directory
// ("Contents/MacOS/app"). A directory that is not planned is not created; it is
// only looked through for entries that would have to be refused.
enum class EntryType { directory, file, link };
struct PlannedEntry {
    EntryType type = EntryType::file;
    uint64_t maxSize = 0;  // files: the most bytes the copy may hold
};
// How an entry of the source deviates from the plan.
enum class Deviation {
    notPlanned,       // a file or link the plan does not hold
    otherType,        // planned, but as another type
    tooLarge,         // a file larger than planned
    unsupportedType,  // neither directory, regular file nor link
};
struct CopyPlan {
    std::map<std::string, PlannedEntry> entries;
    // The error to stop with; path is relative to the copied directory.
    std::function<Error(const std::string& path, Deviation)> refusal;
};

// Copies the directory open as sourceDir (named sourcePath in messages) to a new
// entry destName in destDirFd, taking only what plan holds. The whole source is
// first compared with the plan, so a deviation stops the copy before root has
// written anything; the copy then enforces the plan again. Every source entry is
// opened, read and listed as the reader (asReader), every destination entry is
// created as root. Files are copied by several threads, each taking the
// reader's rights for itself; the first failure stops them all. Regular files get mode & 0755 (no special bits, and no one but
// the owner may write); links are copied as links. A file is copied up to the
// size it had when opened, holes kept as holes.
// Errors name the errno and the source path. The caller removes a partial copy.
Result<void> copyTree(int sourceDir, const std::string& sourcePath, const CopyPlan& plan, const Credentials& reader,
                      int destDirFd, const std::string& destName);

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

// What ordinary users may still use on the volume that holds dirFd: bytes and
// inodes (root's reserved blocks excluded), and its block size.
struct FreeSpace {
    uint64_t bytes = 0;
    uint64_t inodes = 0;  // UINT64_MAX where the file system does not count them
    uint64_t blockSize = 4096;
};
Result<FreeSpace> freeSpace(int dirFd);

// The mount point of the volume that holds path (path itself when it cannot be
// told), for messages.
std::filesystem::path volumeOf(const std::filesystem::path& path);

// The download-origin attribute that desktops set on fetched files.
inline constexpr const char* kOriginAttribute = "user.xdg.origin.url";

}  // namespace kivo::fsops
