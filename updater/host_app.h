// Locating the host application around the running executable, and reading a
// bundle's information property list.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace kivo::updater {

// A bundle's Info.plist dictionary. Text values are kept as text; a key whose
// value is of another type is present with no text.
struct BundleInfo {
    std::map<std::string, std::optional<std::string>> entries;

    // The value of key when it is present and text.
    std::optional<std::string> text(const std::string& key) const;
};

// The information dictionary of bundle/Contents/Info.plist, XML or binary.
// Never fails: empty when it can't be had. The file is opened without following
// a link and without blocking, must be a regular file and is read up to a cap.
BundleInfo bundleInfo(const std::filesystem::path& bundle);
// The same, relative to an open directory descriptor of the bundle.
BundleInfo bundleInfoAt(int bundleDirFd);

// The host application bundle containing the running executable (resolved
// through /proc/self/exe), proven by its identifier. Fails with
// "can't find this executable" or "not running inside Kivo.app".
Result<std::filesystem::path> enclosingApp();

// The "bundle" of the status command: X.app when the executable sits in
// X.app/Contents/MacOS/, else the executable's directory. Never fails.
std::string mainBundlePath();

}  // namespace kivo::updater
