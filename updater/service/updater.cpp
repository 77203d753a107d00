#include "updater/service/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <variant>

#include "platform/base/text.h"
#include "platform/fsops/fsops.h"
#include "platform/transport/main_queue.h"
#include "updater/constants.h"
#include "updater/host_app.h"
#include "updater/service/updating.h"
#include "updater/service/validate.h"
#include "updater/update_error.h"

namespace kivo::updater {

namespace fs = std::filesystem;

namespace {

constexpr auto kExitDelay = std::chrono::seconds(1);

class SystemWaitClock final : public WaitClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    bool wait(std::chrono::duration<double> interval, int fd) override {
        const auto until = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        if (fd < 0) {
            std::this_thread::sleep_until(until);
            return false;
        }
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now()).count();
            struct pollfd p = {fd, POLLIN, 0};
            const int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (n > 0) return true;
            if (n == 0 || errno != EINTR) return false;
        }
    }
};

// The canonical decomposition, so that equal texts compare equal byte for byte.
std::string canonical(std::string_view text) {
    const std::string valid = validUtf8(text);
    utf8proc_uint8_t* decomposed = utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()));
    if (!decomposed) return valid;
    std::string result(reinterpret_cast<const char*>(decomposed));
    std::free(decomposed);
    return result;
}

transport::Value value(const std::optional<std::string>& text) {
    if (text) return *text;
    return transport::Null{};
}

fsops::Credentials fsCredentials(const transport::Credentials& c) { return {c.uid, c.gid, c.groups}; }

bool sameFile(int dirFd, const std::string& name, dev_t device, ino_t inode) {
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == device && st.st_ino == inode;
}

}  // namespace

WaitClock& systemWaitClock() {
    static SystemWaitClock clock;
    return clock;
}

QuitOutcome waitForQuit(pid_t pid, const std::function<bool()>& copiesRunning, std::chrono::duration<double> timeout,
                        WaitClock& clock) {
    UniqueFd pidfd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    const auto deadline = clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    for (;;) {
        if (::kill(pid, 0) != 0 && !copiesRunning()) return QuitOutcome::quit;
        if (clock.now() >= deadline) return QuitOutcome::stillRunning;
        if (clock.wait(kPollInterval, pidfd.get())) pidfd.reset();
    }
}

std::vector<pid_t> runningCopies(const fs::path& bundle) {
    const auto executable = bundleInfo(bundle).text("CFBundleExecutable");
    if (!executable) return {};
    const std::string expected = canonical((bundle / "Contents/MacOS" / *executable).string());
    std::vector<pid_t> copies;
    DIR* proc = ::opendir("/proc");
    if (!proc) return copies;
    const pid_t self = ::getpid();
    char target[PATH_MAX];
    while (const struct dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (errno != 0 || end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT_MAX || pid == self) continue;
        const std::string link = std::string(entry->d_name) + "/exe";
        const ssize_t n = ::readlinkat(::dirfd(proc), link.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
        if (canonical(std::string_view(target, static_cast<size_t>(n))) == expected) copies.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return copies;
}

std::map<std::string, Updater::StagedUpdate>& Updater::staged() {
    static std::map<std::string, StagedUpdate> table;
    return table;
}

std::mutex& Updater::lock() {
    static std::mutex mutex;
    return mutex;
}

void Updater::invoke(const transport::Call& call, const transport::Sender& sender, transport::Reply& reply) {
    const auto& arguments = call.arguments;
    switch (call.method) {
        case prepareMethod:
            prepare(std::get<std::string>(arguments[0]), sender,
                    [&](std::optional<std::string> token, std::optional<std::string> error) {
                        reply({value(token), value(error)});
                    });
            return;
        case commitMethod:
            commit(std::get<std::string>(arguments[0]), std::get<int32_t>(arguments[1]),
                   [&](std::optional<std::string> error) { reply({value(error)}); });
            return;
        default:
            return;  // unreachable: the transport delivers only the interface's selectors
    }
}

void Updater::prepare(const std::string& path, const transport::Sender& sender, const PrepareReply& reply) {
    const auto installed = enclosingApp();
    if (!installed) return reply(std::nullopt, installed.error().message);

    // Root reads the update with the sender's ids; they must be those of the
    // client that connected, not of a process it handed the socket to.
    if (sender.credentials != sender.connectingPeer) {
        return reply(std::nullopt, "the request came from another user than the connected client");
    }

    StagedUpdate update;
    update.installedPath = *installed;
    update.installedName = installed->filename().string();
    const fs::path parent = installed->parent_path();
    update.parentDir.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!update.parentDir) return reply(std::nullopt, errnoError("open", parent.string(), errno).message);
    struct stat st {};
    if (::fstatat(update.parentDir.get(), update.installedName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return reply(std::nullopt, errnoError("stat", installed->string(), errno).message);
    }
    if (!S_ISDIR(st.st_mode)) return reply(std::nullopt, errnoError("stat", installed->string(), ENOTDIR).message);
    update.installedDevice = st.st_dev;
    update.installedInode = st.st_ino;

    update.stagingName = ".kivo-update-" + newUuidText();
    const std::string stagingPath = (parent / update.stagingName).string();
    if (::mkdirat(update.parentDir.get(), update.stagingName.c_str(), 0700) != 0) {
        return reply(std::nullopt, errnoError("create directory", stagingPath, errno).message);
    }
    update.stagingDir.reset(
        ::openat(update.parentDir.get(), update.stagingName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

    auto made = [&]() -> Result<void> {
        if (!update.stagingDir) return errnoError("open", stagingPath, errno);
        if (::fchmod(update.stagingDir.get(), 0700) != 0) return errnoError("chmod", stagingPath, errno);
        if (auto copied = fsops::copyTree(path, fsCredentials(sender.credentials), update.stagingDir.get(),
                                          update.installedName);
            !copied) {
            return copied;
        }
        if (auto valid = validate(BundleRef(update.stagingDir.get(), update.installedName),
                                  BundleRef(update.parentDir.get(), update.installedName));
            !valid) {
            return valid;
        }
        // What was validated against must be what commit will replace.
        if (!sameFile(update.parentDir.get(), update.installedName, update.installedDevice, update.installedInode)) {
            return Error{"the installed Kivo changed while the update was checked"};
        }
        return success();
    }();
    if (!made) {
        (void)fsops::removeTree(update.parentDir.get(), update.stagingName);
        return reply(std::nullopt, made.error().message);
    }

    const std::string token = newUuidText();
    {
        std::lock_guard guard(lock());
        staged()[token] = std::move(update);
    }
    reply(token, std::nullopt);
}

Result<void> Updater::swap(StagedUpdate& update) {
    const int parent = update.parentDir.get();
    const int staging = update.stagingDir.get();
    const std::string& name = update.installedName;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errnoError("stat", update.installedPath.string(), errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_dev != update.installedDevice || st.st_ino != update.installedInode) {
        return Error{"the installed Kivo changed since the update was prepared"};
    }
    if (auto owned = fsops::chownTree(staging, name, st.st_uid, st.st_gid); !owned) return owned;
    fsops::removeXattrTree(staging, name, fsops::kOriginAttribute);
    // A power loss after the swap must find the whole new copy.
    if (::syncfs(staging) != 0) return errnoError("sync", update.installedPath.string(), errno);

    auto exchanged = fsops::exchange(staging, name, parent, name);
    if (!exchanged) return exchanged.error();
    if (*exchanged) {
        (void)::fsync(parent);
        (void)::fsync(staging);
        // The old bundle now sits in the staging directory.
        (void)fsops::removeTree(staging, name);
        return success();
    }

    // The file system offers no exchange: move aside, then into place.
    const std::string oldName = ".kivo-old-" + newUuidText();
    if (::renameat(parent, name.c_str(), parent, oldName.c_str()) != 0) {
        return errnoError("move aside", update.installedPath.string(), errno);
    }
    if (::renameat(staging, name.c_str(), parent, name.c_str()) != 0) {
        const auto failure = errnoError("move into place", update.installedPath.string(), errno);
        (void)::renameat(parent, oldName.c_str(), parent, name.c_str());
        return failure;
    }
    (void)::fsync(parent);
    (void)fsops::removeTree(parent, oldName);
    return success();
}

void Updater::commit(const std::string& token, int32_t pid, const CommitReply& reply) {
    std::optional<StagedUpdate> update;
    {
        std::lock_guard guard(lock());
        if (auto node = staged().extract(token)) update = std::move(node.mapped());
    }
    if (!update) return reply("unknown update");

    std::optional<std::string> error;
    if (const auto installed = enclosingApp(); !installed) {
        error = installed.error().message;
    } else {
        const auto outcome = waitForQuit(
            pid, [&] { return !runningCopies(*installed).empty(); },
            std::chrono::duration<double>(constants().quitTimeout), systemWaitClock());
        if (outcome == QuitOutcome::stillRunning) {
            error = "Kivo is still running";
        } else if (auto swapped = swap(*update); !swapped) {
            error = swapped.error().message;
        }
    }
    reply(error);

    // Static destructors must not run under connection threads that still work.
    transport::mainQueue().postAfter(kExitDelay, [] { ::_exit(0); });

    struct stat held {};
    if (::fstat(update->stagingDir.get(), &held) == 0 &&
        sameFile(update->parentDir.get(), update->stagingName, held.st_dev, held.st_ino)) {
        (void)fsops::removeTree(update->parentDir.get(), update->stagingName);
    }
}

}  // namespace kivo::updater
