// A private systemd booted as PID 1 in namespaces (systemd-ns.sh), for tests
// that register and run services without changing the host. Needs root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kivo::test {

struct SystemdOptions {
    // Installed as the only local polkit rules file inside.
    std::optional<std::filesystem::path> polkitRules;
};

struct InsideOptions {
    std::optional<uid_t> uid;  // run as this user (and gid, unless given); no supplementary groups
    std::optional<gid_t> gid;
    std::chrono::milliseconds timeout{60000};
};

class SystemdNamespace {
public:
    // Boots it; workdir (an existing directory) receives its console log.
    // Throws when systemd does not come up.
    explicit SystemdNamespace(const std::filesystem::path& workdir, const SystemdOptions& options = {});
    ~SystemdNamespace();
    SystemdNamespace(const SystemdNamespace&) = delete;
    SystemdNamespace& operator=(const SystemdNamespace&) = delete;

    // The host's pid of that systemd.
    pid_t pid() const { return pid_; }

    // Runs argv (argv[0] a path or a command found on PATH) inside its mount,
    // PID, network, UTS and IPC namespaces.
    ProcessResult run(const std::vector<std::string>& argv, const InsideOptions& options = {}) const;

    // SIGKILL to its PID 1, which ends everything inside; then its cgroup goes.
    void stop();

    // The console log, for failure messages.
    std::string log() const;

private:
    std::filesystem::path workdir_;
    pid_t pid_ = 0;
};

// The harness script, for shell users (the demonstration).
std::filesystem::path systemdNamespaceScript();

}  // namespace kivo::test
