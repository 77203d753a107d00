// Removing an unpacked tree as the user who unpacked it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/archive/unzip.h"
#include "platform/base/unique_fd.h"

namespace kivo::archive {

namespace {

namespace fs = std::filesystem;

// A directory being emptied: its name in its parent and its identity, so that
// climbing back through ".." can be checked to reach the same parent.
struct Level {
    std::string name;
    dev_t device;
    ino_t inode;
};

bool same(const struct stat& st, const Level& level) { return st.st_dev == level.device && st.st_ino == level.inode; }

// Opens the directory name in parent to empty it, giving its owner the rights
// to list and change it first where it lacks them. Never follows a link: a
// link put in its place fails to open (ELOOP, ENOTDIR) or to change (fchmodat
// refuses links with AT_SYMLINK_NOFOLLOW).
Result<UniqueFd> openToEmpty(int parent, const std::string& name, const std::string& shown) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(openat(parent, name.c_str(), flags));
    if (!fd && errno == EACCES) {
        struct stat st {};
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            fchmodat(parent, name.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
            return errnoError("chmod", shown, errno);
        }
        fd = UniqueFd(openat(parent, name.c_str(), flags));
    }
    if (!fd) return errnoError("open", shown, errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return errnoError("fstat", shown, errno);
    if ((st.st_mode & S_IRWXU) != S_IRWXU && fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU) != 0) {
        return errnoError("chmod", shown, errno);
    }
    return fd;
}

// The names in a directory other than "." and "..".
Result<std::vector<std::string>> entries(int dirFd, const std::string& shown) {
    UniqueFd copy(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return errnoError("dup", shown, errno);
    DIR* stream = fdopendir(copy.get());
    if (!stream) return errnoError("opendir", shown, errno);
    (void)copy.release();
    rewinddir(stream);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const int err = errno;
    closedir(stream);
    if (err != 0) return errnoError("readdir", shown, err);
    return names;
}

}  // namespace

// Depth first with two descriptors at a time, however deep the tree: the
// current directory is emptied of everything but directories, then entered
// into its first subdirectory, and climbed out of through ".." once empty.
Result<void> removeUnpacked(const std::string& directory) {
    const fs::path path(directory);
    const fs::path parentPath = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string topName = path.filename().string();
    if (topName.empty() || topName == "." || topName == "..") return Error{"not a directory to remove: " + directory};
    const UniqueFd top(open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return errnoError("open", parentPath.string(), errno);
    struct stat st {};
    if (fstatat(top.get(), topName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return success();
        return errnoError("stat", directory, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(top.get(), topName.c_str(), 0) != 0) return errnoError("remove", directory, errno);
        return success();
    }

    std::vector<Level> levels;
    std::string shown = directory;
    const auto enter = [&](int parent, const std::string& name) -> Result<UniqueFd> {
        auto fd = openToEmpty(parent, name, shown);
        if (!fd) return fd;
        struct stat entered {};
        if (fstat(fd->get(), &entered) != 0) return errnoError("fstat", shown, errno);
        levels.push_back({name, entered.st_dev, entered.st_ino});
        return fd;
    };
    auto entered = enter(top.get(), topName);
    if (!entered) return entered.error();
    UniqueFd current = std::move(*entered);

    for (;;) {
        auto names = entries(current.get(), shown);
        if (!names) return names.error();
        std::string subdirectory;
        for (const std::string& name : *names) {
            struct stat entry {};
            if (fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return errnoError("stat", shown + "/" + name, errno);
            }
            if (S_ISDIR(entry.st_mode)) {
                if (subdirectory.empty()) subdirectory = name;
            } else if (unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                return errnoError("remove", shown + "/" + name, errno);
            }
        }
        if (!subdirectory.empty()) {
            shown += "/" + subdirectory;
            auto child = enter(current.get(), subdirectory);
            if (!child) return child.error();
            current = std::move(*child);
            continue;
        }

        // Empty: remove it from its parent, and carry on there.
        const Level done = levels.back();
        levels.pop_back();
        UniqueFd parent;
        if (levels.empty()) {
            parent = UniqueFd(fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
            if (!parent) return errnoError("dup", parentPath.string(), errno);
        } else {
            parent = UniqueFd(openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat above {};
            if (!parent || fstat(parent.get(), &above) != 0) return errnoError("open", shown + "/..", errno);
            if (!same(above, levels.back())) return Error{"remove " + shown + ": it was moved while being removed"};
        }
        if (unlinkat(parent.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return errnoError("remove", shown, errno);
        }
        if (levels.empty()) return success();
        shown.resize(shown.size() - done.name.size() - 1);
        current = std::move(parent);
    }
}

}  // namespace kivo::archive
