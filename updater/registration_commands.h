// The status, register and unregister commands over the service registration.
#pragma once

namespace kivo::updater {

// Creates the registration object of the service for label + ".plist".
void createService();

[[noreturn]] void statusCommand();
int registerCommand(bool quiet);
[[noreturn]] void unregisterCommand();

}  // namespace kivo::updater
