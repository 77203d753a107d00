#include "updater/host_app.h"

#include <fcntl.h>

#include "platform/base/unique_fd.h"
#include "platform/plist/plist.h"
#include "platform/process/spawn.h"
#include "updater/constants.h"
#include "updater/update_error.h"

namespace kivo::updater {

namespace fs = std::filesystem;

std::optional<std::string> BundleInfo::text(const std::string& key) const {
    const auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

BundleInfo bundleInfoAt(int bundleDirFd) {
    // Neither Contents nor Info.plist is followed if it is a link: the service
    // reads bundles that users can write to.
    const UniqueFd contents(openat(bundleDirFd, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!contents) return {};
    const auto dictionary = plist::readDictionaryAt(contents.get(), "Info.plist");
    if (!dictionary) return {};
    BundleInfo info;
    for (const auto& [key, value] : *dictionary) {
        const std::string* text = value.string();
        info.entries.emplace(key, text ? std::optional<std::string>(*text) : std::nullopt);
    }
    return info;
}

BundleInfo bundleInfo(const fs::path& bundle) {
    const UniqueFd dir(open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {};
    return bundleInfoAt(dir.get());
}

Result<fs::path> enclosingApp() {
    const auto executable = process::ownExecutablePath();
    if (!executable) return toError(UpdateError{"can't find this executable"});
    // The executable's name, the folder holding it and the one above: what is
    // left is the bundle. The two folders' names are not examined.
    const fs::path candidate = fs::path(*executable).parent_path().parent_path().parent_path();
    const UpdateError notInside{"not running inside Kivo.app"};
    if (candidate.extension() != ".app") return toError(notInside);
    if (bundleInfo(candidate).text("CFBundleIdentifier") != constants().appIdentifier) return toError(notInside);
    return candidate;
}

std::string mainBundlePath() {
    const auto executable = process::ownExecutablePath();
    if (!executable) return {};
    const fs::path folder = fs::path(*executable).parent_path();
    const fs::path contents = folder.parent_path();
    const fs::path bundle = contents.parent_path();
    if (folder.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app") {
        return bundle.string();
    }
    return folder.string();
}

}  // namespace kivo::updater
