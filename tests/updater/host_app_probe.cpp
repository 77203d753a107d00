// Test probe: calls one shared facility of kivo-updater and prints its result
// as one JSON line, so that tests can run it from inside test bundles.
//   host_app_probe enclosing-app
//   host_app_probe main-bundle
//   host_app_probe bundle-info <bundle>
//   host_app_probe bundle-info-at <bundle>
//   host_app_probe run <path> [arguments...]
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "updater/cli.h"
#include "updater/constants.h"
#include "updater/host_app.h"
#include "updater/run.h"

using namespace kivo;
using namespace kivo::updater;

namespace {

nlohmann::json infoJson(const BundleInfo& info) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : info.entries) object[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    return object;
}

}  // namespace

int main(int argc, char** argv) {
    initConstants();
    std::signal(SIGPIPE, SIG_IGN);  // as kivo-updater does
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    const std::string& command = args[0];
    if (command == "enclosing-app") {
        const auto app = enclosingApp();
        if (app) printJSON({{"ok", true}, {"path", app->string()}});
        else printJSON({{"ok", false}, {"error", app.error().message}});
        return 0;
    }
    if (command == "main-bundle") {
        printJSON({{"ok", true}, {"path", mainBundlePath()}});
        return 0;
    }
    if (command == "bundle-info" && args.size() == 2) {
        printJSON({{"ok", true}, {"info", infoJson(bundleInfo(args[1]))}});
        return 0;
    }
    if (command == "bundle-info-at" && args.size() == 2) {
        const UniqueFd dir(open(args[1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return 2;
        printJSON({{"ok", true}, {"info", infoJson(bundleInfoAt(dir.get()))}});
        return 0;
    }
    if (command == "run" && args.size() >= 2) {
        // A descriptor without close-on-exec, which the tool must not inherit.
        const int leaked = open("/dev/null", O_RDONLY);
        if (leaked < 0 || dup2(leaked, 9) < 0) return 2;
        const auto result = run(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
        if (result) printJSON({{"ok", true}, {"value", *result}});
        else printJSON({{"ok", false}, {"error", result.error().message}});
        return 0;
    }
    return 2;
}
