/*
 * Runs a program to its end with posix_spawn, and reads the running executable's path from /proc.
 * spawnAndWait has configure fill a SpawnSetup, spawns with it, then blocks in waitpid until the
 * child ends. The posix_spawn family returns its error numbers directly, while waitpid and
 * readlink leave theirs in errno.
 */
#include "platform/process/spawn.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kivo::process {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        attrOk_ = posix_spawnattr_init(&attr_) == 0;
        actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        // Destroying an object whose init failed is undefined, so each is guarded by its own flag.
        if (actionsOk_) posix_spawn_file_actions_destroy(&actions_);
        if (attrOk_) posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return attrOk_ && actionsOk_; }
    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    bool attrOk_ = false;
    bool actionsOk_ = false;
};

// Configures the child: output to /dev/null, no inherited descriptors beyond
// the standard three, default dispositions for every signal (our SIGPIPE is
// ignored, and a tool should not inherit that) and an empty signal mask.
int configure(SpawnSetup& setup) {
    if (int err = posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) return err;
    if (int err = posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0)) return err;
    // File actions run in the order added; descriptor 0 is left as inherited.
    if (int err = posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1)) return err;

    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    if (int err = posix_spawnattr_setsigdefault(setup.attr(), &all)) return err;
    if (int err = posix_spawnattr_setsigmask(setup.attr(), &none)) return err;
    // Without these flags posix_spawn ignores both signal sets stored above.
    return posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace

Result<Termination> spawnAndWait(const std::string& path, const std::vector<std::string>& arguments) {
    SpawnSetup setup;
    if (!setup.ok()) return errnoError("can't start", path, ENOMEM);
    if (int err = configure(setup)) return errnoError("can't start", path, err);

    std::vector<std::string> argvStrings;
    argvStrings.reserve(arguments.size() + 1);
    argvStrings.push_back(path);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argvStrings.size() + 1);
    // These pointers borrow from argvStrings, which must not change until the spawn returns. Path
    // "/bin/x" with {"a"} gives "/bin/x", "a", nullptr.
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // glibc reports a failed exec (missing file, no permission, bad format) as
    // posix_spawn's own result.
    pid_t pid = -1;
    if (int err = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
        return errnoError("can't start", path, err);
    }

    int status = 0;
    // A signal handler can interrupt the wait; giving up then would leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errnoError("can't wait for", path, errno);
    }
    // With no wait options, a child not killed by a signal has exited: SIGKILL gives {true, 9},
    // exit(3) gives {false, 3}.
    if (WIFSIGNALED(status)) return Termination{true, WTERMSIG(status)};
    return Termination{false, WEXITSTATUS(status)};
}

Result<std::string> ownExecutablePath() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n < 0) return errnoError("readlink", "/proc/self/exe", errno);
    // readlink truncates silently and adds no terminator, so a completely filled buffer may hold a
    // cut path and is refused.
    if (static_cast<size_t>(n) >= sizeof buffer) return errnoError("readlink", "/proc/self/exe", ENAMETOOLONG);
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace kivo::process
