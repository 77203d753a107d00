/*
 * Runs a virtual X server for a test, types into its windows and prepares the environment for GTK
 * programs. The constructor returns once the server has reported its display, which answer()
 * passes to xdotool through runProgram(). interfaceEnvironment() takes the display as an argument
 * and needs no Xvfb object.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXdotool = "/usr/bin/xdotool";

}  // namespace

Xvfb::Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for Xvfb");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb writes the display number it picked to descriptor 3 once it listens.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // With its standard streams on /dev/null the server holds none of the test's pipes open and
    // keeps its messages out of the output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the server the leader of a new group, so a Ctrl-C meant for the test does not
    // reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {"Xvfb",   "-displayfd",  "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                          "-noreset", nullptr};
    const int spawned = posix_spawn(&pid_, kXvfb, &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // With a write end still open here, read would not see end of file when the server dies early.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start Xvfb");
    }
    std::string number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // The 30 seconds apply to each byte. The bytes 9, 9 and a line feed give ":99"; a timeout
        // or end of file before the first digit leaves number empty and throws below.
        if (poll(&p, 1, 30000) <= 0) break;
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        // No destructor runs after a constructor has thrown, so the server is killed and reaped
        // here.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not report its display");
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    // SIGTERM, unlike SIGKILL, lets the server remove its lock file and socket.
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool Xvfb::answer(const std::string& titlePattern, const std::string& text, const std::string& key) const {
    RunOptions options;
    options.env = {{"DISPLAY", display_}};
    options.timeout = std::chrono::milliseconds(30000);
    const auto run = [&](const std::vector<std::string>& argv) {
        const ProcessResult result = runProgram(argv, options);
        if (result.exitStatus != 0 || result.timedOut)
            fprintf(stderr, "xdotool: status %d%s: %s%s\n", result.exitStatus, result.timedOut ? " (timed out)" : "",
                    result.out.c_str(), result.err.c_str());
        return result.exitStatus == 0 && !result.timedOut;
    };
    // Without a window manager only a focused window gets the keys.
    if (!run({kXdotool, "search", "--sync", "--onlyvisible", "--name", titlePattern, "windowfocus", "--sync"}))
        return false;
    // Keys go to the focused window through XTEST, one key per character; a
    // window that closes on the key must not turn into an error.
    std::vector<std::string> keys{kXdotool, "key"};
    // xdotool takes key names: the text "42" with the key Return becomes 4, 2, Return. Letters and
    // digits are their own names, but a full stop is called period, so the text should hold only
    // letters and digits.
    for (char c : text) keys.push_back(std::string(1, c));
    keys.push_back(key);
    return run(keys);
}

std::map<std::string, std::string> interfaceEnvironment(std::map<std::string, std::string> base,
                                                        const std::string& display, const fs::path& runtimeDirectory) {
    fs::create_directories(runtimeDirectory);
    // This sets exactly 0700 whatever the umask left, as a runtime directory must be closed to
    // other users.
    fs::permissions(runtimeDirectory, fs::perms::owner_all, fs::perm_options::replace);
    base["DISPLAY"] = display;
    base["NO_AT_BRIDGE"] = "1";
    // Settings kept in memory neither read nor change those of the user running the tests.
    base["GSETTINGS_BACKEND"] = "memory";
    base["XDG_RUNTIME_DIR"] = runtimeDirectory.string();
    // GTK, fontconfig and their kin keep caches until exit on purpose; in a
    // sanitizer build the leaks of our own code are still reported.
    const fs::path suppressions = runtimeDirectory.parent_path() / "lsan-interface.supp";
    // A pattern matches part of a name in the allocation's stack, so leak:libpango covers
    // libpangocairo too.
    std::string text;
    for (const char* library : {"libfontconfig", "libgtk-3", "libgdk-3", "libglib-2.0", "libgobject-2.0", "libgio-2.0",
                                "libpango", "libcairo", "libharfbuzz", "libX11", "libatk", "libepoxy", "libgdk_pixbuf"})
        text += std::string("leak:") + library + "\n";
    // The file lies beside the runtime directory, so directories with the same parent share it;
    // its text is the same each time.
    writeFile(suppressions, text);
    base["LSAN_OPTIONS"] = "suppressions=" + suppressions.string() + ":print_suppressions=0";
    return base;
}

}  // namespace kivo::test
