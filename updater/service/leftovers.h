// What an interrupted prepare or commit leaves beside the installed
// application, and its removal when the service starts.
#pragma once

#include <filesystem>
#include <string_view>

namespace kivo::updater {

// The names the service gives, beside the installed application, to a staging
// directory and to an application moved aside; each is followed by a UUID text.
inline constexpr std::string_view kStagingPrefix = ".kivo-update-";
inline constexpr std::string_view kMovedAsidePrefix = ".kivo-old-";

// Whether name is one the service could have made: a prefix above followed by
// an upper-case 8-4-4-4-12 UUID text, nothing more.
bool isLeftoverName(std::string_view name);

// Removes the leftovers of an earlier run from the directory holding the
// installed application: entries with a leftover name that are directories
// (never links) owned by root, a staging directory with its mode 0700. Every
// step is relative to descriptors and follows no link. Best effort: what can't
// be removed stays for the next start. Call it only while no other instance of
// the service can be at work there.
void removeLeftovers(const std::filesystem::path& installedApp);

}  // namespace kivo::updater
