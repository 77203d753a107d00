// Module-wide constants of kivo-updater, set once at the start of main.
#pragma once

#include <string>
#include <vector>

namespace kivo::updater {

struct Constants {
    std::string label;            // background service name; its property list is label + ".plist"
    std::string appIdentifier;    // bundle identifier of the host application
    std::string teamRequirement;  // code requirement any program of the maker satisfies
    std::string updateRequirement;  // code requirement an update of the host application satisfies
    double quitTimeout = 0;       // seconds the service waits for the application to quit
    std::vector<std::string> arguments;  // command line without the program path
};

// Fills the constants in the documented order (everything but arguments).
void initConstants();
void setArguments(int argc, char** argv);

const Constants& constants();

// The team identifier the build was configured with (10 characters).
const char* teamIdentifier();

}  // namespace kivo::updater
