#include "platform/fsops/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/base/workers.h"

namespace kivo::fsops {

namespace {

// Deeper trees are refused rather than risk running out of descriptors.
constexpr int kMaxDepth = 128;
// The most entries a copy looks at, as many as a signature may seal.
constexpr std::size_t kMaxEntries = 1000000;

std::string join(const std::string& base, const std::string& name) { return base + "/" + name; }
std::string relativeJoin(const std::string& base, const std::string& name) {
    return base.empty() ? name : base + "/" + name;
}
// An entry of a copy (relative, "" for the top) as messages name it.
std::string shownPath(const std::string& sourcePath, const std::string& relative) {
    return relative.empty() ? sourcePath : join(sourcePath, relative);
}

// A directory's entries with their types as the directory tells them
// (DT_UNKNOWN where the file system does not), so that a walk spends no stat
// on each entry.
struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

Result<std::vector<Entry>> listEntries(int dirFd, const std::string& path) {
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errnoError("open", path, errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return errnoError("list", path, err);
    }
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return errnoError("list", path, err);
    return entries;
}

// The names in a directory, without "." and "..", through a fresh open of it.
Result<std::vector<std::string>> listNames(int dirFd, const std::string& path) {
    auto entries = listEntries(dirFd, path);
    if (!entries) return entries.error();
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (Entry& entry : *entries) names.push_back(std::move(entry.name));
    return names;
}

// The calling thread's capability sets (capget and capset act on one thread).
struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

    bool read() { return ::syscall(SYS_capget, &header, data) == 0; }
    bool write() { return ::syscall(SYS_capset, &header, data) == 0; }
    bool effectiveEmpty() const {
        return std::all_of(std::begin(data), std::end(data), [](const auto& d) { return d.effective == 0; });
    }
};

// Switches the calling thread between the reader's file-system ids with no
// effective capabilities and the ids and capabilities it started with.
// setfsuid, setfsgid, the raw setgroups and capset system calls act on this
// thread only (glibc's setgroups would change every thread).
class ThreadCredentials {
public:
    explicit ThreadCredentials(const Credentials& reader) : reader_(reader) {
        ownGroups_.resize(static_cast<std::size_t>(NGROUPS_MAX));
        const long n = ::syscall(SYS_getgroups, static_cast<int>(ownGroups_.size()), ownGroups_.data());
        ownGroups_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        // Asking with an invalid id changes nothing and returns the current one.
        ownUid_ = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
        ownGid_ = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
        capabilitiesRead_ = own_.read();
    }
    ~ThreadCredentials() { (void)asOwn(); }
    ThreadCredentials(const ThreadCredentials&) = delete;
    ThreadCredentials& operator=(const ThreadCredentials&) = delete;

    Result<void> asReader() {
        if (reading_) return success();
        if (!capabilitiesRead_) return Error{"can't read the service's capabilities"};
        // The ids first: changing them needs CAP_SETUID and CAP_SETGID.
        if (::syscall(SYS_setgroups, reader_.groups.size(), reader_.groups.data()) != 0) {
            return errnoError("setgroups", errno);
        }
        ::syscall(SYS_setfsgid, reader_.gid);
        ::syscall(SYS_setfsuid, reader_.uid);
        if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != reader_.uid ||
            static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != reader_.gid) {
            (void)asOwn();
            return Error{"can't take the client's file-system credentials"};
        }
        Capabilities none = own_;
        for (auto& d : none.data) d.effective = 0;
        Capabilities now;
        if (!none.write() || !now.read() || !now.effectiveEmpty()) {
            (void)asOwn();
            return Error{"can't give up the service's capabilities for the client's reads"};
        }
        reading_ = true;
        return success();
    }

    // Changing ids needs the capabilities back first.
    Result<void> asOwn() {
        reading_ = false;
        if (capabilitiesRead_) {
            Capabilities restore = own_;
            if (!restore.write()) return errnoError("capset", errno);
        }
        ::syscall(SYS_setfsuid, ownUid_);
        ::syscall(SYS_setfsgid, ownGid_);
        if (::syscall(SYS_setgroups, ownGroups_.size(), ownGroups_.data()) != 0) return errnoError("setgroups", errno);
        if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != ownUid_) {
            return Error{"can't return to the service's credentials"};
        }
        return success();
    }

private:
    Credentials reader_;
    std::vector<gid_t> ownGroups_;
    uid_t ownUid_ = 0;
    gid_t ownGid_ = 0;
    Capabilities own_;
    bool capabilitiesRead_ = false;
    bool reading_ = false;
};

// The copy becomes root's (then the installed application's owner's) code:
// whatever modes the client chose, no one else may write to it.
constexpr mode_t kCopiedModeMask = 0755;

// Copies length bytes at offset, through the kernel where it can.
Result<void> copyRange(int in, int out, off_t offset, off_t length, const std::string& path) {
    bool useRead = false;
    off_t inOffset = offset, outOffset = offset;
    static thread_local char buffer[1 << 16];
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(std::min<off_t>(length, off_t{1} << 30));
        ssize_t n = 0;
        if (!useRead) {
            n = ::copy_file_range(in, &inOffset, out, &outOffset, chunk, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                useRead = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errnoError("copy", path, errno);
        } else {
            n = ::pread(in, buffer, std::min(chunk, sizeof buffer), inOffset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errnoError("read", path, errno);
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::pwrite(out, buffer + done, static_cast<size_t>(n - done), outOffset + done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return errnoError("write", path, errno);
                done += w;
            }
            inOffset += n;
            outOffset += n;
        }
        if (n == 0) break;  // the file shrank; validation will tell
        length -= n;
    }
    return success();
}

// What the check pass found, in the order the copy makes it. Directories come
// before their contents (index 0 is the copy's top); the files of a directory
// are next to each other.
struct Listing {
    struct Directory {
        std::string relative;  // "" for the top
        std::string name;      // in its parent
        int depth = 0;         // 0 for the top
        mode_t mode = 0;
    };
    struct File {
        std::size_t directory = 0;
        std::string name;
        uint64_t maxSize = 0;
    };
    struct Link {
        std::size_t directory = 0;
        std::string name;
        std::string target;
    };
    std::vector<Directory> directories;
    std::vector<File> files;
    std::vector<Link> links;
};

// The check: compares the whole source with the plan as the reader, creating
// nothing, and lists what the copy is to make.
struct Lister {
    const CopyPlan& plan;
    const std::string& sourcePath;
    Listing listing;
    std::size_t seen = 0;

    std::string shown(const std::string& relative) const {
        return shownPath(sourcePath, relative);
    }

    Result<void> count(const std::string& relative) {
        if (++seen > kMaxEntries) return Error{"copy " + shown(relative) + ": too many entries"};
        return success();
    }

    // A directory that the plan does not hold: nothing of it is copied, and
    // anything but directories in it is refused.
    Result<void> lookThrough(int dirFd, const std::string& relative, int depth) {
        if (depth > kMaxDepth) return errnoError("copy", shown(relative), ELOOP);
        auto names = listNames(dirFd, shown(relative));
        if (!names) return names.error();
        for (const auto& name : *names) {
            const std::string child = relativeJoin(relative, name);
            if (auto counted = count(child); !counted) return counted;
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoError("stat", shown(child), errno);
            if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return plan.refusal(child, Deviation::notPlanned);
            if (!S_ISDIR(st.st_mode)) return plan.refusal(child, Deviation::unsupportedType);
            UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) return errnoError("open", shown(child), errno);
            if (auto looked = lookThrough(sub.get(), child, depth + 1); !looked) return looked;
        }
        return success();
    }

    Result<void> listEntry(int sourceDir, std::size_t directory, const std::string& relative, const std::string& name,
                           int depth) {
        if (auto counted = count(relative); !counted) return counted;
        const std::string path = shown(relative);
        struct stat st {};
        if (::fstatat(sourceDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoError("stat", path, errno);
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            return plan.refusal(relative, Deviation::unsupportedType);
        }
        const auto planned = plan.entries.find(relative);
        if (S_ISDIR(st.st_mode)) {
            UniqueFd child(::openat(sourceDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) return errnoError("open", path, errno);
            if (planned == plan.entries.end()) return lookThrough(child.get(), relative, depth + 1);
            if (planned->second.type != EntryType::directory) return plan.refusal(relative, Deviation::otherType);
            return listDirectory(child.get(), relative, name, depth + 1);
        }
        const EntryType type = S_ISREG(st.st_mode) ? EntryType::file : EntryType::link;
        if (planned == plan.entries.end()) return plan.refusal(relative, Deviation::notPlanned);
        if (planned->second.type != type) return plan.refusal(relative, Deviation::otherType);
        if (type == EntryType::file) {
            // The copy checks the size again on the file it opens.
            if (static_cast<uint64_t>(st.st_size) > planned->second.maxSize) {
                return plan.refusal(relative, Deviation::tooLarge);
            }
            listing.files.push_back({directory, name, planned->second.maxSize});
            return success();
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(sourceDir, name.c_str(), target, sizeof target);
        if (n < 0) return errnoError("readlink", path, errno);
        if (static_cast<size_t>(n) >= sizeof target) return errnoError("readlink", path, ENAMETOOLONG);
        listing.links.push_back({directory, name, std::string(target, static_cast<size_t>(n))});
        return success();
    }

    // sourceFd is open; lists it, then its files, then its directories, so
    // that a directory's files stay together.
    Result<void> listDirectory(int sourceFd, const std::string& relative, const std::string& name, int depth) {
        const std::string path = shown(relative);
        if (depth > kMaxDepth) return errnoError("copy", path, ELOOP);
        struct stat st {};
        if (::fstat(sourceFd, &st) != 0) return errnoError("stat", path, errno);
        if (!S_ISDIR(st.st_mode)) return errnoError("copy", path, ENOTDIR);
        auto names = listNames(sourceFd, path);
        if (!names) return names.error();
        const std::size_t index = listing.directories.size();
        listing.directories.push_back({relative, name, depth, st.st_mode});
        for (const auto& child : *names) {
            if (auto listed = listEntry(sourceFd, index, relativeJoin(relative, child), child, depth); !listed) {
                return listed;
            }
        }
        return success();
    }
};

// The process's umask, which creation applies; all bits when it can't be
// read, so that every mode is set explicitly.
mode_t processUmask() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return 07777;
    mode_t mask = 07777;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

// Opens relative (a directory of the copy, "" for the top) below root, every
// component a plain directory: no link of any kind is followed.
int openBeneath(int root, const std::string& relative) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, relative.empty() ? "." : relative.c_str(), &how, sizeof how));
}

// Files are copied in batches of one directory's files: a worker opens a
// batch's sources as the reader, then creates and fills their copies as root,
// so that it changes credentials twice per batch rather than per file. The
// size bounds the descriptors each worker holds.
constexpr std::size_t kFilesPerBatch = 64;
// Workers beyond the cores gain nothing; a few keep several copies at once
// from taking many threads each.
constexpr unsigned kMaxWorkers = 4;

struct FileCopier {
    const Listing& listing;
    const CopyPlan& plan;
    const std::string& sourcePath;
    const Credentials& reader;
    int sourceTop = -1;  // the source directory, opened by the caller
    int destTop = -1;    // the copy's top directory, made by the check's owner
    mode_t umask = 07777;

    struct Batch {
        std::size_t begin = 0, end = 0;  // into listing.files
    };
    std::vector<Batch> batches;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::mutex errorLock;
    std::optional<Error> firstError;

    std::string shown(const Listing::File& file) const {
        return join(shownPath(sourcePath, listing.directories[file.directory].relative), file.name);
    }
    std::string relative(const Listing::File& file) const {
        return relativeJoin(listing.directories[file.directory].relative, file.name);
    }

    void planBatches() {
        for (std::size_t i = 0; i < listing.files.size();) {
            std::size_t end = i + 1;
            while (end < listing.files.size() && end - i < kFilesPerBatch &&
                   listing.files[end].directory == listing.files[i].directory) {
                ++end;
            }
            batches.push_back({i, end});
            i = end;
        }
    }

    // Copies the file's data ranges only, up to size (its size when opened, so
    // a file that keeps growing can't keep root writing), and leaves the holes.
    Result<void> fill(int in, int out, const struct stat& st, const std::string& path) const {
        const off_t size = st.st_size;
        // A file with as many blocks as bytes has no holes to look for.
        if (static_cast<uint64_t>(st.st_blocks) * 512 >= static_cast<uint64_t>(size)) {
            return copyRange(in, out, 0, size, path);
        }
        off_t end = 0;  // where the written data ends
        for (off_t at = 0; at < size;) {
            off_t data = ::lseek(in, at, SEEK_DATA);
            off_t hole = size;
            if (data < 0 && errno == ENXIO) break;  // only a hole remains
            if (data < 0) {
                data = at;  // no hole information: all of it is data
            } else {
                hole = ::lseek(in, data, SEEK_HOLE);
                if (hole < 0) hole = size;
            }
            if (data >= size) break;
            hole = std::min(hole, size);
            if (auto copied = copyRange(in, out, data, hole - data, path); !copied) return copied;
            at = end = hole;
        }
        if (end < size && ::ftruncate(out, size) != 0) return errnoError("write", path, errno);
        return success();
    }

    Result<void> copyBatch(ThreadCredentials& credentials, const Batch& batch) {
        const Listing::Directory& directory = listing.directories[listing.files[batch.begin].directory];
        struct Opened {
            UniqueFd fd;
            struct stat st {};
        };
        std::vector<Opened> sources(batch.end - batch.begin);
        if (auto taken = credentials.asReader(); !taken) return taken;
        UniqueFd sourceDir(openBeneath(sourceTop, directory.relative));
        if (!sourceDir) return errnoError("open", shownPath(sourcePath, directory.relative), errno);
        for (std::size_t i = batch.begin; i < batch.end; ++i) {
            const Listing::File& file = listing.files[i];
            Opened& source = sources[i - batch.begin];
            source.fd.reset(::openat(sourceDir.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!source.fd) return errnoError("open", shown(file), errno);
            if (::fstat(source.fd.get(), &source.st) != 0) return errnoError("stat", shown(file), errno);
            if (!S_ISREG(source.st.st_mode)) return errnoError("copy", shown(file), EINVAL);
            if (static_cast<uint64_t>(source.st.st_size) > file.maxSize) {
                return plan.refusal(relative(file), Deviation::tooLarge);
            }
        }
        if (auto own = credentials.asOwn(); !own) return own;
        UniqueFd destDir(openBeneath(destTop, directory.relative));
        if (!destDir) return errnoError("open", shownPath(sourcePath, directory.relative), errno);
        for (std::size_t i = batch.begin; i < batch.end; ++i) {
            if (stopped) return success();  // another worker's error is the one reported
            const Listing::File& file = listing.files[i];
            const Opened& source = sources[i - batch.begin];
            const mode_t mode = source.st.st_mode & kCopiedModeMask;
            UniqueFd out(::openat(destDir.get(), file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  mode));
            if (!out) return errnoError("create", shown(file), errno);
            if ((mode & umask) != 0 && ::fchmod(out.get(), mode) != 0) return errnoError("chmod", shown(file), errno);
            if (auto filled = fill(source.fd.get(), out.get(), source.st, shown(file)); !filled) return filled;
        }
        return success();
    }

    // One worker: its own credentials, switched on this thread only.
    void work() {
        ThreadCredentials credentials(reader);
        for (std::size_t i; !stopped && (i = next.fetch_add(1)) < batches.size();) {
            auto copied = copyBatch(credentials, batches[i]);
            if (!copied) {
                stop(copied.error());
                break;
            }
        }
        if (auto own = credentials.asOwn(); !own) stop(own.error());
    }

    void stop(const Error& error) {
        std::lock_guard guard(errorLock);
        if (!firstError) firstError = error;
        stopped = true;
    }

    Result<void> run() {
        planBatches();
        runOnWorkers(batches.size(), kMaxWorkers, [this] { work(); });
        if (firstError) return *firstError;
        return success();
    }
};

// Makes the listed directories below destDirFd as root, each with its final
// mode, the top one named destName. Returns the top one, open.
Result<UniqueFd> makeDirectories(const Listing& listing, const std::string& sourcePath, int destDirFd,
                                 const std::string& destName, mode_t umask) {
    std::vector<UniqueFd> open;  // the directories above the current one
    UniqueFd top;
    for (const auto& directory : listing.directories) {
        const std::string path = shownPath(sourcePath, directory.relative);
        const int parent = directory.depth == 0 ? destDirFd : open[static_cast<std::size_t>(directory.depth) - 1].get();
        const std::string& name = directory.depth == 0 ? destName : directory.name;
        const mode_t mode = directory.mode & kCopiedModeMask;
        if (::mkdirat(parent, name.c_str(), mode) != 0) return errnoError("create", path, errno);
        UniqueFd made(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) return errnoError("open", path, errno);
        if ((mode & umask) != 0 && ::fchmod(made.get(), mode) != 0) return errnoError("chmod", path, errno);
        open.resize(static_cast<std::size_t>(directory.depth));
        if (directory.depth == 0) {
            top.reset(::fcntl(made.get(), F_DUPFD_CLOEXEC, 0));
            if (!top) return errnoError("open", path, errno);
        }
        open.push_back(std::move(made));
    }
    return top;
}

// Makes the listed links as root, after every file, so that no copy is ever
// written through one.
Result<void> makeLinks(const Listing& listing, const std::string& sourcePath, int destTop) {
    UniqueFd dir;
    std::size_t dirIndex = std::numeric_limits<std::size_t>::max();
    for (const auto& link : listing.links) {
        const std::string& relative = listing.directories[link.directory].relative;
        if (link.directory != dirIndex) {
            dir.reset(openBeneath(destTop, relative));
            if (!dir) return errnoError("open", shownPath(sourcePath, relative), errno);
            dirIndex = link.directory;
        }
        if (::symlinkat(link.target.c_str(), dir.get(), link.name.c_str()) != 0) {
            return errnoError("symlink", join(shownPath(sourcePath, relative), link.name), errno);
        }
    }
    return success();
}

// The entry's type, from the listing or, where it does not say, from the
// entry itself; DT_UNKNOWN when it can't be told.
unsigned char typeOf(int dirFd, const std::string& name, unsigned char listed) {
    if (listed != DT_UNKNOWN) return listed;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}

Result<void> removeEntry(int dirFd, const std::string& name, unsigned char listed, const std::string& path, int depth) {
    if (depth > kMaxDepth) return errnoError("remove", path, ELOOP);
    const unsigned char type = typeOf(dirFd, name, listed);
    if (type == DT_UNKNOWN) return errnoError("stat", path, errno);
    if (type != DT_DIR) {
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) return success();
        if (errno != EISDIR) return errnoError("remove", path, errno);
    }
    UniqueFd dir(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return errnoError("open", path, errno);
    auto entries = listEntries(dir.get(), path);
    if (!entries) return entries.error();
    for (const auto& child : *entries) {
        if (auto done = removeEntry(dir.get(), child.name, child.type, join(path, child.name), depth + 1); !done) {
            return done;
        }
    }
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return errnoError("remove", path, errno);
    return success();
}

// Visits every directory of a tree on several threads, where the order does
// not matter (ownership, attributes). Each directory is reached again from the
// tree's top with openat2 beneath it, passing no link, so that what waits is a
// path, not a descriptor.
class SharedWalk {
public:
    // Handles a directory's entries (the directory itself is open as dir);
    // the walk then descends into those that are directories.
    using Visit = std::function<Result<void>(int dir, const std::string& path, const std::vector<Entry>& entries)>;

    SharedWalk(int top, const std::string& topPath, const char* operation, Visit visit)
        : top_(top), topPath_(topPath), operation_(operation), visit_(std::move(visit)) {}

    Result<void> run() {
        pending_.push_back({"", 0});
        runOnWorkers(kMaxWorkers, kMaxWorkers, [this] { work(); });
        if (error_) return *error_;
        return success();
    }

private:
    struct Directory {
        std::string relative;
        int depth = 0;
    };

    void work() {
        for (;;) {
            Directory directory;
            {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [&] { return !pending_.empty() || busy_ == 0 || error_; });
                if (error_ || pending_.empty()) return;
                directory = std::move(pending_.back());
                pending_.pop_back();
                ++busy_;
            }
            std::vector<Directory> below;
            auto visited = visit(directory, below);
            std::lock_guard guard(lock_);
            --busy_;
            if (!visited && !error_) error_ = visited.error();
            for (auto& d : below) pending_.push_back(std::move(d));
            ready_.notify_all();
        }
    }

    Result<void> visit(const Directory& directory, std::vector<Directory>& below) {
        const std::string path = directory.relative.empty() ? topPath_ : join(topPath_, directory.relative);
        if (directory.depth > kMaxDepth) return errnoError(operation_, path, ELOOP);
        UniqueFd dir(openBeneath(top_, directory.relative));
        if (!dir) return errnoError("open", path, errno);
        auto entries = listEntries(dir.get(), path);
        if (!entries) return entries.error();
        if (auto visited = visit_(dir.get(), path, *entries); !visited) return visited;
        for (const auto& entry : *entries) {
            if (typeOf(dir.get(), entry.name, entry.type) == DT_DIR) {
                below.push_back({relativeJoin(directory.relative, entry.name), directory.depth + 1});
            }
        }
        return success();
    }

    int top_;
    const std::string& topPath_;
    const char* operation_;
    Visit visit_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<Directory> pending_;
    int busy_ = 0;
    std::optional<Error> error_;
};

}  // namespace

Result<void> asReader(const Credentials& reader, const std::function<Result<void>()>& read) {
    ThreadCredentials credentials(reader);
    if (auto taken = credentials.asReader(); !taken) return taken;
    auto result = read();
    if (auto own = credentials.asOwn(); !own) return own;
    return result;
}

Result<UniqueFd> openClientPath(const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    if (!fd) return errnoError("open", path, errno);
    return fd;
}

Result<void> copyTree(int sourceDir, const std::string& sourcePath, const CopyPlan& plan, const Credentials& reader,
                      int destDirFd, const std::string& destName) {
    Lister check{plan, sourcePath, {}};
    if (auto checked = asReader(reader, [&] { return check.listDirectory(sourceDir, "", destName, 0); }); !checked) {
        return checked;
    }
    const mode_t umask = processUmask();
    auto top = makeDirectories(check.listing, sourcePath, destDirFd, destName, umask);
    if (!top) return top.error();
    FileCopier files{check.listing, plan, sourcePath, reader, sourceDir, top->get(), umask};
    if (auto copied = files.run(); !copied) return copied;
    return makeLinks(check.listing, sourcePath, top->get());
}

Result<void> chownTree(int dirFd, const std::string& name, uid_t uid, gid_t gid) {
    const unsigned char type = typeOf(dirFd, name, DT_UNKNOWN);
    if (type == DT_UNKNOWN) return errnoError("stat", name, errno);
    if (::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return errnoError("chown", name, errno);
    if (type != DT_DIR) return success();
    UniqueFd top(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return errnoError("open", name, errno);
    SharedWalk walk(top.get(), name, "chown", [&](int dir, const std::string& path, const std::vector<Entry>& entries) -> Result<void> {
        for (const auto& entry : entries) {
            if (::fchownat(dir, entry.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
                return errnoError("chown", join(path, entry.name), errno);
            }
        }
        return success();
    });
    return walk.run();
}

Result<void> removeTree(int dirFd, const std::string& name) { return removeEntry(dirFd, name, DT_UNKNOWN, name, 0); }

void removeXattrTree(int dirFd, const std::string& name, const char* attribute) {
    const unsigned char type = typeOf(dirFd, name, DT_UNKNOWN);
    if (type == DT_REG) {
        UniqueFd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file) (void)::fremovexattr(file.get(), attribute);
        return;
    }
    if (type != DT_DIR) return;
    UniqueFd top(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return;
    SharedWalk walk(top.get(), name, "remove attribute", [&](int dir, const std::string&, const std::vector<Entry>& entries) -> Result<void> {
        (void)::fremovexattr(dir, attribute);
        for (const auto& entry : entries) {
            if (typeOf(dir, entry.name, entry.type) != DT_REG) continue;
            UniqueFd file(::openat(dir, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (file) (void)::fremovexattr(file.get(), attribute);
        }
        return success();
    });
    (void)walk.run();
}

Result<bool> exchange(int dirA, const std::string& nameA, int dirB, const std::string& nameB) {
    if (::renameat2(dirA, nameA.c_str(), dirB, nameB.c_str(), RENAME_EXCHANGE) == 0) return true;
    // EXDEV: overlayfs refuses to exchange lower-layer directories, though it
    // may still rename them.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EXDEV) return false;
    return errnoError("exchange", nameA, errno);
}

Result<FreeSpace> freeSpace(int dirFd) {
    struct statvfs st {};
    if (::fstatvfs(dirFd, &st) != 0) return errnoError("statvfs", errno);
    FreeSpace space;
    space.bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    space.inodes = st.f_files == 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(st.f_favail);
    space.blockSize = st.f_bsize > 0 ? st.f_bsize : 4096;
    return space;
}

std::filesystem::path volumeOf(const std::filesystem::path& path) {
    auto examine = [](const std::filesystem::path& p, struct statx& sx) {
        return ::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0;
    };
    std::filesystem::path current = path;
    struct statx here {};
    if (!examine(current, here)) return path;
    for (;;) {
        if ((here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (here.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
            return current;
        }
        const std::filesystem::path parent = current.parent_path();
        struct statx above {};
        if (parent == current || parent.empty() || !examine(parent, above) || above.stx_dev_major != here.stx_dev_major ||
            above.stx_dev_minor != here.stx_dev_minor) {
            return current;
        }
        current = parent;
        here = above;
    }
}

}  // namespace kivo::fsops
