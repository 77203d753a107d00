// The scene the background service's end-to-end tests start from: a private
// network namespace (so the service's abstract name is the test's own), an
// installed signed bundle owned by another user, a client user's private home
// with an update in it, and a folder of client programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::test {

inline constexpr uid_t kClientUid = 65534;
inline constexpr uid_t kOwnerUid = 4321;  // owner of the installed bundle
inline constexpr gid_t kOwnerGid = 4322;

void chownTree(const std::filesystem::path& root, uid_t uid, gid_t gid);

// Signs with the test PKI's identity `key` (key.key, key.pem and chain.pem).
void sign(const std::filesystem::path& path, const std::string& key, const std::string& identifier, bool deep);

// A host bundle signed deep by the team. With hostExecutable, that program is
// its main executable, named kivo-demo-host; without, the updater is.
std::filesystem::path makeSignedBundle(const std::filesystem::path& dir, const std::string& version,
                                       const std::string& name,
                                       const std::optional<std::filesystem::path>& hostExecutable);

// Whether the service's abstract socket is listening in this namespace.
bool socketListed();

// Waits until the daemon listens; a fatal failure when it ends or takes too long.
void waitUntilListening(pid_t daemon);

// Waits for pid to end: its exit status (128 + the signal that ended it), with
// pid set to -1, or -1 after the time.
int waitForExit(pid_t& pid, std::chrono::seconds limit);

// A pid that names no process.
pid_t endedPid();

// The bundle's CFBundleShortVersionString, or "".
std::string bundleVersion(const std::filesystem::path& bundle);

// Starts `program daemon` as root from "/", its standard output and error
// written to `output` (or /dev/null when empty), and waits until it listens.
// Fatal failures end it early; the caller kills and reaps `daemon`.
void startServiceDaemon(const std::filesystem::path& program, const std::filesystem::path& output, pid_t& daemon);

// Runs a client program as uid; one parsed JSON object per line of its output.
std::vector<nlohmann::json> runClient(const std::filesystem::path& program, const std::vector<std::string>& ops,
                                      std::optional<uid_t> uid);

struct ServiceScene {
    std::filesystem::path applications, installed, home, update, bin;
};

// Root only. Moves this thread into a new network namespace and builds under
// root (made 0755): Applications/Kivo.app 1.0 owned by kOwnerUid:kOwnerGid,
// the 0700 home of kClientUid holding Update.app 2.0, and bin holding the
// programs (source, name) copied with mode 0755. Fatal failures end it early.
void makeServiceScene(const std::filesystem::path& root, const std::optional<std::filesystem::path>& hostExecutable,
                      const std::vector<std::pair<std::filesystem::path, std::string>>& programs, ServiceScene& scene);

}  // namespace kivo::test
