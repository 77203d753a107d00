// A stand-in for the host application, for tests and the demonstration: the
// main executable of a Kivo.app bundle. It records each start with its version
// and runs until it is asked to quit (SIGTERM or SIGINT).
//
// The record file is named by KIVO_DEMO_RECORD (one line per start:
// "<pid> <version>"); without it nothing is recorded.
#include <fcntl.h>
#include <limits.h>
#include <plist/plist.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

volatile sig_atomic_t quitRequested = 0;

void requestQuit(int) { quitRequested = 1; }

std::string bundleVersion() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    std::string path(exe, static_cast<size_t>(n));
    // <bundle>/Contents/MacOS/<name> -> <bundle>/Contents/Info.plist
    path = path.substr(0, path.rfind('/'));
    path = path.substr(0, path.rfind('/')) + "/Info.plist";
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    plist_t root = nullptr;
    if (data.rfind("bplist00", 0) == 0) {
        plist_from_bin(data.data(), static_cast<uint32_t>(data.size()), &root);
    } else {
        plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &root);
    }
    std::string version;
    if (root && plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, "CFBundleShortVersionString");
        char* text = nullptr;
        if (node && plist_get_node_type(node) == PLIST_STRING) plist_get_string_val(node, &text);
        if (text) version = text;
        free(text);
    }
    if (root) plist_free(root);
    return version;
}

}  // namespace

int main() {
    struct sigaction action {};
    action.sa_handler = requestQuit;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    if (const char* record = std::getenv("KIVO_DEMO_RECORD")) {
        const int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string line = std::to_string(getpid()) + " " + bundleVersion() + "\n";
            (void)!write(fd, line.data(), line.size());
            close(fd);
        }
    }
    while (!quitRequested) pause();
    return 0;
}
