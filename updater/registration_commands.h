// The status, register and unregister commands over the service registration.
#pragma once

#include <string>

#include "platform/registration/registration.h"

namespace kivo::updater {

// Creates the registration object of the service for label + ".plist" in the
// main bundle.
void createService();
// The object createService made.
registration::DaemonService& service();

// The status text the host application knows.
std::string statusName(registration::Status status);

[[noreturn]] void statusCommand();
int registerCommand(bool quiet);
[[noreturn]] void unregisterCommand();

}  // namespace kivo::updater
