#include "updater/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/archive/unzip.h"
#include "platform/base/text.h"
#include "updater/cli.h"
#include "updater/constants.h"
#include "updater/host_app.h"
#include "updater/service/updater.h"
#include "updater/service/updating.h"

namespace kivo::updater {

namespace {

namespace fs = std::filesystem;

void fail(const std::string& message) { printJSON({{"ok", false}, {"error", message}}); }

// The user's temporary directory: $TMPDIR when it is an absolute path, else /tmp.
fs::path userTemporaryDirectory() {
    const char* tmp = getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
}

// Removes the directory with everything in it, read-only directories of the
// archive included; failures are ignored (it may not even exist when unpacking
// failed early).
void deleteDirectory(const fs::path& dir) { (void)archive::removeUnpacked(dir.string()); }

// Names directly inside dir that end in ".app"; empty when it can't be listed.
std::vector<std::string> appEntries(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* stream = opendir(dir.c_str());
    if (!stream) return names;
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) names.push_back(name);
    }
    closedir(stream);
    return names;
}

// Starts the application's main executable detached, in its own session, as
// this user, unless a copy of it is running: the original platform brings a
// running application forward instead of starting another, which has no
// counterpart here. Best effort: every failure is ignored.
void reopen(const fs::path& app) {
    if (!runningCopies(app).empty()) return;
    const auto executable = bundleInfo(app).text("CFBundleExecutable");
    if (!executable || executable->empty() || executable->find('/') != std::string::npos) return;
    const std::string path = (app / "Contents/MacOS" / *executable).string();
    // Only async-signal-safe calls after fork: the connection may have threads.
    const pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        setsid();
        if (fork() != 0) _exit(0);  // the grandchild is reparented and never becomes our zombie
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        execv(path.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// The connection to the privileged service and the synchronous proxy over it.
struct DaemonProxy {
    std::unique_ptr<transport::ClientConnection> connection;
    UpdatingProxy proxy;
};

// Connects to the service `label`, which must satisfy `teamRequirement`; each
// connection error's text goes to errorHandler. Absent when no proxy can be had.
std::optional<DaemonProxy> daemonProxy(std::function<void(const std::string&)> errorHandler) {
    auto connection = std::make_unique<transport::ClientConnection>(constants().label, constants().teamRequirement);
    connection->setErrorHandler([handler = std::move(errorHandler)](const Error& error) { handler(error.message); });
    connection->resume();
    UpdatingProxy proxy(*connection);
    return DaemonProxy{std::move(connection), proxy};
}

}  // namespace

int install(const std::string& zip, int32_t pid) {
    const auto installed = enclosingApp();
    if (!installed) {
        fail("not running inside Kivo.app");
        return 1;
    }

    const fs::path temporary = userTemporaryDirectory() / ("kivo-update-" + newUuidText());
    if (auto unpacked = archive::unpackZip(zip, temporary); !unpacked) {
        fail("couldn't unpack the update: " + unpacked.error().message);
        deleteDirectory(temporary);
        return 1;
    }

    const auto apps = appEntries(temporary);
    if (apps.size() != 1) {
        fail("the update has no single app inside");
        deleteDirectory(temporary);
        return 1;
    }
    const fs::path update = temporary / apps.front();
    // The service is named the path as it is; a repaired text would name nothing.
    if (const std::string path = update.string(); validUtf8(path) != path) {
        fail(validUtf8(apps.front()) != apps.front()
                 ? "the update's application name is not valid UTF-8"
                 : "the temporary directory's path is not valid UTF-8: " + temporary.string());
        deleteDirectory(temporary);
        return 1;
    }

    std::optional<std::string> connectionError;
    auto proxy = daemonProxy([&](const std::string& text) { connectionError = text; });
    if (!proxy) {
        fail("can't reach the background updater");
        deleteDirectory(temporary);
        return 1;
    }

    std::optional<std::string> token, prepareError;
    proxy->proxy.prepare(update.string(), [&](std::optional<std::string> t, std::optional<std::string> e) {
        token = std::move(t);
        prepareError = std::move(e);
    });
    if (!token) {
        fail(prepareError ? *prepareError : connectionError ? *connectionError : "the background updater didn't answer");
        proxy->connection->invalidate();
        deleteDirectory(temporary);
        return 1;
    }

    printJSON({{"ok", true}, {"state", "ready"}});

    std::optional<std::string> commitMessage;
    bool commitReplied = false;
    proxy->proxy.commit(*token, pid, [&](std::optional<std::string> error) {
        commitMessage = std::move(error);
        commitReplied = true;
    });
    if (!commitReplied) commitMessage = connectionError ? *connectionError : "the background updater didn't answer";

    reopen(*installed);

    if (commitMessage) {
        fail(*commitMessage);
    } else {
        printJSON({{"ok", true}, {"state", "installed"}});
    }
    proxy->connection->invalidate();
    deleteDirectory(temporary);
    return commitMessage ? 1 : 0;
}

}  // namespace kivo::updater
