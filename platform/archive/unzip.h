// Unpacking a zip archive as the calling user.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace kivo::archive {

// Creates destination as a new directory (mode 0700; it must not exist) and
// unpacks the zip archive at archivePath into it. Entries that would leave the
// destination (".." components, absolute paths, writing through a link) are
// refused, as are entries other than directories, regular files and links;
// setuid, setgid and sticky bits are dropped. The error is the reason alone.
Result<void> unpackZip(const std::string& archivePath, const std::string& destination);

}  // namespace kivo::archive
