/*
 * Carries out the status, register and unregister commands on one process-wide service object and
 * prints the outcome as a JSON line. Where root is needed, this executable is started again
 * through pkexec with its output captured in memory files, and a failure there is turned back into
 * one error message. createService must run before any of the commands, and the constants must be
 * set before it.
 */
#include "updater/registration_commands.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/process/spawn.h"
#include "updater/cli.h"
#include "updater/constants.h"
#include "updater/host_app.h"

extern char** environ;

namespace kivo::updater {

using registration::Approval;
using registration::Status;

namespace {

constexpr const char* pkexecPath = "/usr/bin/pkexec";
// Limits how much of a capture is read back, not how much the child may write.
constexpr off_t maxCapturedOutput = 64 * 1024;

// Empty until createService fills it; service() dereferences it without a test.
std::unique_ptr<registration::DaemonService>& serviceObject() {
    static std::unique_ptr<registration::DaemonService> object;
    return object;
}

// Expects the writer to have ended, so that the size is final. pread starts at 0 because the seek,
// like the child's writes, has moved the shared offset. An empty capture or a failed read gives an
// empty text.
std::string capturedText(int fd) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size <= 0) return {};
    std::string text(static_cast<size_t>(std::min(size, maxCapturedOutput)), '\0');
    const ssize_t n = pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// Why an elevated command failed: the error our own program reported as root,
// else the first thing pkexec said, else its exit status.
Error elevatedFailure(const std::string& out, const std::string& err, int status) {
    std::istringstream outLines(out);
    for (std::string line; std::getline(outLines, line);) {
        // With exceptions turned off, a line that is not JSON parses to a discarded value, which
        // is no object and is skipped. The line {"ok":false,"error":"x"} yields "x".
        const auto object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_object() && object.contains("error") && object["error"].is_string()) {
            return Error{object["error"].get<std::string>()};
        }
    }
    std::string text = std::string(pkexecPath) + " failed (" + std::to_string(status) + ")";
    std::istringstream errLines(err);
    for (std::string line; std::getline(errLines, line);) {
        // The first line with text is appended, as in "/usr/bin/pkexec failed (127): <line>".
        if (line.empty()) continue;
        return Error{text + ": " + line};
    }
    return Error{text};
}

// Runs this very executable with arguments through pkexec, so that an
// administrator authenticates and the command runs as root.
Result<void> runAsAdministrator(std::vector<std::string> arguments) {
    auto self = process::ownExecutablePath();
    if (!self) return self.error();
    // Memory files don't fill up like a pipe, so the child can't stall although nothing is read
    // until it has ended. The copies made by adddup2 stay open across exec, the originals don't.
    const UniqueFd out(memfd_create("kivo-pkexec-out", MFD_CLOEXEC));
    const UniqueFd err(memfd_create("kivo-pkexec-err", MFD_CLOEXEC));
    if (!out || !err) return errnoError("memfd_create", errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
    std::vector<std::string> argv = {pkexecPath, *self};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    // Pointers are taken once argv is complete; a later insertion could move the strings and leave
    // them dangling.
    for (auto& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, pkexecPath, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number, so that value is reported and not errno.
    if (spawned != 0) return errnoError("spawn", pkexecPath, spawned);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errnoError("waitpid", pkexecPath, errno);
    }
    // Exit status 1 gives 1, death by SIGTERM gives 15. Success therefore also asks for WIFEXITED
    // below.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    if (WIFEXITED(status) && code == 0) return success();
    return elevatedFailure(capturedText(out.get()), capturedText(err.get()), code);
}

}  // namespace

void createService() {
    serviceObject() = registration::systemdDaemonService(mainBundlePath(), constants().label, constants().teamRequirement);
}

registration::DaemonService& service() { return *serviceObject(); }

std::string statusName(Status status) {
    switch (status) {
        case Status::notRegistered: return "notRegistered";
        case Status::enabled: return "enabled";
        case Status::requiresApproval: return "requiresApproval";
        case Status::notFound: return "notFound";
        case Status::unknown: break;
    }
    return "unknown";
}

void statusCommand() {
    const Status status = service().status();
    printJSON({{"ok", true}, {"status", statusName(status)}, {"bundle", mainBundlePath()}});
    // Exits with 0 whatever the status is; callers learn the state from the JSON line.
    std::exit(0);
}

// The status read back afterwards decides the result, not the attempt's own outcome. A
// registration still waiting for approval counts as success, so both "enabled" and
// "requiresApproval" exit with 0.
int registerCommand(bool quiet) {
    Result<void> attempt = service().registerDaemon(Approval::noPrompt);
    Status status = service().status();
    if (!quiet && status == Status::requiresApproval) {
        // The approval step: ask again, letting polkit's agent ask an administrator.
        (void)service().registerDaemon(Approval::interactive);
        // Read again because the interactive attempt's result is dropped; a declined prompt shows
        // up as an unchanged status.
        status = service().status();
    } else if (!quiet && status == Status::notRegistered && geteuid() != 0 && service().checkBundle()) {
        // Only root can install the units: let an administrator run the registration.
        attempt = runAsAdministrator({"register", "--quiet"});
        status = service().status();
    }
    const bool ok = status == Status::enabled || status == Status::requiresApproval;
    nlohmann::json object = {{"ok", ok}, {"status", statusName(status)}};
    // The error is added when the last kept attempt failed too; otherwise the status name alone
    // tells what is wrong.
    if (!ok && !attempt) object["error"] = attempt.error().message;
    printJSON(object);
    return ok ? 0 : 1;
}

void unregisterCommand() {
    // Only root can remove the unit files: the whole command again, as root.
    const Result<void> result = service().unregisterDaemon([] { return runAsAdministrator({"unregister"}); });
    // Read after the attempt, so both answers below show the state it left behind.
    const Status status = service().status();
    if (result) {
        printJSON({{"ok", true}, {"status", statusName(status)}});
        std::exit(0);
    }
    printJSON({{"ok", false}, {"status", statusName(status)}, {"error", result.error().message}});
    std::exit(1);
}

}  // namespace kivo::updater
