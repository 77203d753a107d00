/*
 * Runs programs under a deadline while feeding and collecting their streams, and prepares
 * temporary directories, files, property lists and application bundles for tests. makeHostBundle()
 * builds on writePlist(), and both write through writeFile(), which throws on failure.
 * runProgram() throws when a pipe or the fork fails, but a child that fails or times out shows
 * only in its result, so callers have to check that.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace kivo::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    const char* tmp = getenv("TMPDIR");
    // A relative TMPDIR is passed over, so path_ stays valid if the process changes directory.
    // mkdtemp fills in the six X in the string's own buffer.
    std::string pattern = (tmp && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp")) + "/" + prefix + "XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory() and permissions() follow symlinks, so without the second test a directory
        // outside the tree could be changed. The rights are added before the increment descends,
        // in time for a locked directory to be entered.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    // A final line feed adds no empty line: "a\nb\n" gives two lines, "a\n\n" gives "a" and an
    // empty one, and an empty text gives none.
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("can't read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // The flush brings out errors such as a full disk, which the destructor would swallow. A
    // failed open also ends here, because the stream is already in a failed state.
    if (!out.flush()) throw std::runtime_error("can't write " + path.string());
}

ProcessResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC closes the original ends at exec, while the dup2 copies on 0, 1 and 2 stay open. A
    // child that kept the write end of its own input would never see end of file.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        // Overridden names are dropped here; with two entries of one name it would be up to the
        // program which one counts.
        if (!options.env.count(key)) envStrings.push_back(entry);
    }
    for (const auto& [key, value] : options.env) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    // The pointers refer to the strings in envStrings and argvCopy, which must not change from
    // here on. All this is built before the fork, since another thread could hold the allocator's
    // lock at that moment and block the child.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // A process group of its own lets the timeout kill the child together with the processes
        // it started.
        setpgid(0, 0);
        if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
        // The groups change before the uid, because setresuid takes away the right to change them.
        if (options.gid || options.uid) {
            const gid_t gid = options.gid.value_or(*options.uid);
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0) _exit(126);
        }
        if (options.uid && setresuid(*options.uid, *options.uid, *options.uid) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        // 126 stands for a failed directory or identity change, 127 for a failed exec; a program's
        // own exit with these numbers looks the same. _exit leaves out the exit handlers and
        // buffered output inherited from the parent.
        _exit(127);
    }
    // If the parent kept its copies of the write ends, read would never return 0 and each run
    // would last until the timeout.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    // Standard input is written as the child reads it, alongside the output.
    size_t written = 0;
    int inFd = inPipe[1];
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write of more than the pipe holds could stall here while the child waits for
        // its output to be read.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    // A child that exits without reading its input then causes EPIPE instead of killing the test.
    // The setting outlasts this call.
    signal(SIGPIPE, SIG_IGN);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int outFd = outPipe[0], errFd = errPipe[0];
    // The end of both streams finishes the loop, not the child's exit: a background process that
    // holds one open keeps it going until the deadline.
    while (outFd >= 0 || errFd >= 0) {
        // poll ignores negative descriptors and clears their revents, so closed streams can keep
        // their places.
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            // The group does not exist until the child has reached setpgid, so the child is killed
            // by its own pid as well.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? outFd : errFd;
            // After a hangup the remaining data is still read first; then read returns 0 and the
            // stream is closed.
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(inFd, options.input.data() + written, options.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // An error such as EPIPE means that nobody reads the input any more. Counting all of
            // it as written closes the pipe and drops the rest.
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
            if (written == options.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
    if (inFd >= 0) close(inFd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; death by SIGKILL, as after a timeout, gives 128 + 9 = 137.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

void writePlist(const fs::path& path, const std::map<std::string, std::string>& values, PlistFormat format) {
    plist_t dict = plist_new_dict();
    // The dictionary takes ownership of the string nodes, so plist_free(dict) releases them too.
    for (const auto& [key, value] : values) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    char* data = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::xml) {
        plist_to_xml(dict, &data, &length);
    } else {
        plist_to_bin(dict, &data, &length);
    }
    plist_free(dict);
    if (!data) throw std::runtime_error("can't serialise a property list");
    std::string bytes(data, length);
    plist_to_xml_free(data);  // both serialisers allocate with malloc
    writeFile(path, bytes);
}

fs::path makeHostBundle(const fs::path& dir, const BundleOptions& options) {
    const fs::path bundle = dir / options.name;
    fs::create_directories(bundle / "Contents/MacOS");
    std::map<std::string, std::string> info{{"CFBundleName", "Kivo"}};
    // An unset option leaves its key out, whereas an empty string still writes the key.
    if (options.identifier) info["CFBundleIdentifier"] = *options.identifier;
    if (options.version) info["CFBundleShortVersionString"] = *options.version;
    if (options.executableName) info["CFBundleExecutable"] = *options.executableName;
    writePlist(bundle / "Contents/Info.plist", info, options.format);
    const fs::path executable = options.updaterExecutable.empty() ? updaterProgram() : options.updaterExecutable;
    // The file name stays kivo-updater whatever executableName says, so a test can have the
    // property list name a program that the bundle lacks.
    fs::copy_file(executable, bundle / "Contents/MacOS/kivo-updater", fs::copy_options::overwrite_existing);
    fs::permissions(bundle / "Contents/MacOS/kivo-updater", fs::perms(0755));
    if (options.withDaemonPlist) {
        const fs::path daemons = bundle / "Contents/Library/LaunchDaemons";
        fs::create_directories(daemons);
        // Written as text because writePlist() knows only string values, and this list needs
        // arrays, a nested dictionary and a boolean.
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "  <key>Label</key><string>com.kivo.desktop.updater</string>\n"
            "  <key>BundleProgram</key><string>Contents/MacOS/kivo-updater</string>\n"
            "  <key>ProgramArguments</key><array><string>kivo-updater</string><string>daemon</string></array>\n"
            "  <key>MachServices</key><dict><key>com.kivo.desktop.updater</key><true/></dict>\n"
            "</dict>\n</plist>\n";
        writeFile(daemons / "com.kivo.desktop.updater.plist", xml);
    }
    return bundle;
}

fs::path updaterProgram() { return KIVO_UPDATER_PROGRAM; }
fs::path signerProgram() { return KIVO_SIGNER_PROGRAM; }

}  // namespace kivo::test
