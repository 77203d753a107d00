// Who sent a message: the process behind an SCM_PIDFD, its running executable
// and its file-system credentials, all read through one /proc directory
// descriptor that the pidfd proves still belongs to that process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"
#include "platform/codesign/codesign.h"

namespace kivo::transport {

// The ids a process uses for file access.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, sorted
    bool operator==(const Credentials&) const = default;
};

struct SenderProcess {
    pid_t pid = 0;
    UniqueFd procDir;     // /proc/<pid>
    UniqueFd executable;  // /proc/<pid>/exe, the running image
};

// The pid a pidfd names in our PID namespace: 0 when the process lives in
// another namespace, -1 once it has ended.
Result<pid_t> pidOfPidfd(int pidfd);

// Opens /proc/<pid> and the executable of the process behind pidfd, in the
// order that rules out a recycled pid. Refuses a process of another PID
// namespace and one that has ended.
Result<SenderProcess> identifySender(int pidfd);

// File-system uid, gid and supplementary groups from status under procDir.
Result<Credentials> fileSystemCredentials(int procDirFd);

// The connecting peer's credentials (SO_PEERCRED, SO_PEERGROUPS).
Result<Credentials> peerCredentials(int socketFd);

// The pidfd of whoever connected the socket (SO_PEERPIDFD).
Result<UniqueFd> peerPidfd(int socketFd);

// Signature checks of peers' executables, remembered by the executable's
// identity (device, inode, change time, size) and the requirement, so that a
// client's every message and a refused peer's every new connection cost one
// fstat. A pass is kept until the cache is full, and only for an executable
// that no one but root can write: a user who can rewrite a file in place can
// keep all four (a rewrite within one tick of a coarse change time, or on a
// file system whose change time is the settable modification time), so the
// identity proves nothing about what such a file now holds. A refusal is kept
// only for kRefusalLifetime, since a refusal may come from something passing
// (memory or descriptors short while the file was read) and a peer must not be
// shut out for long by it.
class CheckCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kRefusalLifetime{5};
    static constexpr std::size_t kCapacity = 64;  // of passes, and again of refusals

    explicit CheckCache(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

    Result<void> check(int executableFd, const std::string& requirement);
    // How many checks were made in full rather than answered from the cache.
    std::size_t validations() const;

private:
    struct Key {
        codesign::FileIdentity identity;
        std::string requirement;
        bool operator<(const Key& other) const;
    };
    struct Refusal {
        Error error;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<Result<void>> cached(const Key& key);
    // passKept: whether a pass may be remembered (the file only root can write).
    void remember(Key key, const Result<void>& outcome, bool passKept);

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<Key, bool> passed_;
    std::map<Key, Refusal> refused_;
    std::size_t validations_ = 0;
};

}  // namespace kivo::transport
