/*
 * Turns a pidfd or a connected socket into facts about the process behind it, and checks its
 * executable against a signing requirement. identifySender() opens the process's /proc directory
 * and executable; fileSystemCredentials() reads through that same directory, and
 * CheckCache::check() takes the executable's descriptor. The functions that take a socket describe
 * whoever connected it, which need not be the sender of a given message. The cache is shared
 * between threads, and its mutex guards both maps and the counter.
 */
#include "platform/transport/peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <tuple>

#include "platform/transport/socket_io.h"

namespace kivo::transport {

namespace {

constexpr int kSoPeerGroups = 59;
constexpr std::size_t kMaxProcFileBytes = 64 * 1024;

// Reads a small /proc file through an open directory (or AT_FDCWD).
Result<std::string> readProcFile(int dirFd, const char* name) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errnoError("open", name, errno);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errnoError("read", name, errno);
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk, so the text passes the limit by at most one buffer before the
        // read fails.
        if (text.size() > kMaxProcFileBytes) return Error{std::string("read ") + name + ": too large"};
    }
    return text;
}

// The value after "<key>:" on its own line.
std::string_view field(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline ends at the end of the text.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            return line.substr(key.size() + 1);
        }
        at = end + 1;
    }
    // A missing key and an empty value look the same, so callers that need a number check how many
    // they got.
    return {};
}

// Appends the numbers separated by blanks; empty text succeeds and adds none. Anything else fails,
// but may leave earlier numbers in out: "12 x" adds 12 and returns false. A minus sign is accepted
// only for a signed T.
template <class T>
bool parseNumbers(std::string_view text, std::vector<T>& out) {
    std::size_t at = 0;
    while (true) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at == text.size()) return true;
        T value{};
        const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
        if (ec != std::errc()) return false;
        out.push_back(value);
        at = static_cast<std::size_t>(end - text.data());
    }
}

// Owned by root and writable by neither group nor others (an ACL granting
// anyone write shows in the group bits).
bool onlyRootCanWrite(int fd) {
    struct stat st {};
    // A failed fstat counts as writable by others, so the pass is not remembered.
    return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<pid_t> pidOfPidfd(int pidfd) {
    const std::string fdinfo = "/proc/self/fdinfo/" + std::to_string(pidfd);
    auto content = readProcFile(AT_FDCWD, fdinfo.c_str());
    if (!content) return content.error();
    // Signed, because the line reads -1 once the process has ended. A descriptor that is not a
    // pidfd has no such line and yields no value.
    std::vector<long> values;
    if (!parseNumbers(field(*content, "Pid"), values) || values.size() != 1) return Error{"not a pidfd"};
    return static_cast<pid_t>(values[0]);
}

Result<SenderProcess> identifySender(int pidfd) {
    auto pid = pidOfPidfd(pidfd);
    if (!pid) return pid.error();
    if (*pid == 0) return Error{"the sender runs in another PID namespace"};
    if (*pid < 0) return Error{"the sender has ended"};
    SenderProcess sender;
    sender.pid = *pid;
    // Opened before the signal below. The other way round, the process could end and its pid be
    // reused between the two steps.
    sender.procDir.reset(::open(("/proc/" + std::to_string(*pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!sender.procDir) return errnoError("open /proc of the sender", errno);
    // Alive now means the directory just opened is that process, not a successor with its pid.
    // EPERM (a client asking about a root service) still says the process exists.
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno != EPERM) {
        return errnoError("the sender has ended", errno);
    }
    // No O_NOFOLLOW here, since exe is itself a link. It leads to the running image even when the
    // file at that path has been replaced or deleted.
    sender.executable.reset(::openat(sender.procDir.get(), "exe", O_RDONLY | O_CLOEXEC));
    if (!sender.executable) return errnoError("open the sender's executable", errno);
    return sender;
}

Result<Credentials> fileSystemCredentials(int procDirFd) {
    auto status = readProcFile(procDirFd, "status");
    if (!status) return status.error();
    std::vector<uint32_t> uids, gids, groups;
    // Uid and Gid list the real, effective, saved and file-system ids.
    if (!parseNumbers(field(*status, "Uid"), uids) || uids.size() != 4 || !parseNumbers(field(*status, "Gid"), gids) ||
        gids.size() != 4 || !parseNumbers(field(*status, "Groups"), groups)) {
        return Error{"unreadable credentials of the sender"};
    }
    // Index 3 is the file-system id: a line of 1000, 0, 0, 1000 gives uid 1000 although the
    // effective id is 0.
    Credentials credentials{uids[3], gids[3], std::vector<gid_t>(groups.begin(), groups.end())};
    // Sorted and without duplicates, as in peerCredentials(), so that equal sets of groups compare
    // equal.
    std::sort(credentials.groups.begin(), credentials.groups.end());
    credentials.groups.erase(std::unique(credentials.groups.begin(), credentials.groups.end()), credentials.groups.end());
    return credentials;
}

Result<UniqueFd> peerPidfd(int socketFd) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &length) != 0) return errnoError("getsockopt SO_PEERPIDFD", errno);
    // Owned before the checks, so an early return still closes it.
    UniqueFd owned(pidfd);
    if (length != sizeof pidfd || pidfd < 0) return Error{"getsockopt SO_PEERPIDFD: no pidfd"};
    return owned;
}

Result<Credentials> peerCredentials(int socketFd) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        return errnoError("getsockopt SO_PEERCRED", errno);
    }
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socketFd, SOL_SOCKET, kSoPeerGroups, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || groups.size() >= 65536) return errnoError("getsockopt SO_PEERGROUPS", errno);
        // On ERANGE the kernel has stored the size it needs in bytes. With 100 groups the first
        // try offers 64 entries, the second max(128, 100) = 128, and the result is then cut to
        // 100.
        groups.resize(std::max<std::size_t>(groups.size() * 2, bytes / sizeof(gid_t)));
    }
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return Credentials{peer.uid, peer.gid, std::move(groups)};
}

// The requirement is part of the key, so a pass under one requirement says nothing about another.
bool CheckCache::Key::operator<(const Key& other) const {
    return std::tie(identity.device, identity.inode, identity.ctimeSeconds, identity.ctimeNanoseconds, identity.size,
                    requirement) < std::tie(other.identity.device, other.identity.inode, other.identity.ctimeSeconds,
                                            other.identity.ctimeNanoseconds, other.identity.size, other.requirement);
}

// An empty optional means that a full check is needed. A refusal made at second 0 answers until
// just before second 5, then is dropped here.
std::optional<Result<void>> CheckCache::cached(const Key& key) {
    std::lock_guard guard(mutex_);
    if (passed_.count(key)) return success();
    const auto refusal = refused_.find(key);
    if (refusal == refused_.end()) return std::nullopt;
    if (clock_() < refusal->second.until) return Result<void>(refusal->second.error);
    refused_.erase(refusal);
    return std::nullopt;
}

void CheckCache::remember(Key key, const Result<void>& outcome, bool passKept) {
    std::lock_guard guard(mutex_);
    ++validations_;
    if (outcome) {
        if (!passKept) return;
        // Emptying the whole map costs only repeated checks, never a wrong answer.
        if (passed_.size() >= kCapacity) passed_.clear();
        passed_[std::move(key)] = true;
        return;
    }
    const auto now = clock_();
    // Expired refusals go first; the map is emptied only if all its entries are still in force.
    if (refused_.size() >= kCapacity) std::erase_if(refused_, [&](const auto& entry) { return entry.second.until <= now; });
    if (refused_.size() >= kCapacity) refused_.clear();
    // Two threads may have checked the same key at once, so this replaces an existing entry and
    // renews its time.
    refused_.insert_or_assign(std::move(key), Refusal{outcome.error(), now + kRefusalLifetime});
}

// The mutex is not held during the full check, so a slow one does not delay other connections.
// Failing to read the identity is returned but not remembered, as there is no key to store it
// under.
Result<void> CheckCache::check(int executableFd, const std::string& requirement) {
    auto identity = codesign::fileIdentity(executableFd);
    if (!identity) return identity.error();
    Key key{*identity, requirement};
    if (auto known = cached(key)) return *known;
    auto checked = codesign::checkExecutableFd(executableFd, requirement);
    remember(std::move(key), checked, onlyRootCanWrite(executableFd));
    return checked;
}

std::size_t CheckCache::validations() const {
    std::lock_guard guard(mutex_);
    return validations_;
}

}  // namespace kivo::transport
