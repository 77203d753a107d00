/*
 * Builds a throwaway installation of the app and runs its real programs against it as separate
 * processes, under chosen user identities. The constructor puts a signed version 1.0 in place;
 * makeApp and zipOf then produce an update archive, and install runs the updater on it while
 * collecting its output. The app writes its starts to a record file shared by startApp, install
 * and recordedStarts. Apps that are not children of the test can be found only through that file,
 * which is why the destructor can use it to stop them.
 */
#include "tests/install/install_scene.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/codesign/signing_fixture.h"
#include "tests/install/zip_fixture.h"

namespace kivo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process held so far is killed and reaped before its pid is overwritten, as nothing else
// could reap it later. Setting the source to 0 keeps its destructor from killing the process that
// was moved.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill(SIGKILL);
        wait(5s);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0) {
        kill(SIGKILL);
        wait(10s);
    }
}

void Child::kill(int signal) {
    // The guard matters: kill with pid 0 would signal the test's own process group, and with -1
    // nearly every process it may reach.
    if (pid_ > 0) ::kill(pid_, signal);
}

// Gives the exit status, or 128 plus the signal number, so a SIGKILL shows as 137. It gives -1 on
// a timeout, on an error or when there is no child. A timeout leaves the child running and still
// owned.
int Child::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Once reaped, the pid may be reused by the system, so it is forgotten. A second wait
            // therefore returns -1, not the old status.
            pid_ = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(20ms);
    }
}

namespace {

void chownTree(const fs::path& root, uid_t uid, gid_t gid) {
    // lchown changes a link itself and not its target, which may lie outside the tree. The root is
    // handled separately because the iterator yields only what is below it.
    if (lchown(root.c_str(), uid, gid) != 0) throw std::runtime_error("lchown " + root.string());
    if (!fs::is_directory(fs::symlink_status(root))) return;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (lchown(entry.path().c_str(), uid, gid) != 0) throw std::runtime_error("lchown " + entry.path().string());
    }
}

// fork + exec with the given identity and environment; stdout to outFd (or /dev/null).
pid_t spawn(const std::vector<std::string>& argv, std::optional<uid_t> uid, const std::vector<std::string>& env,
            int outFd = -1, int errFd = -1) {
    // execve wants writable, null-terminated pointer arrays. They are built before fork, so the
    // child allocates no memory, and the strings must not move once their pointers are taken.
    std::vector<std::string> args = argv, envCopy = env;
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envCopy) e.push_back(s.data());
    e.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        // dup2 clears close-on-exec on the copy. Log files and pipes opened with that flag thus
        // survive as descriptors 1 and 2, while the originals close at exec.
        dup2(outFd >= 0 ? outFd : null, 1);
        dup2(errFd >= 0 ? errFd : null, 2);
        if (uid) {
            const gid_t gid = *uid == kUser ? kUserGroup : *uid;
            // The groups must go first, since setting them needs the privilege that setresuid
            // gives up. A failure exits with 126, so the program never runs under the wrong
            // identity.
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(*uid, *uid, *uid) != 0) _exit(126);
        }
        execve(a[0], a.data(), e.data());
        // 127 means the program could not be executed. _exit skips the exit handlers and buffered
        // output copied from the parent.
        _exit(127);
    }
    return pid;
}

std::string newBuildName() {
    static int counter = 0;
    return "app-" + std::to_string(++counter);
}

}  // namespace

UpdateScene::UpdateScene(uid_t owner, gid_t group) : root_("kivo-install-") {
    // Processes running as kUser have to pass through this directory to reach the app.
    fs::permissions(root_.path(), fs::perms(0755));
    installed_ = root_.path() / "Applications/Kivo.app";
    build_ = root_.path() / "build";
    userDir_ = root_.path() / "user";
    userTmp_ = userDir_ / "tmp";
    record_ = userDir_ / "starts.log";
    fs::create_directories(installed_.parent_path());
    fs::create_directories(build_);
    fs::create_directories(userTmp_);
    fs::permissions(installed_.parent_path(), fs::perms(0755));
    const fs::path first = makeApp({.version = "1.0"});
    fs::rename(first, installed_);
    // Ownership is set last, after signing and moving. The user directory goes to kUser because
    // the updater and the app, running as that user, write there.
    chownTree(installed_, owner, group);
    chownTree(userDir_, kUser, kUserGroup);
}

UpdateScene::~UpdateScene() {
    // Runs before the members are destroyed, so the record file still exists to be read.
    if (killRecordedApps_) stopRecordedApps();
}

fs::path UpdateScene::makeApp(const AppOptions& options) {
    const fs::path dir = build_ / newBuildName();
    fs::create_directories(dir);
    BundleOptions bundleOptions;
    bundleOptions.name = options.name;
    bundleOptions.version = options.version;
    bundleOptions.executableName = "Kivo";
    bundleOptions.withDaemonPlist = true;
    const fs::path bundle = makeHostBundle(dir, bundleOptions);
    // The executable has to be in place before signing, or the signature would not match it.
    copyExecutable(KIVO_DEMO_HOST_PROGRAM, bundle / "Contents/MacOS/Kivo");
    if (options.sign) {
        sign(bundle, Signer{}, {"--deep", "--identifier", "com.kivo.desktop"});
    }
    return bundle;
}

fs::path UpdateScene::zipOf(const std::vector<fs::path>& entries, const std::string& name) {
    const fs::path zip = userDir_ / name;
    // One archive holding every entry's tree at its top level.
    std::vector<ZipEntry> collected;
    for (const auto& entry : entries) {
        if (fs::is_directory(entry)) {
            const auto tree = treeEntries(entry);
            collected.insert(collected.end(), tree.begin(), tree.end());
        } else {
            collected.push_back({entry.filename().string(), ZipEntry::file, readFile(entry), 0644});
        }
    }
    writeZip(zip, collected);
    chownTree(zip, kUser, kUserGroup);
    return zip;
}

Child UpdateScene::startDaemon(std::optional<uid_t> uid) {
    const fs::path log = root_.path() / "daemon.log";
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    Child child(spawn({(installed_ / "Contents/MacOS/kivo-updater").string(), "daemon"}, uid,
                      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, fd, fd));
    // The child holds its own copies, so the log stays open for it.
    close(fd);
    // The daemon binds its name at once; give it a moment to do so.
    std::this_thread::sleep_for(300ms);
    return child;
}

Child UpdateScene::startApp() {
    Child child(spawn({(installed_ / "Contents/MacOS/Kivo").string()}, kUser, {"KIVO_DEMO_RECORD=" + record_.string()}));
    // Waits at most 200 × 20 ms, or 4 seconds. An entry from an earlier start ends the wait at
    // once.
    for (int i = 0; i < 200 && recordedStarts().empty(); ++i) std::this_thread::sleep_for(20ms);
    return child;
}

InstallRun UpdateScene::install(const fs::path& zip, pid_t appPid, Child* quitApp, const std::function<void()>& onReady) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Child child(spawn({(installed_ / "Contents/MacOS/kivo-updater").string(), "install", "--zip", zip.string(), "--pid",
                       std::to_string(appPid)},
                      kUser,
                      {"TMPDIR=" + userTmp_.string(), "KIVO_DEMO_RECORD=" + record_.string(),
                       "PATH=/usr/bin:/bin"},
                      out[1], err[1]));
    // While the parent keeps a write end open, the read end never reports end of file and the loop
    // below would run to its deadline.
    close(out[1]);
    close(err[1]);
    InstallRun run;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    int fds[2] = {out[0], err[0]};
    while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
        // poll ignores negative descriptors, so a stream that has ended can stay in the array as
        // -1.
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i], buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i]);
                fds[i] = -1;
                continue;
            }
            if (i == 1) {
                run.err.append(buffer, static_cast<size_t>(n));
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            // A read can end in the middle of a line. From "a\nb" the line "a" is stored and "b"
            // waits for the next read.
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                run.lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                // Looking only at the first line means that onReady and the quitting of the app
                // happen at most once.
                if (run.lines.size() == 1 && run.lines[0].find("\"ready\"") != std::string::npos) {
                    if (onReady) onReady();
                    if (quitApp) {
                        quitApp->kill(SIGTERM);
                        // Waiting also reaps the app. A zombie would keep its pid in existence,
                        // and that is the pid the updater was given.
                        quitApp->wait(10s);
                    }
                }
            }
        }
    }
    if (!pending.empty()) run.lines.push_back(pending);
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    run.exitStatus = child.wait(60s);
    return run;
}

std::vector<std::string> UpdateScene::recordedStarts() const {
    std::vector<std::string> versions;
    std::ifstream in(record_);
    // Each line holds a pid and a version: "4321 2.0" yields "2.0". A missing file yields an empty
    // list.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        pid_t pid = 0;
        std::string version;
        fields >> pid >> version;
        versions.push_back(version);
    }
    return versions;
}

void UpdateScene::stopRecordedApps() const {
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
        const pid_t pid = std::stoi(line);
        // Values of 1 or less are skipped, as they would mean init or whole groups of processes.
        if (pid > 1) ::kill(pid, SIGKILL);
    }
}

std::vector<std::string> UpdateScene::leftoversBesideApp() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(installed_.parent_path())) {
        // Whatever stands beside the app is reported, so a test can tell whether an update left
        // something behind. The order is unspecified.
        if (entry.path().filename() != "Kivo.app") names.push_back(entry.path().filename().string());
    }
    return names;
}

}  // namespace kivo::test
