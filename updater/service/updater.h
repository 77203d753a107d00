// The exported object of the background service: staging an update (prepare)
// and swapping it in once the application has quit (commit).
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"
#include "platform/transport/listener.h"

namespace kivo::updater {

// Time for the commit's wait, so that the wait can be driven by a test clock.
class WaitClock {
public:
    virtual ~WaitClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Blocks for interval, or until one of fds is readable; sets the revents
    // of those that are.
    virtual void wait(std::chrono::duration<double> interval, std::span<pollfd> fds) = 0;
};

WaitClock& systemWaitClock();

inline constexpr std::chrono::duration<double> kPollInterval{0.5};

enum class QuitOutcome { quit, stillRunning };

// Checks at once and then every kPollInterval until kill(pid, 0) fails and
// copiesRunning() lists no process, or the deadline has passed after one more
// check. Each waited-for process (pid when above 0, then each running copy)
// is watched through its pidfd, so that its end ends the wait at once; a
// readable pidfd counts as an ended process, even while it is still unreaped.
QuitOutcome waitForQuit(pid_t pid, const std::function<std::vector<pid_t>()>& copiesRunning,
                        std::chrono::duration<double> timeout, WaitClock& clock);

std::vector<pid_t> runningCopies(const std::filesystem::path& bundle);

// Budgets of staged updates. A user has at most kMaxStagedPerUser staged (a new
// prepare removes that user's oldest) and as many being prepared at once; an
// update left uncommitted for kStagedLifetime is removed. A prepare leaves
// kFreeSpaceReserve bytes and kFreeInodesReserve inodes of the volume free.
inline constexpr std::size_t kMaxStagedPerUser = 4;
inline constexpr std::chrono::seconds kStagedLifetime{3600};
inline constexpr uint64_t kFreeSpaceReserve = uint64_t{64} << 20;
inline constexpr uint64_t kFreeInodesReserve = 4096;

struct StagedRecord {
    std::string token;
    uid_t uid = 0;
    std::chrono::steady_clock::time_point staged;
};

// The tokens to remove at now: every update staged kStagedLifetime ago or
// earlier, and each user's oldest beyond kMaxStagedPerUser.
std::vector<std::string> stagedToRemove(std::vector<StagedRecord> staged, std::chrono::steady_clock::time_point now);

// A directory's identity, recorded at prepare and compared at commit.
struct DirectoryId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const DirectoryId&) const = default;
};

class Updater final : public transport::ExportedObject {
public:
    using PrepareReply = std::function<void(std::optional<std::string> token, std::optional<std::string> error)>;
    using CommitReply = std::function<void(std::optional<std::string> error)>;

    void invoke(const transport::Call& call, const transport::Sender& sender, transport::Reply& reply) override;

    void prepare(const std::string& path, const transport::Sender& sender, const PrepareReply& reply);
    // Only the user who prepared the update (the sender's uid) can commit it;
    // to anyone else its token is unknown.
    void commit(const std::string& token, int32_t pid, const transport::Sender& sender, const CommitReply& reply);

private:
    // A staged copy, known by names and the identities of its directories, so
    // that it holds no descriptor while it waits: commit reopens each by name
    // and refuses anything but the directories recorded at prepare.
    struct StagedUpdate {
        uid_t uid = 0;
        std::chrono::steady_clock::time_point staged;
        std::filesystem::path parentPath;  // holds the installed application
        DirectoryId parent;
        std::string installedName;
        std::filesystem::path installedPath;
        DirectoryId installed;
        std::string stagingName;  // ".kivo-update-" + UUID, in the parent
        DirectoryId staging;
        uid_t owner = 0;  // of the installed bundle, given to the staged copy at prepare
        gid_t group = 0;
    };

    static std::map<std::string, StagedUpdate>& staged();
    static std::mutex& lock();
    // Exchanges the staged copy and the installed bundle; the old bundle is
    // left in the staging directory, or (where the file system has no
    // exchange) under the name returned, in the parent.
    static Result<std::optional<std::string>> swap(const StagedUpdate& update, int parent, int staging);
    // Removes the staged copy, if its name still holds the directory made for it.
    static void discard(const StagedUpdate& update);
    // Removes the expired updates, and uid's oldest beyond the budget.
    static void sweep();
};

}  // namespace kivo::updater
