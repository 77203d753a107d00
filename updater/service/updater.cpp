#include "updater/service/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <variant>

#include "platform/base/text.h"
#include "platform/fsops/fsops.h"
#include "platform/transport/main_queue.h"
#include "updater/constants.h"
#include "updater/host_app.h"
#include "updater/service/seal.h"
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
    void wait(std::chrono::duration<double> interval, std::span<pollfd> fds) override {
        const auto until = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        if (fds.empty()) {
            std::this_thread::sleep_until(until);
            return;
        }
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now()).count();
            const int n = ::poll(fds.data(), fds.size(), left > 0 ? static_cast<int>(left) : 0);
            if (n >= 0 || errno != EINTR) return;
        }
    }
};

// A process the commit waits for, with its pidfd where it has one.
struct WatchedProcess {
    explicit WatchedProcess(pid_t pid)
        : pid(pid), pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), ended(!pidfd && errno == ESRCH) {}
    // Ended once its pidfd has been readable (or no such process was left to
    // open one for); without a pidfd, as kill() says.
    bool runs() const { return !ended && ::kill(pid, 0) == 0; }

    pid_t pid;
    UniqueFd pidfd;
    bool ended = false;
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

// name below dirFd is the directory recorded as id.
bool isDirectory(int dirFd, const std::string& name, const DirectoryId& id) {
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           DirectoryId{st.st_dev, st.st_ino} == id;
}

std::optional<DirectoryId> identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return DirectoryId{st.st_dev, st.st_ino};
}

// The parent directory and the last component of a path a client sent.
struct ClientPath {
    std::string parent, name, shown;
};

Result<ClientPath> splitClientPath(const std::string& path) {
    // Relative to what? The service's working directory means nothing to a client.
    if (path.empty() || path[0] != '/') return Error{"not an absolute path: " + path};
    std::string shown = path;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    const size_t slash = shown.rfind('/');
    ClientPath split{slash == 0 ? "/" : shown.substr(0, slash), shown.substr(slash + 1), shown};
    if (split.name.empty() || split.name == "." || split.name == "..") return errnoError("open", path, EINVAL);
    return split;
}

// Prepares in progress per user, and the space they may still write per volume.
struct Budgets {
    std::mutex mutex;
    std::map<uid_t, std::size_t> preparing;
    std::map<dev_t, SpaceNeeded> reserved;
};

Budgets& budgets() {
    static Budgets b;
    return b;
}

// One of a user's prepares in progress, when the budget has room for it.
class PrepareSlot {
public:
    explicit PrepareSlot(uid_t uid) : uid_(uid) {
        std::lock_guard guard(budgets().mutex);
        auto& count = budgets().preparing[uid];
        if (count < kMaxStagedPerUser) {
            ++count;
            held_ = true;
        }
    }
    ~PrepareSlot() {
        if (!held_) return;
        std::lock_guard guard(budgets().mutex);
        if (--budgets().preparing[uid_] == 0) budgets().preparing.erase(uid_);
    }
    PrepareSlot(const PrepareSlot&) = delete;
    PrepareSlot& operator=(const PrepareSlot&) = delete;
    bool held() const { return held_; }

private:
    uid_t uid_;
    bool held_ = false;
};

// Space on the staging volume set aside for one copy until it is written.
class SpaceReservation {
public:
    SpaceReservation() = default;
    ~SpaceReservation() {
        if (!held_) return;
        std::lock_guard guard(budgets().mutex);
        auto& r = budgets().reserved[device_];
        r.bytes -= needed_.bytes;
        r.inodes -= needed_.inodes;
        if (r.bytes == 0 && r.inodes == 0) budgets().reserved.erase(device_);
    }
    SpaceReservation(const SpaceReservation&) = delete;
    SpaceReservation& operator=(const SpaceReservation&) = delete;

    // Refuses a copy that would leave less than the reserve free, counting the
    // copies that are still being written.
    Result<void> reserve(int dirFd, const fs::path& dirPath, const fsops::CopyPlan& plan) {
        struct stat st {};
        if (::fstat(dirFd, &st) != 0) return errnoError("stat", dirPath.string(), errno);
        auto space = fsops::freeSpace(dirFd);
        if (!space) return space.error();
        const SpaceNeeded needed = spaceNeeded(plan, space->blockSize);
        const auto fits = [](uint64_t available, uint64_t reserve, uint64_t taken, uint64_t wanted) {
            return available >= reserve && available - reserve >= taken && available - reserve - taken >= wanted;
        };
        {
            // What copies in progress have set aside may not be on the disk yet.
            std::lock_guard guard(budgets().mutex);
            SpaceNeeded& taken = budgets().reserved[st.st_dev];
            held_ = fits(space->bytes, kFreeSpaceReserve, taken.bytes, needed.bytes) &&
                    fits(space->inodes, kFreeInodesReserve, taken.inodes, needed.inodes);
            if (held_) {
                taken.bytes += needed.bytes;
                taken.inodes += needed.inodes;
            } else if (taken.bytes == 0 && taken.inodes == 0) {
                budgets().reserved.erase(st.st_dev);
            }
        }
        if (!held_) return Error{"not enough free space for the update on " + fsops::volumeOf(dirPath).string()};
        device_ = st.st_dev;
        needed_ = needed;
        return success();
    }

private:
    dev_t device_ = 0;
    SpaceNeeded needed_;
    bool held_ = false;
};

}  // namespace

WaitClock& systemWaitClock() {
    static SystemWaitClock clock;
    return clock;
}

QuitOutcome waitForQuit(pid_t pid, const std::function<std::vector<pid_t>()>& copiesRunning,
                        std::chrono::duration<double> timeout, WaitClock& clock) {
    const auto deadline = clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    // An ended process stays alive for kill() until it is reaped, but its
    // pidfd is readable from its end on: that is when the wait ends.
    std::optional<WatchedProcess> named;
    if (pid > 0) named.emplace(pid);
    std::map<pid_t, WatchedProcess> copies;
    for (;;) {
        // Once the named process has ended it stays ended (kill() would still
        // reach it unreaped); a pid of 0 or below is asked of kill() as ever.
        const bool namedRuns = named ? named->runs() : pid <= 0 && ::kill(pid, 0) == 0;
        if (!namedRuns) {
            named.reset();
            std::map<pid_t, WatchedProcess> listed;
            for (const pid_t copy : copiesRunning()) {
                // A pid whose pidfd has ended is listed again: another process now.
                auto known = copies.find(copy);
                if (known != copies.end() && !known->second.ended) {
                    listed.emplace(copy, std::move(known->second));
                } else if (WatchedProcess process(copy); !process.ended) {
                    listed.emplace(copy, std::move(process));
                }
            }
            copies = std::move(listed);
            if (copies.empty()) return QuitOutcome::quit;
        }
        if (clock.now() >= deadline) return QuitOutcome::stillRunning;

        std::vector<pollfd> fds;
        std::vector<WatchedProcess*> watched;
        const auto watch = [&](WatchedProcess& process) {
            if (!process.pidfd) return;
            fds.push_back({process.pidfd.get(), POLLIN, 0});
            watched.push_back(&process);
        };
        if (named) watch(*named);
        for (auto& [copy, process] : copies) watch(process);
        clock.wait(kPollInterval, fds);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) watched[i]->ended = true;
        }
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

std::vector<std::string> stagedToRemove(std::vector<StagedRecord> staged, std::chrono::steady_clock::time_point now) {
    std::sort(staged.begin(), staged.end(), [](const auto& a, const auto& b) { return a.staged > b.staged; });
    std::vector<std::string> remove;
    std::map<uid_t, std::size_t> kept;
    for (const auto& record : staged) {
        if (now - record.staged >= kStagedLifetime || ++kept[record.uid] > kMaxStagedPerUser) {
            remove.push_back(record.token);
        }
    }
    return remove;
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
            commit(std::get<std::string>(arguments[0]), std::get<int32_t>(arguments[1]), sender,
                   [&](std::optional<std::string> error) { reply({value(error)}); });
            return;
        default:
            return;  // unreachable: the transport delivers only the interface's selectors
    }
}

void Updater::discard(const StagedUpdate& update) {
    UniqueFd parent(::open(update.parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent || identity(parent.get()) != update.parent) return;
    if (isDirectory(parent.get(), update.stagingName, update.staging)) {
        (void)fsops::removeTree(parent.get(), update.stagingName);
    }
}

void Updater::sweep() {
    std::vector<StagedUpdate> removed;
    {
        std::lock_guard guard(lock());
        std::vector<StagedRecord> records;
        for (const auto& [token, update] : staged()) records.push_back({token, update.uid, update.staged});
        for (const auto& token : stagedToRemove(records, std::chrono::steady_clock::now())) {
            removed.push_back(std::move(staged().extract(token).mapped()));
        }
    }
    for (const auto& update : removed) discard(update);
}

void Updater::prepare(const std::string& path, const transport::Sender& sender, const PrepareReply& reply) {
    const auto installed = enclosingApp();
    if (!installed) return reply(std::nullopt, installed.error().message);

    // Root reads the update with the sender's ids; they must be those of the
    // client that connected, not of a process it handed the socket to.
    if (sender.credentials != sender.connectingPeer) {
        return reply(std::nullopt, "the request came from another user than the connected client");
    }
    sweep();
    const PrepareSlot slot(sender.credentials.uid);
    if (!slot.held()) return reply(std::nullopt, "too many updates are being prepared for this user at once");

    StagedUpdate update;
    update.uid = sender.credentials.uid;
    update.installedPath = *installed;
    update.installedName = installed->filename().string();
    update.parentPath = installed->parent_path();
    UniqueFd parentDir(::open(update.parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentDir) return reply(std::nullopt, errnoError("open", update.parentPath.string(), errno).message);
    const auto parentId = identity(parentDir.get());
    if (!parentId) return reply(std::nullopt, errnoError("stat", update.parentPath.string(), errno).message);
    update.parent = *parentId;
    struct stat st {};
    if (::fstatat(parentDir.get(), update.installedName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return reply(std::nullopt, errnoError("stat", installed->string(), errno).message);
    }
    if (!S_ISDIR(st.st_mode)) return reply(std::nullopt, errnoError("stat", installed->string(), ENOTDIR).message);
    update.installed = {st.st_dev, st.st_ino};

    // The client's path, its signature and what it seals, all read with the
    // client's rights only; no /proc magic link is followed.
    const fsops::Credentials reader = fsCredentials(sender.credentials);
    UniqueFd source;
    std::string sourcePath;
    std::optional<UpdateSeal> seal;
    auto read = fsops::asReader(reader, [&]() -> Result<void> {
        auto where = splitClientPath(path);
        if (!where) return where.error();
        sourcePath = where->shown;
        auto parent = fsops::openClientPath(where->parent, O_PATH | O_DIRECTORY);
        if (!parent) return parent.error();
        source.reset(::openat(parent->get(), where->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source) return errnoError("open", sourcePath, errno);
        auto sealed = readSeal(parent->get(), where->name, source.get());
        if (!sealed) return sealed.error();
        seal = std::move(sealed.value());
        return success();
    });
    if (!read) return reply(std::nullopt, read.error().message);

    // Nothing is written unless everything the seal allows fits.
    SpaceReservation space;
    if (auto reserved = space.reserve(parentDir.get(), update.parentPath, seal->plan); !reserved) {
        return reply(std::nullopt, reserved.error().message);
    }

    update.stagingName = ".kivo-update-" + newUuidText();
    const std::string stagingPath = (update.parentPath / update.stagingName).string();
    if (::mkdirat(parentDir.get(), update.stagingName.c_str(), 0700) != 0) {
        return reply(std::nullopt, errnoError("create directory", stagingPath, errno).message);
    }
    UniqueFd stagingDir(
        ::openat(parentDir.get(), update.stagingName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

    auto made = [&]() -> Result<void> {
        if (!stagingDir) return errnoError("open", stagingPath, errno);
        const auto id = identity(stagingDir.get());
        if (!id) return errnoError("stat", stagingPath, errno);
        update.staging = *id;
        if (::fchmod(stagingDir.get(), 0700) != 0) return errnoError("chmod", stagingPath, errno);
        if (auto copied = fsops::copyTree(source.get(), sourcePath, seal->plan, reader, stagingDir.get(),
                                          update.installedName);
            !copied) {
            return copied;
        }
        if (auto valid = validate(BundleRef(stagingDir.get(), update.installedName),
                                  BundleRef(parentDir.get(), update.installedName));
            !valid) {
            return valid;
        }
        // What was validated against must be what commit will replace.
        struct stat current {};
        if (::fstatat(parentDir.get(), update.installedName.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(current.st_mode) || DirectoryId{current.st_dev, current.st_ino} != update.installed) {
            return Error{"the installed Kivo changed while the update was checked"};
        }
        // Everything that does not need the application gone happens now,
        // while it still runs. The 0700 staging directory keeps the copy out
        // of its new owner's reach until the exchange.
        update.owner = current.st_uid;
        update.group = current.st_gid;
        if (auto owned = fsops::chownTree(stagingDir.get(), update.installedName, update.owner, update.group); !owned) {
            return owned;
        }
        fsops::removeXattrTree(stagingDir.get(), update.installedName, fsops::kOriginAttribute);
        // A power loss after the swap must find the whole new copy.
        if (::syncfs(stagingDir.get()) != 0) return errnoError("sync", update.installedPath.string(), errno);
        return success();
    }();
    if (!made) {
        (void)fsops::removeTree(parentDir.get(), update.stagingName);
        return reply(std::nullopt, made.error().message);
    }

    const std::string token = newUuidText();
    update.staged = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock());
        staged()[token] = std::move(update);
    }
    sweep();
    transport::mainQueue().postAfter(kStagedLifetime + std::chrono::seconds(1), [] { sweep(); });
    reply(token, std::nullopt);
}

Result<std::optional<std::string>> Updater::swap(const StagedUpdate& update, int parent, int staging) {
    const std::string& name = update.installedName;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errnoError("stat", update.installedPath.string(), errno);
    }
    if (!S_ISDIR(st.st_mode) || DirectoryId{st.st_dev, st.st_ino} != update.installed) {
        return Error{"the installed Kivo changed since the update was prepared"};
    }
    // The staged copy got the owner at prepare; only a change since then is redone.
    if (st.st_uid != update.owner || st.st_gid != update.group) {
        if (auto owned = fsops::chownTree(staging, name, st.st_uid, st.st_gid); !owned) return owned.error();
        if (::syncfs(staging) != 0) return errnoError("sync", update.installedPath.string(), errno);
    }

    auto exchanged = fsops::exchange(staging, name, parent, name);
    if (!exchanged) return exchanged.error();
    if (*exchanged) {
        (void)::fsync(parent);
        return std::optional<std::string>();  // the old bundle sits in the staging directory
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
    return std::optional<std::string>(oldName);
}

void Updater::commit(const std::string& token, int32_t pid, const transport::Sender& sender, const CommitReply& reply) {
    std::optional<StagedUpdate> update;
    {
        std::lock_guard guard(lock());
        const auto found = staged().find(token);
        if (found != staged().end() && found->second.uid == sender.credentials.uid) {
            update = std::move(staged().extract(found).mapped());
        }
    }
    if (update && std::chrono::steady_clock::now() - update->staged >= kStagedLifetime) {
        discard(*update);
        update.reset();
    }
    if (!update) return reply("unknown update");

    std::optional<std::string> error;
    UniqueFd parent;
    std::optional<std::string> movedAside;  // the old bundle, where the swap had to move it aside
    if (const auto installed = enclosingApp(); !installed) {
        error = installed.error().message;
    } else {
        const auto outcome = waitForQuit(
            pid, [&] { return runningCopies(*installed); }, std::chrono::duration<double>(constants().quitTimeout),
            systemWaitClock());
        if (outcome == QuitOutcome::stillRunning) {
            error = "Kivo is still running";
        } else {
            // Reopened by name: only the directories recorded at prepare will do.
            parent.reset(::open(update->parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            UniqueFd staging(parent ? ::openat(parent.get(), update->stagingName.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                    : -1);
            if (!parent || identity(parent.get()) != update->parent) {
                error = "the installed Kivo changed since the update was prepared";
            } else if (!staging || identity(staging.get()) != update->staging) {
                error = "the staged update changed since it was prepared";
            } else if (auto swapped = swap(*update, parent.get(), staging.get()); !swapped) {
                error = swapped.error().message;
            } else {
                movedAside = *swapped;
            }
        }
    }
    reply(error);

    // The old bundle goes after the reply: the application is back before it
    // is deleted. A kill before then leaves it for the next start's removal.
    // The deletion yields the processors to the new version starting now
    // (the nice value is this thread's own).
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    discard(*update);
    if (movedAside) (void)fsops::removeTree(parent.get(), *movedAside);
    // Static destructors must not run under connection threads that still work.
    transport::mainQueue().postAfter(kExitDelay, [] { ::_exit(0); });
}

}  // namespace kivo::updater
