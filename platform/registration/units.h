// The pieces of a registration that need no service manager: checking the
// daemon's property list and the bundle, and generating the unit files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kivo::registration {

// Where the daemon's executable sits inside the bundle.
inline constexpr std::string_view daemonExecutable = "Contents/MacOS/kivo-updater";
inline constexpr std::string_view launchDaemonsDir = "Contents/Library/LaunchDaemons";
inline constexpr std::string_view unitDirectory = "/etc/systemd/system";

// Checks the launchd-style property list (bundle-relative plistPath): Label and
// a MachServices key equal to label, and the program (BundleProgram, Program or
// ProgramArguments[0]) is the bundle's daemon executable. The list is only
// checked; nothing of it goes into a unit.
Result<void> checkDaemonPlist(const std::filesystem::path& bundle, const std::string& label);

// Refuses a daemon executable (an absolute path without links) that anyone but
// root could replace: it and every directory above it must be owned by root and
// writable by no one else; a root-owned sticky directory such as /tmp is fine,
// since nobody else can rename or remove what root put in it.
Result<void> checkOwnedByRoot(const std::filesystem::path& executable);

// The ExecStart= value that runs executable with the argument "daemon", quoted
// and escaped by systemd's rules. A path with control characters, quotes or
// backslashes (which systemd refuses to run) or invalid UTF-8 is refused.
Result<std::string> execStartValue(const std::filesystem::path& executable);

// Unit names and texts.
std::string socketUnitName(const std::string& label);
std::string serviceUnitName(const std::string& label);
std::string socketUnitText(const std::string& label);
std::string serviceUnitText(const std::string& execStart);

// Writes a root-owned unit file (mode 0644) into the unit directory, replacing
// any earlier one in a single rename.
Result<void> writeUnitFile(const std::string& name, const std::string& text);
// Removes a unit file; one that is not there is fine.
Result<void> removeUnitFile(const std::string& name);

}  // namespace kivo::registration
