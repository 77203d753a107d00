// kivo-updater: command dispatch.
#include <csignal>
#include <cstdlib>

#include "updater/cli.h"
#include "updater/constants.h"
#include "updater/install.h"
#include "updater/registration_commands.h"
#include "updater/service/daemon.h"

using namespace kivo::updater;

namespace {

[[noreturn]] void usageFailure() {
    printJSON({{"ok", false}, {"error", "usage: kivo-updater status|register [--quiet]|unregister|install"}});
    std::exit(1);
}

[[noreturn]] void installUsageFailure() {
    printJSON({{"ok", false}, {"error", "usage: install --zip <path> --pid <n>"}});
    std::exit(1);
}

// Checks both options and the pid's form before install is called, so a malformed command line
// unpacks nothing. It leaves through std::exit with install's status.
[[noreturn]] void dispatchInstall(const std::vector<std::string>& arguments) {
    const auto zip = option(arguments, "--zip");
    if (!zip) installUsageFailure();
    const auto pidText = option(arguments, "--pid");
    if (!pidText) installUsageFailure();
    const auto pid = parsePid(*pidText);
    if (!pid) installUsageFailure();
    std::exit(install(*zip, *pid));
}

}  // namespace

int main(int argc, char** argv) {
    initConstants();
    // Needs initConstants first, as the service is built from the label and the team requirement.
    createService();
    // Writing to a closed pipe or socket then fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    setArguments(argc, argv);

    const auto& arguments = constants().arguments;
    if (arguments.empty()) usageFailure();
    const std::string& command = arguments.front();
    if (command == "daemon") runDaemon();
    if (command == "status") statusCommand();
    if (command == "register") {
        bool quiet = false;
        // "--quiet" counts at any position after the command.
        for (const auto& argument : arguments) quiet = quiet || argument == "--quiet";
        std::exit(registerCommand(quiet));
    }
    if (command == "unregister") unregisterCommand();
    if (command == "install") dispatchInstall(arguments);
    // Reached by an unknown command, which gets the same usage error as an empty command line.
    usageFailure();
}
