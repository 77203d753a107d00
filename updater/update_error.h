// The program's own error: a complete message for the user, nothing else.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace kivo::updater {

struct UpdateError {
    std::string description;
};

// Errors leave the program as text: an UpdateError gives its description, a
// platform error its full text. Both travel as kivo::Error.
inline Error toError(const UpdateError& error) { return Error{error.description}; }

}  // namespace kivo::updater
