// Validation of an update against the installed host application: signed by the
// maker as the host application, matching the installed application's designated
// requirement, and of a higher version.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/codesign/codesign.h"

namespace kivo::updater {

// A bundle named by a path, or by a path below an open directory (the service's
// staging directory), so that no link can redirect it. The last component of
// path names the bundle in messages.
struct BundleRef {
    int dirFd = AT_FDCWD;
    std::filesystem::path path;

    BundleRef(std::filesystem::path p) : path(std::move(p)) {}
    BundleRef(const char* p) : path(p) {}
    BundleRef(int fd, std::filesystem::path p) : dirFd(fd), path(std::move(p)) {}
};

using Version = std::vector<int64_t>;

// CFBundleShortVersionString split at ".", empty pieces dropped, each piece a
// signed 64-bit decimal or 0. Never fails.
Version version(const BundleRef& bundle);
// The same for a version text.
Version parseVersion(std::string_view text);

// Whether a is higher than b, missing positions counting as 0.
bool isNewer(const Version& a, const Version& than);

// "can't read the signature of <last component>" when it can't be read.
Result<codesign::StaticCode> staticCode(const BundleRef& bundle);

// Validity with flags 0x19 and the requirement; fails with
// "<prefix>: <reason>" (reason: the check's description, else "status <n>").
Result<void> check(codesign::StaticCode& code, const codesign::Requirement& requirement,
                   std::string_view prefix);

// The seven steps: the update's signature, the maker's requirement, the installed
// application's signature and designated requirement, the version.
Result<void> validate(const BundleRef& update, const BundleRef& installed);

}  // namespace kivo::updater
