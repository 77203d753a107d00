// Shared helpers of the test suites: temporary directories, running real
// programs, and building host-application bundles.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kivo-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ProcessResult {
    int exitStatus = -1;   // exit status, or 128 + signal when killed
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;                            // written to standard input, then closed
    std::map<std::string, std::string> env;       // added to (or replacing in) the environment
    std::optional<uid_t> uid;                     // drop to this uid (and gid) before exec
    std::optional<gid_t> gid;
    std::optional<std::filesystem::path> cwd;
    std::chrono::milliseconds timeout{60000};
};

// Runs argv[0] (a path) with its arguments and collects both output streams.
ProcessResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);

enum class PlistFormat { xml, binary };

struct BundleOptions {
    std::string name = "Kivo.app";
    std::optional<std::string> identifier = "com.kivo.desktop";  // CFBundleIdentifier; none: key absent
    std::optional<std::string> version = "1.0";                  // CFBundleShortVersionString
    std::optional<std::string> executableName = "kivo-updater";  // CFBundleExecutable
    PlistFormat format = PlistFormat::xml;
    // Copied to Contents/MacOS/kivo-updater; empty: the built kivo-updater.
    std::filesystem::path updaterExecutable;
    // Writes Contents/Library/LaunchDaemons/com.kivo.desktop.updater.plist.
    bool withDaemonPlist = false;
};

// Builds <dir>/<name> as a host-application bundle and returns its path.
std::filesystem::path makeHostBundle(const std::filesystem::path& dir, const BundleOptions& options = {});

// Writes a property list dictionary of string values in the given format.
void writePlist(const std::filesystem::path& path, const std::map<std::string, std::string>& values,
                PlistFormat format = PlistFormat::xml);

// Paths of the programs this build made.
std::filesystem::path updaterProgram();
std::filesystem::path signerProgram();

}  // namespace kivo::test
