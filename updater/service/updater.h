// The exported object of the background service: staging an update (prepare)
// and swapping it in once the application has quit (commit).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
    // Blocks for interval, or until fd (when >= 0) is readable; true if it is.
    virtual bool wait(std::chrono::duration<double> interval, int fd) = 0;
};

WaitClock& systemWaitClock();

inline constexpr std::chrono::duration<double> kPollInterval{0.5};

enum class QuitOutcome { quit, stillRunning };

// Checks at once and then every kPollInterval until kill(pid, 0) fails and
// copiesRunning() is false, or the deadline has passed after one more check.
// A pidfd of pid (when pid > 0) ends a wait early the first time the process
// ends; an unreaped process stays readable, so later waits are plain.
QuitOutcome waitForQuit(pid_t pid, const std::function<bool()>& copiesRunning,
                        std::chrono::duration<double> timeout, WaitClock& clock);

// The processes, other than this one, whose executable is the bundle's main
// executable (bundle/Contents/MacOS/<CFBundleExecutable>), compared by Unicode
// canonical equivalence. Never fails.
std::vector<pid_t> runningCopies(const std::filesystem::path& bundle);

class Updater final : public transport::ExportedObject {
public:
    using PrepareReply = std::function<void(std::optional<std::string> token, std::optional<std::string> error)>;
    using CommitReply = std::function<void(std::optional<std::string> error)>;

    void invoke(const transport::Call& call, const transport::Sender& sender, transport::Reply& reply) override;

    void prepare(const std::string& path, const transport::Sender& sender, const PrepareReply& reply);
    void commit(const std::string& token, int32_t pid, const CommitReply& reply);

private:
    // A staged copy, held by descriptors from the moment its directories were
    // made or found, so that nothing can redirect root between prepare and commit.
    struct StagedUpdate {
        UniqueFd parentDir;  // holds the installed application
        std::string installedName;
        std::filesystem::path installedPath;
        dev_t installedDevice = 0;
        ino_t installedInode = 0;
        UniqueFd stagingDir;
        std::string stagingName;  // ".kivo-update-" + UUID, in parentDir
    };

    static std::map<std::string, StagedUpdate>& staged();
    static std::mutex& lock();
    static Result<void> swap(StagedUpdate& update);
};

}  // namespace kivo::updater
