#include "platform/fsops/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/base/unique_fd.h"

namespace kivo::fsops {

namespace {

// Deeper trees are refused rather than risk running out of descriptors.
constexpr int kMaxDepth = 128;

std::string join(const std::string& base, const std::string& name) { return base + "/" + name; }

// The names in a directory, without "." and "..", through a fresh open of it.
Result<std::vector<std::string>> listNames(int dirFd, const std::string& path) {
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errnoError("open", path, errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return errnoError("list", path, err);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return errnoError("list", path, err);
    return names;
}

// Switches the calling thread's file-system ids between the reader's and root's.
// setfsuid, setfsgid and the raw setgroups system call act on this thread only
// (glibc's setgroups would change every thread).
class ThreadCredentials {
public:
    explicit ThreadCredentials(const Credentials& reader) : reader_(reader) {
        rootGroups_.resize(static_cast<std::size_t>(NGROUPS_MAX));
        const long n = ::syscall(SYS_getgroups, static_cast<int>(rootGroups_.size()), rootGroups_.data());
        rootGroups_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ~ThreadCredentials() { (void)asRoot(); }
    ThreadCredentials(const ThreadCredentials&) = delete;
    ThreadCredentials& operator=(const ThreadCredentials&) = delete;

    Result<void> asReader() {
        if (::syscall(SYS_setgroups, reader_.groups.size(), reader_.groups.data()) != 0) {
            return errnoError("setgroups", errno);
        }
        ::syscall(SYS_setfsgid, reader_.gid);
        ::syscall(SYS_setfsuid, reader_.uid);
        // Both calls return the previous id; asking with an invalid one reads the current.
        if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != reader_.uid ||
            static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != reader_.gid) {
            (void)asRoot();
            return Error{"can't take the client's file-system credentials"};
        }
        return success();
    }

    Result<void> asRoot() {
        ::syscall(SYS_setfsuid, 0);
        ::syscall(SYS_setfsgid, 0);
        if (::syscall(SYS_setgroups, rootGroups_.size(), rootGroups_.data()) != 0) return errnoError("setgroups", errno);
        if (::syscall(SYS_setfsuid, static_cast<uid_t>(-1)) != 0) return Error{"can't return to root's credentials"};
        return success();
    }

private:
    Credentials reader_;
    std::vector<gid_t> rootGroups_;
};

// The copy becomes root's (then the installed application's owner's) code:
// whatever modes the client chose, no one else may write to it.
constexpr mode_t kCopiedModeMask = 0755;

struct Copier {
    ThreadCredentials& credentials;

    // Copies at most size bytes (the size when the file was opened), so a file
    // that keeps growing can't keep root writing.
    Result<void> copyFile(int sourceFd, const std::string& path, int destDir, const std::string& name, mode_t mode,
                          off_t size) {
        if (auto root = credentials.asRoot(); !root) return root;
        UniqueFd out(::openat(destDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return errnoError("create", path, errno);
        bool useRead = false;
        for (off_t left = size; left > 0;) {
            const size_t chunk = static_cast<size_t>(std::min<off_t>(left, off_t{1} << 30));
            ssize_t n = 0;
            if (!useRead) {
                n = ::copy_file_range(sourceFd, nullptr, out.get(), nullptr, chunk, 0);
                if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                    useRead = true;
                    continue;
                }
            } else {
                static thread_local char buffer[1 << 16];
                n = ::read(sourceFd, buffer, std::min(chunk, sizeof buffer));
                if (n > 0) {
                    for (ssize_t done = 0; done < n;) {
                        const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
                        if (w < 0 && errno == EINTR) continue;
                        if (w < 0) return errnoError("write", path, errno);
                        done += w;
                    }
                }
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errnoError("copy", path, errno);
            if (n == 0) break;
            left -= n;
        }
        if (::fchmod(out.get(), mode & kCopiedModeMask) != 0) return errnoError("chmod", path, errno);
        return success();
    }

    Result<void> copyEntry(int sourceDir, int destDir, const std::string& path, const std::string& name, int depth) {
        if (auto reader = credentials.asReader(); !reader) return reader;
        struct stat st {};
        if (::fstatat(sourceDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoError("stat", path, errno);
        if (S_ISDIR(st.st_mode)) {
            UniqueFd child(::openat(sourceDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) return errnoError("open", path, errno);
            return copyDirectory(child.get(), destDir, path, name, depth + 1);
        }
        if (S_ISREG(st.st_mode)) {
            UniqueFd in(::openat(sourceDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!in) return errnoError("open", path, errno);
            struct stat opened {};
            if (::fstat(in.get(), &opened) != 0) return errnoError("stat", path, errno);
            if (!S_ISREG(opened.st_mode)) return errnoError("copy", path, EINVAL);
            return copyFile(in.get(), path, destDir, name, opened.st_mode, opened.st_size);
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(sourceDir, name.c_str(), target, sizeof target);
            if (n < 0) return errnoError("readlink", path, errno);
            if (static_cast<size_t>(n) >= sizeof target) return errnoError("readlink", path, ENAMETOOLONG);
            if (auto root = credentials.asRoot(); !root) return root;
            if (::symlinkat(std::string(target, static_cast<size_t>(n)).c_str(), destDir, name.c_str()) != 0) {
                return errnoError("symlink", path, errno);
            }
            return success();
        }
        return Error{"copy " + path + ": not a directory, regular file or link"};
    }

    // sourceFd is open; creates destName in destDir and fills it.
    Result<void> copyDirectory(int sourceFd, int destDir, const std::string& path, const std::string& destName, int depth) {
        if (depth > kMaxDepth) return errnoError("copy", path, ELOOP);
        if (auto reader = credentials.asReader(); !reader) return reader;
        struct stat st {};
        if (::fstat(sourceFd, &st) != 0) return errnoError("stat", path, errno);
        if (!S_ISDIR(st.st_mode)) return errnoError("copy", path, ENOTDIR);
        auto names = listNames(sourceFd, path);
        if (!names) return names.error();
        if (auto root = credentials.asRoot(); !root) return root;
        if (::mkdirat(destDir, destName.c_str(), 0700) != 0) return errnoError("create", path, errno);
        UniqueFd dest(::openat(destDir, destName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dest) return errnoError("open", path, errno);
        for (const auto& name : *names) {
            if (auto copied = copyEntry(sourceFd, dest.get(), join(path, name), name, depth); !copied) return copied;
        }
        if (auto root = credentials.asRoot(); !root) return root;
        if (::fchmod(dest.get(), st.st_mode & kCopiedModeMask) != 0) return errnoError("chmod", path, errno);
        return success();
    }
};

Result<void> chownEntry(int dirFd, const std::string& name, uid_t uid, gid_t gid, const std::string& path, int depth) {
    if (depth > kMaxDepth) return errnoError("chown", path, ELOOP);
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoError("stat", path, errno);
    if (::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return errnoError("chown", path, errno);
    if (!S_ISDIR(st.st_mode)) return success();
    UniqueFd dir(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return errnoError("open", path, errno);
    auto names = listNames(dir.get(), path);
    if (!names) return names.error();
    for (const auto& child : *names) {
        if (auto done = chownEntry(dir.get(), child, uid, gid, join(path, child), depth + 1); !done) return done;
    }
    return success();
}

Result<void> removeEntry(int dirFd, const std::string& name, const std::string& path, int depth) {
    if (depth > kMaxDepth) return errnoError("remove", path, ELOOP);
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoError("stat", path, errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirFd, name.c_str(), 0) != 0) return errnoError("remove", path, errno);
        return success();
    }
    UniqueFd dir(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return errnoError("open", path, errno);
    auto names = listNames(dir.get(), path);
    if (!names) return names.error();
    for (const auto& child : *names) {
        if (auto done = removeEntry(dir.get(), child, join(path, child), depth + 1); !done) return done;
    }
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return errnoError("remove", path, errno);
    return success();
}

void removeXattrEntry(int dirFd, const std::string& name, const char* attribute, int depth) {
    if (depth > kMaxDepth) return;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(st.st_mode)) {
        UniqueFd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file) (void)::fremovexattr(file.get(), attribute);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    UniqueFd dir(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    (void)::fremovexattr(dir.get(), attribute);
    auto names = listNames(dir.get(), name);
    if (!names) return;
    for (const auto& child : *names) removeXattrEntry(dir.get(), child, attribute, depth + 1);
}

}  // namespace

Result<void> copyTree(const std::string& sourcePath, const Credentials& reader, int destDirFd,
                      const std::string& destName) {
    ThreadCredentials credentials(reader);
    if (auto asReader = credentials.asReader(); !asReader) return asReader;
    UniqueFd source(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!source) return errnoError("open", sourcePath, errno);
    Copier copier{credentials};
    auto copied = copier.copyDirectory(source.get(), destDirFd, sourcePath, destName, 0);
    if (auto root = credentials.asRoot(); !root) return root;
    return copied;
}

Result<void> chownTree(int dirFd, const std::string& name, uid_t uid, gid_t gid) {
    return chownEntry(dirFd, name, uid, gid, name, 0);
}

Result<void> removeTree(int dirFd, const std::string& name) { return removeEntry(dirFd, name, name, 0); }

void removeXattrTree(int dirFd, const std::string& name, const char* attribute) {
    removeXattrEntry(dirFd, name, attribute, 0);
}

Result<bool> exchange(int dirA, const std::string& nameA, int dirB, const std::string& nameB) {
    if (::renameat2(dirA, nameA.c_str(), dirB, nameB.c_str(), RENAME_EXCHANGE) == 0) return true;
    // EXDEV: overlayfs refuses to exchange lower-layer directories, though it
    // may still rename them.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EXDEV) return false;
    return errnoError("exchange", nameA, errno);
}

}  // namespace kivo::fsops
