#include "platform/base/result.h"

#include <string.h>

namespace kivo {

std::string errnoDescription(int err) {
    const char* name = strerrorname_np(err);
    const char* description = strerrordesc_np(err);
    std::string text = description ? description : "Unknown error " + std::to_string(err);
    text += " (errno ";
    text += name ? name : "?";
    text += ' ';
    text += std::to_string(err);
    text += ')';
    return text;
}

Error errnoError(std::string_view what, int err) {
    return Error{std::string(what) + ": " + errnoDescription(err)};
}

Error errnoError(std::string_view what, std::string_view path, int err) {
    return Error{std::string(what) + ' ' + std::string(path) + ": " + errnoDescription(err)};
}

}  // namespace kivo
