#include "updater/service/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/fsops/fsops.h"

namespace kivo::updater {

namespace {

bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool hasPrefix(std::string_view name, std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; }

// The names in an open directory, without "." and "..".
std::vector<std::string> namesIn(int dirFd) {
    std::vector<std::string> names;
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Checks the leftover through the descriptor it is emptied through, so that a
// name swapped after the check can't redirect the removal.
void removeLeftover(int parentFd, const std::string& name) {
    UniqueFd dir(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != 0) return;
    if (hasPrefix(name, kStagingPrefix) && (st.st_mode & 07777) != 0700) return;
    for (const auto& child : namesIn(dir.get())) (void)fsops::removeTree(dir.get(), child);
    // Only the emptied directory itself goes.
    struct stat now {};
    if (::fstatat(parentFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
        (void)::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

bool isLeftoverName(std::string_view name) {
    for (const std::string_view prefix : {kStagingPrefix, kMovedAsidePrefix}) {
        if (hasPrefix(name, prefix)) return isUuidText(name.substr(prefix.size()));
    }
    return false;
}

void removeLeftovers(const std::filesystem::path& installedApp) {
    // Only root's own entries are removed: a service not running as root made none.
    if (::geteuid() != 0) return;
    // The path comes from /proc/self/exe, so it has no links to follow.
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string parent = installedApp.parent_path().string();
    UniqueFd parentFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof how)));
    if (!parentFd) return;
    for (const auto& name : namesIn(parentFd.get())) {
        if (isLeftoverName(name)) removeLeftover(parentFd.get(), name);
    }
}

}  // namespace kivo::updater
