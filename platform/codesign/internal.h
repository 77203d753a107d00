// Internals shared by the reader, the validator and the signer: strict byte
// decoding, the on-disk structures, OpenSSL ownership and descriptor-relative
// file access. Not part of the public interface.
#pragma once

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"
#include "platform/codesign/codesign.h"

namespace kivo::codesign::detail {

// ---- OpenSSL ownership ----------------------------------------------------------
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct EvpPkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CmsFree { void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct StoreFree { void operator()(X509_STORE* p) const { X509_STORE_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
// A stack that owns its certificates, and one that only holds them.
struct X509StackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); } };
struct X509StackShallowFree { void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); } };

using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using X509StackShallowPtr = std::unique_ptr<STACK_OF(X509), X509StackShallowFree>;

// The whole OpenSSL error queue as text (emptied), prefixed by what failed.
std::string openSslError(std::string_view what);

X509Ptr certificateFromDer(std::string_view der);
std::string certificateDer(X509* cert);
// Every value of the subject attribute nid, UTF-8.
std::vector<std::string> subjectValues(X509* cert, int nid);

using Sha256 = std::array<uint8_t, 32>;
Sha256 sha256(std::string_view bytes);

// ---- strict big-endian decoding ------------------------------------------------
class Reader {
public:
    explicit Reader(std::string_view bytes) : data_(bytes) {}
    bool u8(uint8_t& v);
    bool u16(uint16_t& v);
    bool u32(uint32_t& v);
    bool u64(uint64_t& v);
    bool bytes(size_t n, std::string_view& v);
    bool hash(Sha256& v);
    // A length-prefixed byte string of at most max bytes.
    bool text16(std::string& v, size_t max);
    bool text32(std::string& v, size_t max);
    bool atEnd() const { return pos_ == data_.size(); }
    size_t offset() const { return pos_; }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

class Writer {
public:
    void u8(uint8_t v);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void bytes(std::string_view v) { out_.append(v); }
    void hash(const Sha256& v) { out_.append(reinterpret_cast<const char*>(v.data()), v.size()); }
    void text16(std::string_view v) { u16(static_cast<uint16_t>(v.size())); bytes(v); }
    void text32(std::string_view v) { u32(static_cast<uint32_t>(v.size())); bytes(v); }
    std::string& out() { return out_; }

private:
    std::string out_;
};

// ---- the formats (docs/CODE_SIGNATURE_FORMAT.md) -------------------------------
inline constexpr char kTrailerMagic[] = "KIVO-CODESIGN-V1";  // 16 bytes, no NUL on disk
inline constexpr size_t kTrailerSize = 24;
inline constexpr uint32_t kBlobMagic = 0x4B435342;          // "KCSB"
inline constexpr uint32_t kCodeDirectoryMagic = 0x4B434452; // "KCDR"
inline constexpr uint32_t kManifestMagic = 0x4B435253;      // "KCRS"
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr size_t kMaxBlob = 1 << 20;
inline constexpr size_t kMaxManifest = 64u << 20;
inline constexpr size_t kMaxInfoPlist = 1 << 20;
inline constexpr size_t kMaxIdentifier = 255;
inline constexpr size_t kMaxTeam = 64;
inline constexpr size_t kMaxRequirementText = 4096;
inline constexpr size_t kMaxPath = 4096;
inline constexpr uint32_t kMaxManifestEntries = 1000000;
inline constexpr char kManifestPath[] = "Contents/_CodeSignature/CodeResources";
inline constexpr char kInfoPlistPath[] = "Contents/Info.plist";

// The folders of a bundle that hold code (and everything below them): every
// ELF file there other than the main executable must be signed nested code.
inline constexpr std::string_view kCodeLocations[] = {
    "Contents/MacOS",       "Contents/Helpers",     "Contents/Frameworks",
    "Contents/PlugIns",     "Contents/XPCServices", "Contents/Library/LaunchServices",
};
bool inCodeLocation(std::string_view path);
// The ELF magic number that marks a file as code.
inline constexpr std::string_view kElfMagic{"\x7f" "ELF", 4};

// Whether the file open as fd (the first size bytes of it) is a loadable ELF
// file: a valid identification (32 or 64 bits, either byte order, version 1),
// type executable or shared object, program headers of the right entry size
// inside the file, and at least one PT_LOAD segment inside the file.
bool loadableElf(int fd, uint64_t size);

struct CodeDirectory {
    uint32_t flags = 0;
    uint64_t codeLimit = 0;
    int64_t signingTime = 0;
    Sha256 codeHash{};
    bool bundle = false;
    Sha256 infoHash{};
    Sha256 manifestHash{};
    std::string identifier;
    std::string team;
    std::string requirement;
};

std::string encodeCodeDirectory(const CodeDirectory& cd);
Result<CodeDirectory> decodeCodeDirectory(std::string_view bytes);

struct Blob {
    std::string codeDirectory;  // the signed bytes
    std::string cms;            // DER SignedData, detached
};
std::string encodeBlob(const Blob& blob);
Result<Blob> decodeBlob(std::string_view bytes);
std::string encodeTrailer(uint64_t blobLength);
// The blob length a trailer states, or nothing when it is not a trailer.
std::optional<uint64_t> decodeTrailer(std::string_view trailer);

enum class EntryKind : uint8_t { file = 1, link = 2, nestedExecutable = 3, nestedBundle = 4 };

struct ManifestEntry {
    EntryKind kind = EntryKind::file;
    bool executable = false;  // file, nestedExecutable
    uint64_t size = 0;        // file, nestedExecutable
    Sha256 hash{};            // file, nestedExecutable: SHA-256 of the whole file
    std::string target;       // link
    Sha256 cdhash{};          // nested code
    std::string requirement;  // nested code: its designated requirement
};
using Manifest = std::map<std::string, ManifestEntry>;  // by path, byte order

std::string encodeManifest(const Manifest& manifest);
Result<Manifest> decodeManifest(std::string_view bytes);

// A relative path of the manifest: components joined by "/", none empty, "." or
// "..", no NUL.
bool validRelativePath(std::string_view path);
// An identifier or team: printable ASCII without space, quote or backslash.
bool validIdentifierText(std::string_view text, size_t max, bool allowEmpty);

// ---- links inside a bundle -----------------------------------------------------
enum class LinkResolution { inside, outside, tooManyLinks };
// Links followed in one resolution at most, as the kernel allows.
inline constexpr int kMaxLinkHops = 40;

// A bundle's tree as link resolution sees it: its entries by relative path,
// links with their targets. A link resolves from its directory, one component
// at a time: ".." steps up (above the bundle's directory: outside), a link is
// replaced by what it resolves to (counting one hop, a loop or more than
// kMaxLinkHops hops fail), a name the tree does not hold is taken as a
// directory that does not exist, so ".." after it steps back. An absolute or
// empty target is outside.
class LinkTree {
public:
    LinkTree();
    // Adds path and the directories above it; a link when linkTarget is given.
    // False for a path that is not a valid relative path.
    bool add(std::string_view path, std::optional<std::string_view> linkTarget);
    // Where the link at linkPath leads; inside for a path that is not a link.
    LinkResolution resolve(std::string_view linkPath);

private:
    struct Position {
        size_t node = 0;
        long missingDepth = 0;  // components below node that the tree does not hold
    };
    struct Outcome {
        LinkResolution verdict = LinkResolution::inside;
        Position at;
        int hops = 0;
        bool cut = false;  // decided by the outermost resolution's hop limit only
    };
    struct Node {
        enum State { unresolved, resolving, done };
        std::map<std::string, size_t, std::less<>> children;
        size_t parent = 0;
        bool link = false;
        std::string target;
        State state = unresolved;
        Outcome outcome;
    };
    Outcome resolveNode(size_t link, int depth);
    std::vector<Node> nodes_;
};

// ---- descriptor-relative files -------------------------------------------------
// Opens path below dirFd without following any link and without leaving dirFd.
int openBeneath(int dirFd, std::string_view path, int flags);
// Reads a regular file completely, refusing more than max bytes.
Result<std::string> readBounded(int fd, size_t max, std::string_view name);

// ---- Info.plist ----------------------------------------------------------------
struct InfoDictionary {
    bool parsed = false;
    std::string error;  // why it did not parse
    std::map<std::string, std::optional<std::string>> entries;  // text values, others present without text
};
InfoDictionary parseInfoPlist(std::string_view bytes);

// ---- requirements ---------------------------------------------------------------
struct EvaluationContext {
    std::string_view identifier;
    const CdHash* cdhash = nullptr;
    const std::vector<X509Ptr>* chain = nullptr;  // leaf first
    bool anchored = false;
    const InfoDictionary* info = nullptr;
};
bool evaluate(const RequirementNode& node, const EvaluationContext& context);
// The text of the first clause of a conjunction that does not hold (or the whole).
std::string failingClause(const RequirementNode& node, const EvaluationContext& context);

// Quotes text for the requirement language.
std::string quoteRequirementString(std::string_view text);

}  // namespace kivo::codesign::detail

namespace kivo::codesign {

// What a static code object holds; see verify.cpp.
struct StaticCode::State {
    bool bundle = false;
    std::string name;        // last path component, for messages
    UniqueFd rootFd;         // bundle directory
    UniqueFd executableFd;   // the executable whose signature this is
    std::string executablePath;  // in a bundle, relative to it
    uint64_t fileSize = 0;
    detail::CodeDirectory cd;
    std::string cdBytes;
    std::string cms;
    CdHash cdhash{};
    std::vector<std::string> certificates;  // as embedded, leaf first
    std::string infoBytes;
    detail::InfoDictionary info;
    std::string manifestBytes;
    detail::Manifest manifest;

    // Established by the signature and chain check (trusted), and by a
    // successful validation.
    bool trusted = false;
    bool validated = false;
    uint32_t validatedFlags = 0;
    bool anchored = false;
    std::vector<detail::X509Ptr> chain;  // verified chain, leaf first
};

}  // namespace kivo::codesign
