// The update's seal, read before the copy. The code-signature interface has no
// call for "the signature and the seal, without the sealed files" nor for the
// manifest's entries, so this file reads both from the static code's state.
#include "updater/service/seal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <set>

#include "platform/codesign/internal.h"
#include "updater/constants.h"
#include "updater/service/validate.h"
#include "updater/update_error.h"

namespace kivo::updater {

namespace {

namespace cs = codesign::detail;

Error notSigned(const std::string& reason) { return toError(UpdateError{"not signed by Kivo: " + reason}); }

// The refusals name what validation of the copy would name.
Error refusal(const std::set<std::string>& nestedExecutables, const std::string& path, fsops::Deviation deviation) {
    switch (deviation) {
        case fsops::Deviation::notPlanned:
            if (path.find('/') == std::string::npos && path != "Contents") {
                return notSigned("only Contents may stand at the top of the bundle: " + path);
            }
            return notSigned("a file is not sealed: " + path);
        case fsops::Deviation::otherType:
        case fsops::Deviation::tooLarge:
            if (nestedExecutables.count(path)) return notSigned("nested code is modified or replaced: " + path);
            return notSigned("a sealed resource is missing or invalid: " + path);
        case fsops::Deviation::unsupportedType:
            break;
    }
    return notSigned("a file of an unsupported type is inside the bundle: " + path);
}

void plan(fsops::CopyPlan& plan, const std::string& path, fsops::PlannedEntry entry) {
    // Every directory above a sealed entry is part of the copy.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        plan.entries.emplace(path.substr(0, slash), fsops::PlannedEntry{fsops::EntryType::directory, 0});
    }
    plan.entries[path] = entry;
}

uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool sameDirectory(int a, int b) {
    struct stat x {}, y {};
    return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

Result<UpdateSeal> readSeal(int dirFd, const std::string& name, int sourceDir) {
    auto code = staticCode(BundleRef(dirFd, name));
    if (!code) return code.error();
    auto& state = code->state();
    const auto unreadable = toError(UpdateError{"can't read the signature of " + name});
    if (!state.bundle || !sameDirectory(state.rootFd.get(), sourceDir)) return unreadable;

    // The main executable's signature alone: CMS, chain, signing time and the
    // executable's own bytes, but none of the sealed files.
    auto executable = codesign::staticCodeFromFd(state.executableFd.get());
    if (!executable || executable->cdhash() != code->cdhash()) return unreadable;
    executable->state().name = state.name;
    auto requirement = codesign::compileRequirement(constants().updateRequirement);
    if (!requirement) return toError(UpdateError{"bad requirement"});
    if (auto valid = check(*executable, *requirement, "not signed by Kivo"); !valid) return valid.error();
    if (cs::sha256(state.infoBytes) != state.cd.infoHash) return notSigned("Info.plist of " + state.name + " was modified");
    // The manifest is read only now that the signature and the requirement hold.
    UniqueFd manifestFd(cs::openBeneath(state.rootFd.get(), cs::kManifestPath, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!manifestFd) return unreadable;
    auto manifestBytes = cs::readBounded(manifestFd.get(), cs::kMaxManifest, cs::kManifestPath);
    if (!manifestBytes) return unreadable;
    if (cs::sha256(manifestBytes.value()) != state.cd.manifestHash) {
        return notSigned("the resource manifest of " + state.name + " was modified");
    }
    auto manifest = cs::decodeManifest(manifestBytes.value());
    if (!manifest) return notSigned(manifest.error().message);

    UpdateSeal seal;
    std::set<std::string> nestedExecutables;
    const auto file = [](uint64_t size) { return fsops::PlannedEntry{fsops::EntryType::file, size}; };
    for (const auto& [path, entry] : manifest.value()) {
        switch (entry.kind) {
            case cs::EntryKind::nestedExecutable:
                nestedExecutables.insert(path);
                [[fallthrough]];
            case cs::EntryKind::file:
                plan(seal.plan, path, file(entry.size));
                seal.fileBytes = add(seal.fileBytes, entry.size);
                break;
            case cs::EntryKind::link:
                plan(seal.plan, path, fsops::PlannedEntry{fsops::EntryType::link, 0});
                break;
            case cs::EntryKind::nestedBundle:
                plan(seal.plan, path, fsops::PlannedEntry{fsops::EntryType::directory, 0});
                break;
        }
    }
    // The three files the code directory seals itself, at the sizes just read.
    for (const auto& [path, size] : {std::pair<std::string, uint64_t>{cs::kInfoPlistPath, state.infoBytes.size()},
                                     {cs::kManifestPath, manifestBytes.value().size()},
                                     {state.executablePath, state.fileSize}}) {
        plan(seal.plan, path, file(size));
        seal.fileBytes = add(seal.fileBytes, size);
    }
    seal.plan.refusal = [nestedExecutables](const std::string& path, fsops::Deviation deviation) {
        return refusal(nestedExecutables, path, deviation);
    };
    return seal;
}

SpaceNeeded spaceNeeded(const fsops::CopyPlan& plan, uint64_t blockSize) {
    SpaceNeeded needed;
    for (const auto& [path, entry] : plan.entries) {
        const uint64_t blocks = entry.type == fsops::EntryType::file ? entry.maxSize / blockSize + 1 : 1;
        needed.bytes = add(needed.bytes, blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize);
        ++needed.inodes;
    }
    ++needed.inodes;  // the bundle directory itself
    needed.bytes = add(needed.bytes, blockSize);
    return needed;
}

}  // namespace kivo::updater
