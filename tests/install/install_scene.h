// A whole update scene on one machine: an installed, signed Kivo.app whose main
// executable is the stand-in host application, an update archive, the
// background service as root and the user who runs the install command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace kivo::test {

inline constexpr uid_t kUser = 65534;  // the logged-in user of the scene
inline constexpr gid_t kUserGroup = 65534;
inline constexpr uid_t kAppOwner = 4242;  // owner of the installed application
inline constexpr gid_t kAppGroup = 4243;

struct AppOptions {
    std::string version = "2.0";
    std::string name = "Kivo.app";
    bool sign = true;
};

// A running child process, killed and reaped when destroyed.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    Child& operator=(Child&& other) noexcept;
    ~Child();
    pid_t pid() const { return pid_; }
    // Waits for it to end; its exit status (128 + signal when killed), or -1 on timeout.
    int wait(std::chrono::milliseconds timeout);
    void kill(int signal);

private:
    pid_t pid_ = 0;
};

struct InstallRun {
    std::vector<std::string> lines;  // standard output
    std::string err;
    int exitStatus = -1;
};

class UpdateScene {
public:
    // The installed application belongs to owner:group.
    explicit UpdateScene(uid_t owner = kAppOwner, gid_t group = kAppGroup);
    ~UpdateScene();

    // The host applications started inside another PID namespace record pids
    // of that namespace: the scene must not signal those numbers here.
    void forgetRecordedApps() { killRecordedApps_ = false; }
    const std::filesystem::path& record() const { return record_; }

    const std::filesystem::path& installed() const { return installed_; }
    const std::filesystem::path& userDir() const { return userDir_; }
    const std::filesystem::path& userTmp() const { return userTmp_; }

    // A signed bundle of the host application, built in the build area.
    std::filesystem::path makeApp(const AppOptions& options);
    // A zip of the given top-level entries (bundles or files), owned by the user.
    std::filesystem::path zipOf(const std::vector<std::filesystem::path>& entries, const std::string& name = "update.zip");

    // The service as root (or as uid), started from the installed bundle.
    Child startDaemon(std::optional<uid_t> uid = std::nullopt);
    // The host application as the user.
    Child startApp();

    // Runs the install command from the installed bundle as the user. When
    // quitApp is given, the app is asked to quit (and reaped) once the ready
    // line arrives; onReady runs then too.
    InstallRun install(const std::filesystem::path& zip, pid_t appPid, Child* quitApp,
                       const std::function<void()>& onReady = {});

    // Versions recorded by each start of the host application, in order.
    std::vector<std::string> recordedStarts() const;
    // Stops every host application the scene saw start.
    void stopRecordedApps() const;
    // Entries of the installed application's directory other than Kivo.app.
    std::vector<std::string> leftoversBesideApp() const;

private:
    TempDir root_;
    std::filesystem::path installed_, build_, userDir_, userTmp_, record_;
    bool killRecordedApps_ = true;
};

}  // namespace kivo::test
