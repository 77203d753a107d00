// Code signatures of executables and application bundles: reading a signature,
// the code-requirement language, designated requirements and validity checks.
//
// An executable carries its signature appended to its bytes; a bundle is sealed
// by Contents/_CodeSignature/CodeResources and by the signature of its main
// executable. docs/CODE_SIGNATURE_FORMAT.md describes the bytes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

namespace kivo::codesign {

// Validity flags, combinable.
inline constexpr uint32_t kCheckAllArchitectures = 0x1;  // accepted; an ELF has one architecture
inline constexpr uint32_t kCheckNestedCode = 0x8;        // nested signed code valid and as recorded
inline constexpr uint32_t kStrictValidate = 0x10;        // no unsealed file, no link leaving the bundle
inline constexpr uint32_t kKnownValidityFlags = kCheckAllArchitectures | kCheckNestedCode | kStrictValidate;

// Status numbers of a failed read, compile or check (0 is success).
enum Status : int32_t {
    statusOk = 0,
    statusIoError = -67000,             // the file system refused (open, read, walk)
    statusUnsigned = -67001,            // no signature at all
    statusMalformed = -67002,           // truncated or malformed signature, manifest or trailer
    statusSignatureInvalid = -67003,    // CMS signature or certificate chain does not verify
    statusCodeModified = -67004,        // the executable's signed bytes changed
    statusInfoModified = -67005,        // Info.plist changed or missing
    statusResourceInvalid = -67006,     // a sealed resource is missing or invalid
    statusResourceNotSealed = -67007,   // strict: a file or link the manifest does not hold
    statusLinkOutside = -67008,         // strict: a link that leaves the bundle
    statusBadBundle = -67009,           // not a bundle layout we can read (Info.plist, main executable)
    statusNestedInvalid = -67010,       // nested code invalid or not what the manifest recorded
    statusRequirementFailed = -67011,   // valid, but the requirement is not satisfied
    statusRequirementSyntax = -67012,   // requirement text does not parse
    statusBadFlags = -67013,            // unknown validity flag
    statusSigningTimeInFuture = -67014, // recorded signing time lies ahead of this clock
    statusUnsupportedFile = -67015,     // a FIFO, socket or device node inside the bundle
};

// A status with the description that names what failed (and the file).
struct CodeError {
    int32_t status = statusOk;
    std::string description;
};

// Result of a validity check: status 0 or the failure.
struct CheckResult {
    int32_t status = statusOk;
    std::string description;  // empty on success
    bool ok() const { return status == statusOk; }
};

// ---- requirements -------------------------------------------------------------

struct RequirementNode;

// A compiled requirement: an immutable expression tree, cheap to copy.
class Requirement {
public:
    // The canonical text of the compiled form (parses back to the same tree).
    std::string text() const;
    const RequirementNode& root() const { return *root_; }

    explicit Requirement(std::shared_ptr<const RequirementNode> root) : root_(std::move(root)) {}
private:
    std::shared_ptr<const RequirementNode> root_;
};

// Compiles requirement text. Fails (statusRequirementSyntax) with a message
// naming the offset and what was expected; never crashes on any input.
Result<Requirement> compileRequirement(std::string_view text);

// ---- static code ------------------------------------------------------------

using CdHash = std::array<uint8_t, 32>;

// A signed executable or bundle read from disk: its parsed signature, and once
// validated, what validation established (chain, Info.plist, anchor). Holds open
// descriptors on what it read, so later checks look at the same files. One
// object serves one thread at a time; separate objects may be used in parallel.
class StaticCode {
public:
    struct State;
    explicit StaticCode(std::unique_ptr<State> state);
    StaticCode(StaticCode&&) noexcept;
    StaticCode& operator=(StaticCode&&) noexcept;
    ~StaticCode();

    bool isBundle() const;
    const std::string& identifier() const;      // from the code directory
    const std::string& teamIdentifier() const;  // the code directory's; validation requires the leaf's only OU, may be empty
    const CdHash& cdhash() const;               // SHA-256 of the code directory
    uint32_t signingFlags() const;
    int64_t signingTime() const;                // seconds since the epoch, as recorded when signed
    const std::string& storedRequirement() const;  // designated requirement text stored by the signer, or empty
    // Leaf first, DER.
    const std::vector<std::string>& certificates() const;

    State& state() { return *state_; }
    const State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// A bundle directory or a single executable, by path. The last component is not
// followed when it is a link. Fails for no signature, a truncated or malformed
// blob, or a trailer that lies about its length.
Result<StaticCode> staticCodeFromPath(const std::filesystem::path& path, CodeError* error = nullptr);

// The same relative to an open directory: name is one or more components below
// dirFd, each opened without following links (no "..", no absolute path).
Result<StaticCode> staticCodeAt(int dirFd, const std::string& name, CodeError* error = nullptr);

// A single executable given by an open descriptor (e.g. openat(/proc/<pid>, "exe")).
// The descriptor is duplicated; the caller keeps its own.
Result<StaticCode> staticCodeFromFd(int fd, CodeError* error = nullptr);

// The designated requirement: the text the signer stored, else one made from
// the code directory: identifier "<identifier>" and anchor apple generic and
// certificate leaf[subject.OU] = "<team identifier>" (with an empty team
// identifier: identifier "<identifier>" and cdhash H"<cdhash>").
Result<Requirement> designatedRequirement(const StaticCode& code);

// Checks validity with flags (kKnownValidityFlags), then, when given, the
// requirement. A successful full validation is remembered by the code object:
// a later check with the same or fewer flags only evaluates the requirement.
CheckResult checkValidity(StaticCode& code, uint32_t flags, const Requirement* requirement);

// Whether an already validated code object satisfies the requirement.
bool satisfies(const StaticCode& code, const Requirement& requirement);

// ---- peer checks ----------------------------------------------------------------

// The executable open as fd carries a valid signature that satisfies the
// requirement text. The error's message is the reason.
Result<void> checkExecutableFd(int fd, std::string_view requirementText);

// What identifies an executable's current contents, for callers that cache
// successful checks: any rewrite or replacement changes ctime or the inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t ctimeSeconds = 0;
    int64_t ctimeNanoseconds = 0;
    int64_t size = 0;
    bool operator==(const FileIdentity&) const = default;
};
Result<FileIdentity> fileIdentity(int fd);

// ---- anchors ---------------------------------------------------------------------

// The compiled-in anchor certificates (DER), in the order of the build setting.
const std::vector<std::string>& anchorCertificates();

// Text of a cdhash: 64 lowercase hexadecimal digits.
std::string hexText(const CdHash& hash);

}  // namespace kivo::codesign
