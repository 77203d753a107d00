/*
 * Builds the signed bundles, owners and folders that the service tests run against, and starts,
 * watches and reaps the processes involved. makeServiceScene comes first: it moves the calling
 * thread into a new network namespace, and processes forked from that thread later share its
 * abstract socket names. startServiceDaemon then forks the daemon and uses waitUntilListening,
 * which polls socketListed until the name shows up; runClient talks to it and returns the parsed
 * output. An ASSERT here returns only from the helper itself, so a caller that must stop too wraps
 * the call in ASSERT_NO_FATAL_FAILURE.
 */
#include "tests/service/service_scene.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/support/test_support.h"

namespace kivo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// lchown changes a symbolic link itself and not its target. The iterator does not yield root, so
// root is changed separately, and it does not descend into linked directories.
void chownTree(const fs::path& root, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
}

void sign(const fs::path& path, const std::string& key, const std::string& identifier, bool deep) {
    const fs::path pki = KIVO_TEST_CODESIGN_PKI;
    std::vector<std::string> argv{KIVO_TEST_CODESIGN_TOOL, "sign", "--key", (pki / (key + ".key")).string(), "--cert",
                                  (pki / (key + ".pem")).string(), "--chain", (pki / "chain.pem").string(),
                                  "--identifier", identifier};
    if (deep) argv.push_back("--deep");
    argv.push_back(path.string());
    // Leak detection is off so that a leak report from a sanitized build of the tool can't turn a
    // good signature into a failing exit status.
    const auto result = runProgram(argv, RunOptions{.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
}

fs::path makeSignedBundle(const fs::path& dir, const std::string& version, const std::string& name,
                          const std::optional<fs::path>& hostExecutable) {
    BundleOptions options;
    options.name = name;
    options.version = version;
    if (hostExecutable) options.executableName = "kivo-demo-host";
    const fs::path bundle = makeHostBundle(dir, options);
    if (hostExecutable) {
        const fs::path main = bundle / "Contents/MacOS/kivo-demo-host";
        fs::copy_file(*hostExecutable, main);
        fs::permissions(main, fs::perms(0755));
    }
    // Signing comes after the executable is copied in, because the signature covers it; a later
    // change to a sealed file breaks the seal.
    sign(bundle, "team", "com.kivo.desktop", true);
    return bundle;
}

bool socketListed() {
    // The kernel prints the leading zero byte of an abstract socket name as "@" in this list.
    return readFile("/proc/net/unix").find("@com.kivo.desktop.updater") != std::string::npos;
}

void waitUntilListening(pid_t daemon) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!socketListed()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon never listened";
        // With WNOHANG, 0 means the child is still running. A daemon that has ended is reaped here
        // and fails the wait at once instead of after 60 s.
        ASSERT_EQ(::waitpid(daemon, nullptr, WNOHANG), 0) << "the daemon ended";
        std::this_thread::sleep_for(20ms);
    }
}

void startServiceDaemon(const fs::path& program, const fs::path& output, pid_t& daemon) {
    // The pid goes straight into the caller's variable, so the caller can still end the daemon
    // when a later step fails.
    daemon = ::fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        const int out = output.empty() ? ::open("/dev/null", O_WRONLY)
                                       : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (::chdir("/") != 0) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), "daemon", nullptr);
        ::_exit(127);
    }
    waitUntilListening(daemon);
}

int waitForExit(pid_t& pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Once reaped, the number may be given to another process, so it is cleared before a
            // caller's cleanup could signal it. A child ended by SIGKILL (9) gives 137.
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

pid_t endedPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped, so the number is free. The kernel may hand it out again later, so
    // take it shortly before use.
    return pid;
}

std::string bundleVersion(const fs::path& bundle) {
    const std::string info = readFile(bundle / "Contents/Info.plist");
    const std::regex version("<key>CFBundleShortVersionString</key>\\s*<string>([^<]*)</string>");
    std::smatch m;
    return std::regex_search(info, m, version) ? m[1].str() : "";
}

std::vector<nlohmann::json> runClient(const fs::path& program, const std::vector<std::string>& ops,
                                      std::optional<uid_t> uid) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), ops.begin(), ops.end());
    RunOptions options;
    options.uid = uid;
    options.timeout = 300s;
    const auto result = runProgram(argv, options);
    std::vector<nlohmann::json> replies;
    // A line that is not JSON makes parse throw, which fails the test.
    for (const auto& line : lines(result.out)) replies.push_back(nlohmann::json::parse(line));
    return replies;
}

void makeServiceScene(const fs::path& root, const std::optional<fs::path>& hostExecutable,
                      const std::vector<std::pair<fs::path, std::string>>& programs, ServiceScene& scene) {
    // Our own abstract namespace: the daemon and clients started from here share it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare -n";
    // Other users must be able to pass through root to reach the programs and the installed
    // bundle.
    fs::permissions(root, fs::perms(0755));
    scene.applications = root / "Applications";
    fs::create_directory(scene.applications);
    scene.installed = makeSignedBundle(scene.applications, "1.0", "Kivo.app", hostExecutable);
    ASSERT_NO_FATAL_FAILURE(chownTree(scene.installed, kOwnerUid, kOwnerGid));

    scene.home = root / "home";
    fs::create_directory(scene.home);
    scene.update = makeSignedBundle(scene.home, "2.0", "Update.app", hostExecutable);
    // The bundle was built by root; the whole home is handed over before it is closed to others.
    ASSERT_NO_FATAL_FAILURE(chownTree(scene.home, kClientUid, kClientUid));
    fs::permissions(scene.home, fs::perms(0700));

    scene.bin = root / "bin";
    fs::create_directory(scene.bin);
    for (const auto& [source, name] : programs) {
        fs::copy_file(source, scene.bin / name);
        fs::permissions(scene.bin / name, fs::perms(0755));
    }
}

}  // namespace kivo::test
