// Update validation: signature, the maker's requirement, the installed
// application's designated requirement and the version rule.
#include "updater/service/validate.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <charconv>

#include "platform/base/unique_fd.h"
#include "updater/constants.h"
#include "updater/host_app.h"
#include "updater/update_error.h"

namespace kivo::updater {

namespace {

constexpr uint32_t kValidityFlags =
    codesign::kCheckAllArchitectures | codesign::kCheckNestedCode | codesign::kStrictValidate;  // 0x19

// A trailing slash leaves the path without a file name, so the parent is taken first:
// "/a/Kivo.app/" becomes "/a/Kivo.app" and yields "Kivo.app".
std::string lastComponent(const BundleRef& bundle) {
    std::filesystem::path p = bundle.path;
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
    return p.filename().string();
}

Error updateError(std::string description) { return toError(UpdateError{std::move(description)}); }

// The bundle directory itself, opened without following links below dirFd.
UniqueFd openBundleDir(const BundleRef& bundle) {
    if (bundle.dirFd == AT_FDCWD) {
        return UniqueFd(::open(bundle.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    // The kernel rejects an open_how with stray values in fields that don't apply, such as mode
    // without O_CREAT, so it starts zeroed.
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // The kernel applies these rules to every component of the path: an absolute path, a ".." that
    // climbs above dirFd or a link anywhere makes the open fail.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return UniqueFd(static_cast<int>(syscall(SYS_openat2, bundle.dirFd, bundle.path.c_str(), &how, sizeof how)));
}

// A signed 64-bit decimal: optional sign, one or more digits, nothing else.
int64_t versionPiece(std::string_view piece) {
    std::string_view digits = piece;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        // from_chars accepts a leading minus but no plus, so the sign is taken off here and only a
        // minus is put back: "+7" is parsed as "7".
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (char c : digits) {
        // One foreign character voids the whole piece: "3b1" counts as 0, not as 3.
        if (c < '0' || c > '9') return 0;
    }
    // Parse with the sign attached so that the most negative value fits.
    std::string text = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number beyond 64 bits also gives 0, so 9223372036854775808 ranks below 1 instead of above
    // everything.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

}  // namespace

Version parseVersion(std::string_view text) {
    Version out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        // Dropping an empty piece moves the later ones up: "1..2" gives {1, 2}, the same as "1.2".
        // An empty text gives an empty version.
        if (end > start) out.push_back(versionPiece(text.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

Version version(const BundleRef& bundle) {
    UniqueFd dir = openBundleDir(bundle);
    // A bundle that can't be opened gets the empty version, which isNewer reads as 0 in each
    // position.
    if (!dir) return {};
    auto text = bundleInfoAt(dir.get()).text("CFBundleShortVersionString");
    return parseVersion(text.value_or(""));
}

bool isNewer(const Version& a, const Version& than) {
    size_t n = std::max(a.size(), than.size());
    for (size_t i = 0; i < n; ++i) {
        int64_t x = i < a.size() ? a[i] : 0;
        int64_t y = i < than.size() ? than[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

Result<codesign::StaticCode> staticCode(const BundleRef& bundle) {
    auto code = codesign::staticCodeAt(bundle.dirFd, bundle.path.string());
    if (!code) return updateError("can't read the signature of " + lastComponent(bundle));
    return std::move(code.value());
}

Result<void> check(codesign::StaticCode& code, const codesign::Requirement& requirement, std::string_view prefix) {
    auto result = codesign::checkValidity(code, kValidityFlags, &requirement);
    if (result.ok()) return success();
    std::string reason = result.description.empty() ? "status " + std::to_string(result.status) : result.description;
    return updateError(std::string(prefix) + ": " + reason);
}

// The first failing step returns its error and ends the validation, so versions are compared only
// once both requirements have been met.
Result<void> validate(const BundleRef& update, const BundleRef& installed) {
    auto updateCode = staticCode(update);
    if (!updateCode) return updateCode.error();
    auto requirement = codesign::compileRequirement(constants().updateRequirement);
    if (!requirement) return updateError("bad requirement");
    if (auto r = check(*updateCode, *requirement, "not signed by Kivo"); !r) return r;
    auto installedCode = staticCode(installed);
    if (!installedCode) return installedCode.error();
    // This requirement comes from the installed copy itself, so the update must satisfy it in
    // addition to the fixed one from constants().
    auto designated = codesign::designatedRequirement(*installedCode);
    if (!designated) return updateError("can't read the installed Kivo's requirement");
    // The update was validated in full just above; this check evaluates the
    // second requirement against what that validation established.
    if (auto r = check(*updateCode, *designated, "doesn't match the installed Kivo"); !r) return r;
    // An equal version is refused like a lower one, so the installed release can't be staged again
    // over itself.
    if (!isNewer(version(update), version(installed))) return updateError("not newer than the installed Kivo");
    return success();
}

}  // namespace kivo::updater
