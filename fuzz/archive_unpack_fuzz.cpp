// libFuzzer target: unpacking arbitrary bytes as an update archive must never
// crash, and whatever it leaves, after success or failure, stays inside the
// destination: nothing created beside it, no link leading out of it, no
// special file, no set-id bit. Removing the destination then takes it all.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/archive/unzip.h"
#include "platform/base/unique_fd.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "archive_unpack_fuzz: %s\n", what.c_str());
    std::abort();
}

// A private folder for the whole run, removed at exit. Plain storage: the
// removal runs after static destructors may have run.
char workPath[4096];

const fs::path& workDirectory() {
    static const fs::path dir = [] {
        const std::string pattern = (fs::temp_directory_path() / "kivo-unpack-fuzz-XXXXXX").string();
        if (pattern.size() >= sizeof workPath) fault("the temporary directory's path is too long");
        pattern.copy(workPath, pattern.size());
        if (!mkdtemp(workPath)) fault("mkdtemp failed");
        std::atexit([] { (void)kivo::archive::removeUnpacked(workPath); });
        return fs::path(workPath);
    }();
    return dir;
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) found.insert(entry.path().filename().string());
    return found;
}

// Where a link's target leads, by its text alone: false when it starts at the
// root or climbs above the destination.
bool lexicallyInside(const fs::path& linkRelative, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> at;
    for (const auto& part : linkRelative.parent_path()) {
        if (!part.empty() && part != ".") at.push_back(part.string());
    }
    for (const auto& part : fs::path(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
        } else {
            at.push_back(part.string());
        }
    }
    return true;
}

// And by the kernel, following every link on the way: RESOLVE_BENEATH fails
// with EXDEV as soon as the walk would leave the destination.
bool resolvesInside(int root, const fs::path& linkRelative) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, root, linkRelative.c_str(), &how, sizeof how);
    if (fd >= 0) {
        close(static_cast<int>(fd));
        return true;
    }
    return errno != EXDEV;
}

void checkTree(const fs::path& out) {
    const kivo::UniqueFd root(open(out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) fault("the destination is not a directory");
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(out, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) fault("lstat failed: " + it->path().string());
        const fs::path relative = it->path().lexically_relative(out);
        if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) fault("a set-id or sticky bit: " + relative.string());
        if (S_ISLNK(st.st_mode)) {
            const std::string target = fs::read_symlink(it->path()).string();
            if (!lexicallyInside(relative, target) || !resolvesInside(root.get(), relative)) {
                fault("a link leads outside: " + relative.string() + " -> " + target);
            }
        } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            fault("a special file: " + relative.string());
        }
    }
    if (error) fault("walking the destination failed: " + error.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& work = workDirectory();
    const fs::path archive = work / "input.zip";
    const fs::path sandbox = work / "sandbox";
    const fs::path out = sandbox / "out";
    {
        const kivo::UniqueFd fd(open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || (size > 0 && write(fd.get(), data, size) != static_cast<ssize_t>(size))) {
            fault("can't write the input");
        }
    }
    if (mkdir(sandbox.c_str(), 0700) != 0) fault("mkdir of the sandbox failed");
    const fs::path before = fs::current_path();

    const auto unpacked = kivo::archive::unpackZip(archive.string(), out.string());
    if (!unpacked.ok() && unpacked.error().message.empty()) fault("a failure without a reason");

    if (fs::current_path() != before) fault("the working directory changed");
    if (names(work) != std::set<std::string>{"input.zip", "sandbox"}) fault("something was created beside the archive");
    const auto inSandbox = names(sandbox);
    if (!inSandbox.empty() && inSandbox != std::set<std::string>{"out"}) {
        fault("something was created beside the destination");
    }
    if (fs::exists(fs::symlink_status(out))) checkTree(out);

    if (!kivo::archive::removeUnpacked(out.string()).ok()) fault("removing the destination failed");
    if (rmdir(sandbox.c_str()) != 0) fault("the sandbox was not left empty");
    return 0;
}
