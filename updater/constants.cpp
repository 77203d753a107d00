/*
 * Holds the one Constants instance, writable in this file and handed out as a const reference.
 * initConstants and setArguments fill separate parts of it and must run before those parts are
 * read.
 */
#include "updater/constants.h"

#include "build_config.h"

namespace kivo::updater {

namespace {

Constants& mutableConstants() {
    static Constants instance;
    return instance;
}

std::string quoted(const std::string& text) { return '"' + text + '"'; }

}  // namespace

const char* teamIdentifier() { return KIVO_TEAM_IDENTIFIER; }

void initConstants() {
    // sizeof counts the terminating zero, hence 11.
    static_assert(sizeof(KIVO_TEAM_IDENTIFIER) == 11, "the team identifier has 10 characters");
    Constants& c = mutableConstants();
    c.label = "com.kivo.desktop.updater";
    c.appIdentifier = "com.kivo.desktop";
    c.teamRequirement = "anchor apple generic and certificate leaf[subject.OU] = " + quoted(teamIdentifier());
    c.updateRequirement = "anchor apple generic and identifier " + quoted(c.appIdentifier) +
                          " and certificate leaf[subject.OU] = " + quoted(teamIdentifier());
    c.quitTimeout = 120.0;
}

void setArguments(int argc, char** argv) {
    Constants& c = mutableConstants();
    // With argc 0 the range is empty instead of starting past its end.
    c.arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const Constants& constants() { return mutableConstants(); }

}  // namespace kivo::updater
