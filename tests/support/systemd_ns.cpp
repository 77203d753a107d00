/*
 * Boots a private systemd through the harness script and runs programs inside it. The constructor
 * keeps the host pid that the script reports; run() gives that pid to nsenter, and stop() gives it
 * back to the script. A pid of 0 marks it as stopped, so the destructor may follow an explicit
 * stop().
 */
#include "tests/support/systemd_ns.h"

#include <cstdio>
#include <stdexcept>

namespace kivo::test {

std::filesystem::path systemdNamespaceScript() { return KIVO_SYSTEMD_NS_SCRIPT; }

SystemdNamespace::SystemdNamespace(const std::filesystem::path& workdir, const SystemdOptions& options)
    : workdir_(workdir) {
    std::vector<std::string> argv = {systemdNamespaceScript(), "start", workdir.string()};
    if (options.polkitRules) {
        argv.push_back("--polkit-rules");
        argv.push_back(options.polkitRules->string());
    }
    const ProcessResult started = runProgram(argv, {.timeout = std::chrono::seconds(90)});
    const auto output = lines(started.out);
    // The pid comes from the last line, so the script may print others before it. A start killed
    // at the 90-second limit has status 128 + 9 = 137 and throws here too.
    if (started.exitStatus != 0 || output.empty()) {
        throw std::runtime_error("systemd did not start: " + started.err + log());
    }
    pid_ = static_cast<pid_t>(std::stol(output.back()));
}

SystemdNamespace::~SystemdNamespace() { stop(); }

void SystemdNamespace::stop() {
    if (pid_ <= 0) return;
    const ProcessResult stopped = runProgram({systemdNamespaceScript(), "stop", std::to_string(pid_)});
    if (stopped.exitStatus != 0) {
        // Said where it shows; a destructor has no better way to report it.
        std::fprintf(stderr, "stopping the private systemd %d failed: %s\n", static_cast<int>(pid_), stopped.err.c_str());
    }
    pid_ = 0;
}

ProcessResult SystemdNamespace::run(const std::vector<std::string>& argv, const InsideOptions& options) const {
    // nsenter directly, as the script's "run" does: one program start less per call.
    std::vector<std::string> full = {"/usr/bin/nsenter", "-t", std::to_string(pid_), "-m", "-p", "-n", "-u", "-i", "--"};
    if (options.uid) {
        // A uid alone also serves as the group: 1000 gives --regid=1000. setpriv comes after
        // nsenter because entering the namespaces needs the privileges it drops.
        const gid_t gid = options.gid.value_or(*options.uid);
        full.insert(full.end(), {"setpriv", "--reuid=" + std::to_string(*options.uid),
                                 "--regid=" + std::to_string(gid), "--clear-groups", "--"});
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return runProgram(full, {.timeout = options.timeout});
}

std::string SystemdNamespace::log() const {
    // The constructor puts the log into its exception, so an unreadable log must not replace the
    // real error.
    try {
        return readFile(workdir_ / "systemd.log");
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace kivo::test
