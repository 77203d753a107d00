// Signing executables and bundles with a key and certificate chain.
#include "platform/codesign/sign.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <fstream>
#include <system_error>

#include "platform/base/text.h"
#include "platform/codesign/internal.h"

namespace kivo::codesign {

using namespace detail;
namespace fs = std::filesystem;

// Signs a single executable or a whole bundle in place. signCode picks the case: an executable
// goes straight to signExecutable, a bundle goes through signBundle, which can first sign nested
// code, then seals the bundle's files into a manifest and signs the main executable last, because
// that code directory holds the hashes of the Info.plist and the manifest. signExecutable hashes
// the code in front of any old signature, has signatureFor build the blob and trailer, and renames
// a finished copy over the file. loadSigningIdentity supplies the key and certificates that these
// steps borrow.
struct SigningIdentity::Parts {
    EvpPkeyPtr key;
    X509Ptr certificate;
    std::vector<X509Ptr> chain;
};

SigningIdentity::SigningIdentity(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
SigningIdentity::SigningIdentity(SigningIdentity&&) noexcept = default;
// Defaulted here and not in the header, because unique_ptr needs the complete Parts to destroy it.
// A moved-from identity holds a null parts_, so parts() and team() must not be called on it.
SigningIdentity::~SigningIdentity() = default;

// With several OU values this returns just the first. signExecutable counts the values itself and
// refuses more than one, so the team it records is unambiguous.
std::string SigningIdentity::team() const {
    auto ous = subjectValues(parts_->certificate.get(), NID_organizationalUnitName);
    return ous.empty() ? std::string() : ous.front();
}

namespace {

Result<std::string> readWholeFile(const fs::path& path, size_t max) {
    // O_NOFOLLOW turns a symbolic link in the last path component into an error, and O_NONBLOCK
    // keeps the open from waiting if the path is a FIFO without a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return errnoError("can't open", escapedText(path.string()), errno);
    return readBounded(fd.get(), max, escapedText(path.string()));
}

Result<BioPtr> pemBio(const fs::path& path) {
    auto text = readWholeFile(path, 1 << 20);
    if (!text) return text.error();
    // Writing into a memory BIO copies the bytes, which matters because text is destroyed on
    // return. BIO_new_mem_buf would leave the returned BIO pointing into freed memory.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || BIO_write(bio.get(), text->data(), static_cast<int>(text->size())) != static_cast<int>(text->size())) {
        return Error{openSslError("out of memory")};
    }
    return bio;
}

// Hashes the first limit bytes of fd in pieces of up to 1 MiB, so memory use does not grow with
// the file. With a limit of 2.5 MiB, full reads take 1, 1 and 0.5 MiB. pread leaves the
// descriptor's offset alone, so the caller can read the same descriptor again. A limit of 0 gives
// the hash of empty input.
Result<Sha256> hashFile(int fd, uint64_t limit, const std::string& name) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error{openSslError("can't hash")};
    std::vector<char> buffer(1 << 20);
    uint64_t done = 0;
    while (done < limit) {
        ssize_t n = pread(fd, buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - done)),
                          static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errnoError("can't read", name, errno);
        // End of file before limit means the file shrank after its size was taken. Going on would
        // loop forever, since done would no longer advance.
        if (n == 0) return Error{name + " changed while it was hashed"};
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    Sha256 out;
    EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr);
    return out;
}

bool startsWithElfMagic(int fd) {
    char magic[4];
    // A file shorter than four bytes gives a short read and so counts as not ELF.
    return pread(fd, magic, 4, 0) == 4 && std::string_view(magic, 4) == kElfMagic;
}

// The length of the code before any signature already appended.
uint64_t unsignedLength(int fd, uint64_t size) {
    // Without this test, size - kTrailerSize would wrap around to a huge unsigned offset.
    if (size < kTrailerSize) return size;
    std::string trailer(kTrailerSize, '\0');
    if (pread(fd, trailer.data(), kTrailerSize, static_cast<off_t>(size - kTrailerSize)) != static_cast<ssize_t>(kTrailerSize)) return size;
    auto length = decodeTrailer(trailer);
    // The length comes from the file, so it is bounded before it sizes the allocation below. The
    // second bound keeps start from wrapping below zero.
    if (!length || *length > kMaxBlob || *length > size - kTrailerSize) return size;
    std::string blob(static_cast<size_t>(*length), '\0');
    uint64_t start = size - kTrailerSize - *length;
    if (pread(fd, blob.data(), blob.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(blob.size())) return size;
    auto decoded = decodeBlob(blob);
    if (!decoded) return size;
    auto cd = decodeCodeDirectory(decoded->codeDirectory);
    // Bytes that merely look like a trailer are not enough: the blob and the code directory must
    // decode, and the directory must state the very offset where the blob starts. In a 10,000-byte
    // file whose trailer states 2,000, start is 8,000 - kTrailerSize and codeLimit has to equal
    // that. Otherwise the whole file counts as code, and the new signature goes after it.
    if (!cd || cd->codeLimit != start) return size;
    return start;
}

// Detached SignedData over data with one SignerInfo: SHA-256, and the signed
// attributes content type, message digest and signing time (the code
// directory's time), nothing else.
Result<std::string> cmsSign(const SigningIdentity& identity, const std::string& data, int64_t signingTime) {
    const auto& parts = identity.parts();
    X509StackShallowPtr extra(sk_X509_new_null());
    // sk_X509_push takes no reference, so the certificates stay owned by parts.chain, which must
    // outlive this stack.
    for (const auto& cert : parts.chain) sk_X509_push(extra.get(), cert.get());
    BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    // CMS_PARTIAL postpones the signing until CMS_final, which leaves room to add the signing
    // time. CMS_BINARY stops line-ending conversion of the data, and CMS_NOSMIMECAP suppresses a
    // capabilities attribute that would be a fourth signed attribute, where signerInfoProblem in
    // verify.cpp accepts exactly three.
    unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    CmsPtr cms(CMS_sign(nullptr, nullptr, extra.get(), nullptr, flags));
    CMS_SignerInfo* signer =
        cms ? CMS_add1_signer(cms.get(), parts.certificate.get(), parts.key.get(), EVP_sha256(), flags) : nullptr;
    // ASN1_TIME_set picks UTCTime for years up to 2049 and GeneralizedTime from 2050 on. That is
    // why the attribute below takes time->type and not a fixed type.
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> time(ASN1_TIME_set(nullptr, static_cast<time_t>(signingTime)),
                                                               ASN1_TIME_free);
    // The signing time has to be added before CMS_final, since OpenSSL adds the current time
    // itself when the attribute is absent, and that could differ from the code directory's. The
    // length -1 tells OpenSSL that the pointer is an ASN1 object and not raw bytes.
    if (!signer || !time ||
        CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_signingTime, time->type, time.get(), -1) != 1 ||
        CMS_final(cms.get(), in.get(), nullptr, flags) != 1) {
        return Error{openSslError("can't sign")};
    }
    unsigned char* der = nullptr;
    int n = i2d_CMS_ContentInfo(cms.get(), &der);
    if (n <= 0) return Error{openSslError("can't encode the signature")};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// Passed to signExecutable by pointer: null means an executable signed on its own, and the code
// directory then carries no bundle flag and no bundle hashes.
struct BundleHashes {
    Sha256 info;
    Sha256 manifest;
};

// Everything that can be refused is checked before the temporary file exists, and the original
// stays in place until the rename at the end. An error on the way therefore leaves the file at
// path as it was.
Result<void> signExecutable(const fs::path& path, const SigningIdentity& identity, const std::string& identifier,
                            const std::string& requirement, const BundleHashes* bundle, std::optional<int64_t> time) {
    if (!validIdentifierText(identifier, kMaxIdentifier, false)) return Error{"invalid identifier: " + escapedText(identifier)};
    if (!requirement.empty()) {
        if (requirement.size() > kMaxRequirementText) return Error{"the requirement is too long"};
        // The compiled form is thrown away. Compiling here just rejects a bad requirement early,
        // because readSignature treats a stored requirement that does not compile as a malformed
        // signature.
        auto compiled = compileRequirement(requirement);
        if (!compiled) return compiled.error();
    }
    if (subjectValues(identity.parts().certificate.get(), NID_organizationalUnitName).size() > 1) {
        return Error{"the certificate names more than one team (subject OU): a leaf may have one OU at most"};
    }
    std::string team = identity.team();
    if (!validIdentifierText(team, kMaxTeam, true)) return Error{"the certificate's OU is not a valid team identifier"};
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in) return errnoError("can't open", escapedText(path.string()), errno);
    struct stat st;
    if (fstat(in.get(), &st) != 0) return errnoError("can't examine", escapedText(path.string()), errno);
    if (!S_ISREG(st.st_mode)) return Error{escapedText(path.string()) + " is not a regular file"};
    // From here on limit stands for the end of the code. The ELF check, the hash and the copy all
    // stop there, so signing a signed file again replaces the old signature instead of stacking a
    // second one.
    uint64_t limit = unsignedLength(in.get(), static_cast<uint64_t>(st.st_size));
    if (startsWithElfMagic(in.get()) && !loadableElf(in.get(), limit)) {
        return Error{"can't sign " + escapedText(path.string()) + ": it starts with the ELF magic but is not a loadable ELF file"};
    }
    auto codeHash = hashFile(in.get(), limit, escapedText(path.string()));
    if (!codeHash) return codeHash.error();

    CodeDirectory cd;
    cd.codeLimit = limit;
    // The parameter time hides the library function of that name, hence the explicit ::time.
    cd.signingTime = time ? *time : static_cast<int64_t>(::time(nullptr));
    if (cd.signingTime < 0) return Error{"the signing time is invalid"};
    cd.codeHash = *codeHash;
    if (bundle) {
        cd.bundle = true;
        cd.infoHash = bundle->info;
        cd.manifestHash = bundle->manifest;
    }
    cd.identifier = identifier;
    cd.team = team;
    cd.requirement = requirement;
    auto signature = signatureFor(encodeCodeDirectory(cd), identity);
    if (!signature) return signature.error();
    const std::string& tail = signature.value();

    // Write a signed copy beside the file, then rename it over the original.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".sign-XXXXXX")).string();
    // mkostemp replaces the X characters inside temp itself, so the messages, the rename and the
    // cleanup below all use the real name. The file stands in the same directory as the target
    // because rename cannot cross file systems.
    UniqueFd out(mkostemp(temp.data(), O_CLOEXEC));
    if (!out) return errnoError("can't create", escapedText(temp), errno);
    bool keep = false;
    // Removes the temporary on every early return. It holds references to temp and keep and is
    // declared after both, so it is destroyed before them.
    struct Cleanup {
        const std::string& path;
        bool& keep;
        ~Cleanup() { if (!keep) ::unlink(path.c_str()); }
    } cleanup{temp, keep};
    // mkostemp creates the file with mode 0600. The original's permission bits, set-id and sticky
    // bits included, are copied so that the replacement stays executable.
    if (fchmod(out.get(), st.st_mode & 07777) != 0) return errnoError("can't set the mode of", escapedText(temp), errno);
    std::vector<char> buffer(1 << 20);
    uint64_t done = 0;
    while (done < limit) {
        ssize_t n = pread(in.get(), buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - done)),
                          static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the file became shorter than limit. It sets no errno, so EIO
        // stands in for it.
        if (n <= 0) return errnoError("can't read", escapedText(path.string()), n < 0 ? errno : EIO);
        if (write(out.get(), buffer.data(), static_cast<size_t>(n)) != n) return errnoError("can't write", escapedText(temp), errno);
        done += static_cast<uint64_t>(n);
    }
    if (write(out.get(), tail.data(), tail.size()) != static_cast<ssize_t>(tail.size())) return errnoError("can't write", escapedText(temp), errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return errnoError("can't replace", escapedText(path.string()), errno);
    // After the rename the temporary name no longer exists, so the cleanup has nothing to remove.
    keep = true;
    return success();
}

bool isElf(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return fd && startsWithElfMagic(fd.get());
}

bool looksLikeBundle(const fs::path& dir) {
    std::error_code ec;
    // symlink_status does not follow a link at the last component, so an Info.plist that is a link
    // does not make dir a bundle. On an error the status is not that of a regular file, and the
    // answer is false.
    return fs::is_regular_file(fs::symlink_status(dir / kInfoPlistPath, ec));
}

bool isSealedBundle(const fs::path& dir) {
    std::error_code ec;
    return looksLikeBundle(dir) && fs::is_regular_file(fs::symlink_status(dir / kManifestPath, ec));
}

struct BundleFacts {
    std::string infoBytes;
    std::string executable;
    std::string identifier;
};

Result<BundleFacts> bundleFacts(const fs::path& bundle) {
    auto bytes = readWholeFile(bundle / kInfoPlistPath, kMaxInfoPlist);
    if (!bytes) return bytes.error();
    InfoDictionary info = parseInfoPlist(*bytes);
    BundleFacts facts;
    facts.infoBytes = std::move(bytes.value());
    if (!info.parsed) return Error{"the Info.plist of " + escapedText(bundle.string()) + " is not valid: " + info.error};
    auto exe = info.entries.find("CFBundleExecutable");
    // The name is appended to Contents/MacOS, so a slash in it could lead to another directory. An
    // entry may also exist without a value, which is why the value is tested before it is used.
    if (exe == info.entries.end() || !exe->second || exe->second->empty() ||
        exe->second->find('/') != std::string::npos) {
        return Error{escapedText(bundle.string()) + " has no valid CFBundleExecutable in its Info.plist"};
    }
    facts.executable = *exe->second;
    auto id = info.entries.find("CFBundleIdentifier");
    // A missing identifier is no error here. signBundle decides, since the caller may have given
    // one in the options.
    if (id != info.entries.end() && id->second) facts.identifier = *id->second;
    return facts;
}

Result<void> signBundle(const fs::path& bundle, const SigningIdentity& identity, const SignOptions& options);

// Signs what lies below dir inside a bundle: nested bundles, then executables.
Result<void> signNested(const fs::path& dir, const fs::path& mainExecutable, const SigningIdentity& identity,
                        std::optional<int64_t> time) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir, ec)) entries.push_back(entry.path());
    if (ec) return Error{"can't read " + escapedText(dir.string()) + ": " + ec.message()};
    // directory_iterator gives no fixed order. Sorting makes the order of signing, and so the
    // first error reported, the same from run to run.
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        auto status = fs::symlink_status(path, ec);
        if (fs::is_directory(status)) {
            if (looksLikeBundle(path)) {
                // The caller's identifier and requirement belong to the outer bundle and are not
                // passed down. A nested bundle takes its own CFBundleIdentifier and stores no
                // requirement, but shares the signing time.
                SignOptions nested;
                nested.deep = true;
                nested.signingTime = time;
                if (auto r = signBundle(path, identity, nested); !r) return r;
            } else if (auto r = signNested(path, mainExecutable, identity, time); !r) {
                return r;
            }
        } else if (fs::is_regular_file(status) && path != mainExecutable && isElf(path)) {
            // Signed as code only when it is code: the magic alone would make a
            // resource that happens to start with it into nested code.
            if (auto r = signExecutable(path, identity, path.filename().string(), "", nullptr, time); !r) return r;
        }
    }
    return success();
}

// Walks dir recursively and keys each entry by its path relative to root, which stays the same
// through the recursion. Plain directories get no entry of their own. Nested code must already be
// signed, since its present bytes and cdhash are what gets recorded.
Result<void> addToManifest(const fs::path& root, const fs::path& dir, const std::set<std::string>& covered, Manifest& manifest) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const fs::path& path = entry.path();
        std::string relative = path.lexically_relative(root).generic_string();
        if (!validRelativePath(relative)) return Error{"can't seal the path " + escapedText(relative)};
        auto status = fs::symlink_status(path, ec);
        if (ec) return Error{"can't examine " + escapedText(path.string()) + ": " + ec.message()};
        ManifestEntry e;
        if (fs::is_symlink(status)) {
            e.kind = EntryKind::link;
            e.target = fs::read_symlink(path, ec).string();
            if (ec) return Error{"can't read the link " + escapedText(path.string()) + ": " + ec.message()};
        } else if (fs::is_directory(status)) {
            if (isSealedBundle(path)) {
                auto code = staticCodeFromPath(path);
                if (!code) return Error{"can't read the nested bundle " + escapedText(relative) + ": " + code.error().message};
                auto dr = designatedRequirement(*code);
                if (!dr) return dr.error();
                e.kind = EntryKind::nestedBundle;
                e.cdhash = code->cdhash();
                e.requirement = dr->text();
                // The nested bundle gets one entry for its identity, and the recursion that
                // follows also seals its files one by one in the outer manifest.
                manifest.emplace(relative, std::move(e));
            }
            if (auto r = addToManifest(root, path, covered, manifest); !r) return r;
            continue;
        } else if (fs::is_regular_file(status)) {
            if (covered.count(relative)) continue;
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            struct stat st;
            if (!fd || fstat(fd.get(), &st) != 0) return errnoError("can't open", escapedText(path.string()), errno);
            // The hash covers the whole file, including any signature at its end, unlike the
            // codeHash in a code directory.
            auto hash = hashFile(fd.get(), static_cast<uint64_t>(st.st_size), escapedText(path.string()));
            if (!hash) return hash.error();
            e.kind = EntryKind::file;
            e.size = static_cast<uint64_t>(st.st_size);
            e.hash = *hash;
            // One execute bit out of three is enough: 0644 & 0111 is 0, while 0744 & 0111 is 0100
            // and counts as executable.
            e.executable = (st.st_mode & 0111) != 0;
            // A readable signature turns the entry into nested code, which keeps its size and hash
            // and gains the cdhash and requirement that checkNested compares later.
            if (auto code = staticCodeFromFd(fd.get())) {
                auto dr = designatedRequirement(*code);
                if (!dr) return dr.error();
                e.kind = EntryKind::nestedExecutable;
                e.cdhash = code->cdhash();
                e.requirement = dr->text();
            } else if (inCodeLocation(relative) && startsWithElfMagic(fd.get())) {
                return Error{"can't seal " + escapedText(relative) + ": it is unsigned code in a code location (sign it, or sign with --deep)"};
            }
        } else {
            return Error{"can't seal " + escapedText(relative) + ": only files, directories and links can be sealed"};
        }
        manifest.emplace(relative, std::move(e));
    }
    if (ec) return Error{"can't read " + escapedText(dir.string()) + ": " + ec.message()};
    return success();
}

// Every sealed link must resolve inside the bundle, through the bundle's links.
Result<void> checkLinks(const Manifest& manifest, const std::set<std::string>& covered) {
    LinkTree tree;
    // The covered files have no manifest entry, yet a sealed link may point to them, so they join
    // the tree as plain paths.
    for (const auto& path : covered) tree.add(path, std::nullopt);
    for (const auto& [path, entry] : manifest) {
        tree.add(path, entry.kind == EntryKind::link ? std::optional<std::string_view>(entry.target) : std::nullopt);
    }
    for (const auto& [path, entry] : manifest) {
        if (entry.kind != EntryKind::link) continue;
        switch (tree.resolve(path)) {
        case LinkResolution::inside: break;
        case LinkResolution::outside:
            return Error{"can't seal the link " + escapedText(path) + " -> " + escapedText(entry.target) + ": it resolves outside the bundle"};
        case LinkResolution::tooManyLinks:
            return Error{"can't seal the link " + escapedText(path) + " -> " + escapedText(entry.target) + ": it resolves through a loop or too many links"};
        }
    }
    return success();
}

Result<void> signBundle(const fs::path& bundle, const SigningIdentity& identity, const SignOptions& options) {
    auto facts = bundleFacts(bundle);
    if (!facts) return facts.error();
    fs::path mainExecutable = bundle / "Contents/MacOS" / facts->executable;
    std::string identifier = options.identifier.empty() ? facts->identifier : options.identifier;
    if (identifier.empty()) return Error{escapedText(bundle.string()) + " has no CFBundleIdentifier; give an identifier"};
    if (options.deep) {
        // Nested code comes first because signing changes its bytes, and the manifest built below
        // records hashes of the final bytes.
        if (auto r = signNested(bundle / "Contents", mainExecutable, identity, options.signingTime); !r) return r;
    }
    Manifest manifest;
    // These three files cannot be in the manifest. The code directory seals the Info.plist and the
    // manifest by hash, and the main executable is rewritten after the manifest is finished.
    std::set<std::string> covered{kInfoPlistPath, kManifestPath, "Contents/MacOS/" + facts->executable};
    if (auto r = addToManifest(bundle, bundle, covered, manifest); !r) return r;
    if (auto r = checkLinks(manifest, covered); !r) return r;
    std::string manifestBytes = encodeManifest(manifest);
    std::error_code ec;
    fs::create_directories(bundle / "Contents/_CodeSignature", ec);
    if (ec) return Error{"can't create " + (bundle / "Contents/_CodeSignature").string() + ": " + ec.message()};
    {
        fs::path manifestPath = bundle / kManifestPath;
        std::ofstream out(manifestPath, std::ios::binary | std::ios::trunc);
        out.write(manifestBytes.data(), static_cast<std::streamsize>(manifestBytes.size()));
        // Closing flushes the buffer, so a write that fails late, for example on a full disk,
        // still shows in the stream state tested next.
        out.close();
        if (!out) return Error{"can't write " + escapedText(manifestPath.string())};
    }
    // Both hashes are taken from the bytes in memory, the same ones that were parsed and written,
    // and not from a second read of the files.
    BundleHashes hashes{sha256(facts->infoBytes), sha256(manifestBytes)};
    return signExecutable(mainExecutable, identity, identifier, options.requirement, &hashes, options.signingTime);
}

}  // namespace

Result<SigningIdentity> loadSigningIdentity(const fs::path& keyPath, const fs::path& certPath, const fs::path& chainPath) {
    auto parts = std::make_unique<SigningIdentity::Parts>();
    auto keyBio = pemBio(keyPath);
    if (!keyBio) return keyBio.error();
    parts->key.reset(PEM_read_bio_PrivateKey(keyBio->get(), nullptr, nullptr, nullptr));
    if (!parts->key) return Error{openSslError("can't read the key " + escapedText(keyPath.string()))};
    auto certBio = pemBio(certPath);
    if (!certBio) return certBio.error();
    // Takes the first certificate in the file. Intermediates have to come through chainPath.
    parts->certificate.reset(PEM_read_bio_X509(certBio->get(), nullptr, nullptr, nullptr));
    if (!parts->certificate) return Error{openSslError("can't read the certificate " + escapedText(certPath.string()))};
    if (X509_check_private_key(parts->certificate.get(), parts->key.get()) != 1) {
        return Error{openSslError("the key does not belong to the certificate")};
    }
    if (!chainPath.empty()) {
        auto chainBio = pemBio(chainPath);
        if (!chainBio) return chainBio.error();
        while (X509* cert = PEM_read_bio_X509(chainBio->get(), nullptr, nullptr, nullptr)) parts->chain.emplace_back(cert);
        // The loop ends when OpenSSL finds no further certificate, which leaves an error in its
        // queue. Clearing it keeps a later openSslError from reporting it.
        ERR_clear_error();
        if (parts->chain.empty()) return Error{"no certificate in " + escapedText(chainPath.string())};
    }
    return SigningIdentity(std::move(parts));
}

Result<std::string> signatureFor(const std::string& codeDirectory, const SigningIdentity& identity) {
    Blob blob;
    blob.codeDirectory = codeDirectory;
    // The CMS signing time must be the code directory's own.
    auto cd = decodeCodeDirectory(codeDirectory);
    // Reading the time back out of the encoded directory means the two times cannot differ,
    // whoever encoded it.
    if (!cd) return cd.error();
    auto cms = cmsSign(identity, blob.codeDirectory, cd->signingTime);
    if (!cms) return cms.error();
    blob.cms = std::move(cms.value());
    std::string tail = encodeBlob(blob);
    if (tail.size() > kMaxBlob) return Error{"the signature is too large"};
    // The trailer states the length of the blob alone. For a blob of 3,000 bytes it says 3,000,
    // and the file grows by 3,000 + kTrailerSize.
    tail += encodeTrailer(tail.size());
    return tail;
}

Result<void> signCode(const fs::path& path, const SigningIdentity& identity, const SignOptions& options) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec) return Error{"can't examine " + escapedText(path.string()) + ": " + ec.message()};
    // The status is that of the path itself, so a symbolic link to a bundle or an executable is
    // refused below and not followed.
    if (fs::is_directory(status)) return signBundle(path, identity, options);
    if (!fs::is_regular_file(status)) return Error{escapedText(path.string()) + " is neither a bundle nor an executable"};
    std::string identifier = options.identifier.empty() ? path.filename().string() : options.identifier;
    return signExecutable(path, identity, identifier, options.requirement, nullptr, options.signingTime);
}

}  // namespace kivo::codesign
