// Unpacking a zip archive as the calling user, and removing what was unpacked.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kivo::archive {

// Creates destination as a new directory (mode 0700; it must not exist) and
// unpacks the zip archive at archivePath into it: this thread reads the
// entries in order, writer threads make them, each beneath the destination
// without passing a link; links come last. Entries that would leave the
// destination (".." components, absolute paths, writing through a link, links
// whose target could lead outside it, hard links) are refused, as are entries
// other than directories, regular files and links, and a file named twice;
// setuid, setgid and sticky bits are dropped. The first failure stops every
// thread. The error is the reason alone: the archive library's message, with
// the system's error text only when a system call failed.
Result<void> unpackZip(const std::string& archivePath, const std::string& destination);

// Whether a link stored at name (relative to the destination) with this target
// resolves inside the destination whatever other links it passes: the target
// is relative, climbs ("..") only at its start and at most as many times as
// name has directories, then names only plain entries.
bool linkStaysInside(std::string_view name, std::string_view target);

// Removes directory and everything below it, never following a link. A
// directory whose owner may not list or change it (read-only directories of an
// archive) gets the owner's rights back first. A directory that is not there
// is fine.
Result<void> removeUnpacked(const std::string& directory);

}  // namespace kivo::archive
