// Reading signatures into static code objects and checking their validity:
// the CMS signature and chain at the signing time, the hashes (in parallel),
// the bundle's seal, strictness and nested code.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <set>
#include <system_error>
#include <thread>

#include "platform/base/text.h"
#include "platform/base/workers.h"
#include "platform/codesign/internal.h"

namespace kivo::codesign {

using namespace detail;

namespace {

// Reads appended signatures into StaticCode objects and checks them. The staticCode functions
// parse the structure and fill the state without proving anything; checkValidity then runs
// validate, which establishes trust through the CMS signature, the chain and the Info.plist hash,
// and after that reads the manifest, compares the tree on disk, hashes files on several threads
// and descends into nested code. The order matters, because each stage relies on values that the
// one before it has tied to the signature. The state remembers which checks have passed, so later
// calls can skip them.
constexpr int kMaxDepth = 64;
// Bounds the recursion between validate and checkNested. The outermost code has nesting 0, so code
// up to level 8 is validated and anything nested inside level 8 is refused.
constexpr int kMaxNesting = 8;
// The buffer size of each hashing thread, and so the most that one pread takes.
constexpr size_t kReadChunk = 1 << 20;

CodeError codeError(int32_t status, std::string description) { return CodeError{status, std::move(description)}; }

// A name or text from the bundle (or the caller's path) as shown in a message.
std::string shown(std::string_view text) { return escapedText(text); }

Error asError(const CodeError& e) { return Error{e.description}; }

// Falls back to the bare number of seconds when utcTimeText gives no text for the value.
std::string timeText(int64_t seconds) {
    const std::string text = utcTimeText(seconds);
    return text.empty() ? std::to_string(seconds) : text;
}

// ---- reading ------------------------------------------------------------------

// The one SignerInfo as the format defines it: content id-data, digest SHA-256
// with a SHA-256 signature algorithm, exactly the signed attributes content
// type, message digest and signing time (equal to the code directory's),
// no unsigned attributes, no revocation data.
std::optional<std::string> signerInfoProblem(CMS_ContentInfo* cms, CMS_SignerInfo* signer, int64_t signingTime) {
    if (OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_pkcs7_data) return "the signed content is not id-data";
    STACK_OF(X509_CRL)* crls = CMS_get1_crls(cms);
    bool hasCrls = crls && sk_X509_CRL_num(crls) > 0;
    // CMS_get1_crls returns a list with its own references, so it is freed whether or not it held
    // anything. It may also be null, which sk_X509_CRL_pop_free accepts.
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
    if (hasCrls) return "the CMS data holds revocation data";
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
    const ASN1_OBJECT* oid = nullptr;
    if (digest) X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
    if (!oid || OBJ_obj2nid(oid) != NID_sha256) return "the signer's digest is not SHA-256";
    // Reset so that a missing signature algorithm ends as NID_undef and does not inherit the
    // digest's identifier.
    oid = nullptr;
    if (signature) X509_ALGOR_get0(&oid, nullptr, nullptr, signature);
    int sigNid = oid ? OBJ_obj2nid(oid) : NID_undef;
    // Plain rsaEncryption names no digest of its own. It is accepted because the separate digest
    // field was found to be SHA-256 above.
    if (sigNid != NID_ecdsa_with_SHA256 && sigNid != NID_sha256WithRSAEncryption && sigNid != NID_rsaEncryption) {
        return "the signer's signature algorithm is not one with SHA-256";
    }
    if (CMS_unsigned_get_attr_count(signer) > 0) return "the signer has unsigned attributes";
    // A count of three, together with the loop below finding each of the three kinds exactly once,
    // leaves no room for any other attribute.
    if (CMS_signed_get_attr_count(signer) != 3) return "the signer does not have exactly the three signed attributes";
    for (int nid : {NID_pkcs9_contentType, NID_pkcs9_messageDigest, NID_pkcs9_signingTime}) {
        int at = CMS_signed_get_attr_by_NID(signer, nid, -1);
        // The second search starts after the first hit, so a result of 0 or more means the
        // attribute occurs twice.
        if (at < 0 || CMS_signed_get_attr_by_NID(signer, nid, at) >= 0) {
            return "the signer does not have exactly the three signed attributes";
        }
        X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, at);
        if (X509_ATTRIBUTE_count(attribute) != 1) return "a signed attribute does not hold one value";
    }
    X509_ATTRIBUTE* time = CMS_signed_get_attr(signer, CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1));
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(time, 0);
    struct tm tm{};
    // Both time types are allowed because the encoding depends on the year. They share one pointer
    // in the union, so value.utctime serves for either. timegm reads the fields as UTC: 1970-01-02
    // 00:00:00 becomes 86400, which must equal the code directory's number exactly.
    if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME) ||
        ASN1_TIME_to_tm(value->value.utctime, &tm) != 1 || static_cast<int64_t>(timegm(&tm)) != signingTime) {
        ERR_clear_error();
        return "the CMS signing time is not the code directory's";
    }
    return std::nullopt;
}

// Reads the signature appended to the executable open as fd into state.
std::optional<CodeError> readSignature(int fd, std::string_view name, StaticCode::State& state) {
    struct stat st;
    if (fstat(fd, &st) != 0) return codeError(statusIoError, errnoError("can't examine", shown(name), errno).message);
    if (!S_ISREG(st.st_mode)) return codeError(statusUnsigned, shown(name) + " is not a regular file");
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file too short for a trailer counts as unsigned, not malformed. The test also keeps the
    // subtraction below from wrapping around.
    if (size < kTrailerSize) return codeError(statusUnsigned, shown(name) + " is not signed");
    std::string trailer(kTrailerSize, '\0');
    if (pread(fd, trailer.data(), kTrailerSize, static_cast<off_t>(size - kTrailerSize)) != static_cast<ssize_t>(kTrailerSize)) {
        // A short read sets no errno, so EIO stands in when errno is 0.
        return codeError(statusIoError, errnoError("can't read", shown(name), errno ? errno : EIO).message);
    }
    auto blobLength = decodeTrailer(trailer);
    if (!blobLength) return codeError(statusUnsigned, shown(name) + " is not signed");
    // Once the trailer has decoded, the file claims to be signed, so a bad length is malformed and
    // no longer unsigned. The bounds come before the allocation and keep blobStart from wrapping.
    if (*blobLength > kMaxBlob || *blobLength > size - kTrailerSize) {
        return codeError(statusMalformed, "the signature trailer of " + shown(name) + " states a wrong length");
    }
    std::string blobBytes(static_cast<size_t>(*blobLength), '\0');
    uint64_t blobStart = size - kTrailerSize - *blobLength;
    size_t have = 0;
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. Reaching
    // the end of the file early is an I/O error.
    while (have < blobBytes.size()) {
        ssize_t n = pread(fd, blobBytes.data() + have, blobBytes.size() - have, static_cast<off_t>(blobStart + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return codeError(statusIoError, errnoError("can't read", shown(name), n < 0 ? errno : EIO).message);
        have += static_cast<size_t>(n);
    }
    auto blob = decodeBlob(blobBytes);
    if (!blob) return codeError(statusMalformed, "the signature of " + shown(name) + " is malformed: " + blob.error().message);
    auto cd = decodeCodeDirectory(blob->codeDirectory);
    if (!cd) return codeError(statusMalformed, "the signature of " + shown(name) + " is malformed: " + cd.error().message);
    // The trailer itself is not signed, but codeLimit is part of the signed code directory. With
    // 5,000 bytes of code and a 1,200-byte blob, blobStart is 5,000 and codeLimit must say the
    // same, so no bytes can stand between the hashed code and its signature.
    if (cd->codeLimit != blobStart) {
        return codeError(statusMalformed, "the signature trailer of " + shown(name) + " states a wrong length");
    }
    if (!cd->requirement.empty()) {
        // Compiled here just to test it, so that a broken stored requirement is reported as a
        // malformed signature and not later as a requirement that was not met.
        if (auto compiled = compileRequirement(cd->requirement); !compiled) {
            return codeError(statusMalformed, "the signature of " + shown(name) +
                                                  " is malformed: its designated requirement does not compile: " +
                                                  shown(compiled.error().message));
        }
    }

    // The CMS structure: DER that re-encodes exactly, SignedData, detached, one signer.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(blob->cms.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(blob->cms.size())));
    ERR_clear_error();
    std::string malformed = "the signature of " + shown(name) + " is malformed: ";
    // d2i moves p past what it decoded. If p does not stop exactly at the end, extra bytes follow
    // the structure, and the signature is refused.
    if (!cms || p != reinterpret_cast<const unsigned char*>(blob->cms.data()) + blob->cms.size()) {
        return codeError(statusMalformed, malformed + "the CMS data does not decode");
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return codeError(statusMalformed, malformed + "not CMS SignedData");
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    // The code directory is handed to CMS_verify separately. Embedded content would be a second
    // version of what was signed.
    if (content && *content) return codeError(statusMalformed, malformed + "the CMS data is not detached");
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) != 1) return codeError(statusMalformed, malformed + "not exactly one signer");
    X509StackPtr certs(CMS_get1_certs(cms.get()));
    // The upper bound of 16 limits the work of building the chain later.
    if (!certs || sk_X509_num(certs.get()) == 0 || sk_X509_num(certs.get()) > 16) {
        return codeError(statusMalformed, malformed + "the certificates are missing");
    }
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    if (auto why = signerInfoProblem(cms.get(), signer, cd->signingTime)) return codeError(statusMalformed, malformed + *why);
    int leafIndex = -1;
    for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
        // Compares the signer's identifier with each certificate. A result of 0 is a match.
        if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(certs.get(), i)) == 0) {
            leafIndex = i;
            break;
        }
    }
    if (leafIndex < 0) return codeError(statusMalformed, malformed + "the signer's certificate is missing");
    // The leaf always goes first, whatever its place in the CMS data. verifySignature relies on
    // this when it takes the first certificate as the signer's, and certificates() returns the
    // same order.
    state.certificates.clear();
    state.certificates.push_back(certificateDer(sk_X509_value(certs.get(), leafIndex)));
    for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
        if (i != leafIndex) state.certificates.push_back(certificateDer(sk_X509_value(certs.get(), i)));
    }
    state.fileSize = size;
    // The cdhash must be computed before the next line moves the code directory's bytes away. The
    // state is filled at the very end, after every check in this function has passed.
    state.cdhash = sha256(blob->codeDirectory);
    state.cdBytes = std::move(blob->codeDirectory);
    state.cms = std::move(blob->cms);
    state.cd = std::move(cd.value());
    return std::nullopt;
}

// Reads the Info.plist to find the main executable, then that executable's signature. The
// Info.plist bytes are not proven at this point; establishTrust compares their hash once the
// signature is verified.
std::optional<CodeError> readBundle(StaticCode::State& state) {
    UniqueFd info(openBeneath(state.rootFd.get(), kInfoPlistPath, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!info) return codeError(statusBadBundle, errnoError("can't open", std::string(kInfoPlistPath) + " of " + state.name, errno).message);
    auto infoBytes = readBounded(info.get(), kMaxInfoPlist, kInfoPlistPath);
    if (!infoBytes) return codeError(statusBadBundle, infoBytes.error().message);
    state.infoBytes = std::move(infoBytes.value());
    state.info = parseInfoPlist(state.infoBytes);
    if (!state.info.parsed) {
        return codeError(statusBadBundle, "the Info.plist of " + state.name + " is not valid: " + state.info.error);
    }
    auto exe = state.info.entries.find("CFBundleExecutable");
    // The names . and .. contain no slash but would name a directory, so they are refused along
    // with empty names and paths.
    if (exe == state.info.entries.end() || !exe->second || exe->second->empty() ||
        exe->second->find('/') != std::string::npos || *exe->second == "." || *exe->second == "..") {
        return codeError(statusBadBundle, state.name + " has no valid CFBundleExecutable in its Info.plist");
    }
    state.executablePath = "Contents/MacOS/" + *exe->second;
    state.executableFd.reset(openBeneath(state.rootFd.get(), state.executablePath, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!state.executableFd) return codeError(statusBadBundle, errnoError("can't open", shown(state.executablePath), errno).message);
    if (auto e = readSignature(state.executableFd.get(), state.executablePath, state)) {
        // A missing signature is reported against the bundle the caller asked about, not against
        // the executable inside it.
        if (e->status == statusUnsigned) e->description = state.name + " is not signed";
        return e;
    }
    // A signature without the bundle flag vouches for the executable alone. With no signed hash
    // for the Info.plist or the manifest, the rest of the bundle could not be checked.
    if (!state.cd.bundle) return codeError(statusUnsigned, state.name + " is not sealed: its main executable is signed on its own");
    return std::nullopt;
}

// Reads and decodes the resource manifest once its bytes match the hash the
// trusted code directory holds.
std::optional<CodeError> readManifest(StaticCode::State& state) {
    // Must run after establishTrust, because manifestHash is worth comparing against only once the
    // code directory's signature has been verified.
    UniqueFd manifest(openBeneath(state.rootFd.get(), kManifestPath, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!manifest) return codeError(statusMalformed, errnoError("can't open", kManifestPath, errno).message);
    auto manifestBytes = readBounded(manifest.get(), kMaxManifest, kManifestPath);
    if (!manifestBytes) return codeError(statusMalformed, manifestBytes.error().message);
    // The hash is compared before decoding, so the decoder sees just the bytes that were signed.
    if (sha256(manifestBytes.value()) != state.cd.manifestHash) {
        return codeError(statusResourceInvalid, "the resource manifest of " + state.name + " was modified");
    }
    auto decoded = decodeManifest(manifestBytes.value());
    if (!decoded) return codeError(statusMalformed, decoded.error().message);
    state.manifestBytes = std::move(manifestBytes.value());
    state.manifest = std::move(decoded.value());
    return std::nullopt;
}

// Joins the two ways to report a failure: the result carries the text, and the optional error also
// carries the status code. On failure the state is destroyed here, which closes its descriptors.
Result<StaticCode> finish(std::unique_ptr<StaticCode::State> state, std::optional<CodeError> failure, CodeError* error) {
    if (failure) {
        if (error) *error = *failure;
        return asError(*failure);
    }
    return StaticCode(std::move(state));
}

Result<StaticCode> fail(CodeError e, CodeError* error) {
    if (error) *error = e;
    return asError(e);
}

// Opens name below dirFd (no links, no escape) and reads it as a bundle or an executable.
Result<StaticCode> openCode(int dirFd, const std::string& name, bool beneath, CodeError* error) {
    // Messages show the last component. A name that ends in a slash has an empty one, and then the
    // full name is used.
    std::string display = std::filesystem::path(name).filename().string();
    if (display.empty()) display = name;
    // With beneath set, the lookup goes through openBeneath, relative to dirFd, as nested code
    // needs. Without it, the caller's own path is opened, and just a link in the last component is
    // refused.
    auto open = [&](int flags) {
        if (beneath) return openBeneath(dirFd, name, flags);
        return ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    };
    // O_PATH gives a handle for examining the type without really opening the object, so a device
    // or FIFO is turned away before an open could have an effect on it.
    UniqueFd pathFd(open(O_PATH));
    // A path that does not exist counts as unsigned; other failures are I/O errors.
    if (!pathFd) return fail(codeError(errno == ENOENT ? statusUnsigned : statusIoError, errnoError("can't open", shown(name), errno).message), error);
    struct stat st;
    if (fstat(pathFd.get(), &st) != 0) return fail(codeError(statusIoError, errnoError("can't examine", shown(name), errno).message), error);
    auto state = std::make_unique<StaticCode::State>();
    state->name = shown(display);
    if (S_ISDIR(st.st_mode)) {
        state->bundle = true;
        state->rootFd.reset(open(O_RDONLY | O_DIRECTORY));
    } else if (S_ISREG(st.st_mode)) {
        state->executableFd.reset(open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
    } else {
        return fail(codeError(statusUnsigned, shown(name) + " is neither a bundle nor an executable"), error);
    }
    int fd = state->bundle ? state->rootFd.get() : state->executableFd.get();
    struct stat again;
    if (fd < 0) return fail(codeError(statusIoError, errnoError("can't open", shown(name), errno).message), error);
    // The name was looked up twice, and another object may have taken its place in between. Device
    // and inode together identify the file, so a difference means that the type examined is not
    // the type of what was opened.
    if (fstat(fd, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
        return fail(codeError(statusIoError, shown(name) + " changed while it was opened"), error);
    }
    auto failure = state->bundle ? readBundle(*state) : readSignature(state->executableFd.get(), display, *state);
    return finish(std::move(state), failure, error);
}

// ---- chain and signature ---------------------------------------------------------

std::optional<CodeError> verifySignature(StaticCode::State& state) {
    auto invalid = [&](std::string what) { return codeError(statusSignatureInvalid, "the signature of " + state.name + " is invalid: " + what); };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(state.cms.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(state.cms.size())));
    BioPtr data(BIO_new_mem_buf(state.cdBytes.data(), static_cast<int>(state.cdBytes.size())));
    if (!cms || !data) return invalid(openSslError("can't decode the CMS data"));
    // This checks the signature against the signer's embedded certificate and skips OpenSSL's own
    // chain check, because the chain is built below with its own time and store.
    if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        return invalid(openSslError("the CMS signature does not verify"));
    }

    std::vector<X509Ptr> embedded;
    for (const auto& der : state.certificates) {
        X509Ptr cert = certificateFromDer(der);
        if (!cert) return invalid("an embedded certificate does not decode");
        embedded.push_back(std::move(cert));
    }
    // readSignature refuses a signature without certificates and puts the leaf first, so index 0
    // exists and is the signer's certificate.
    X509* leaf = embedded[0].get();

    // Anchors and the signature's own self-signed roots are trusted for building
    // the chain; whether it ends in an anchor is what "anchor apple generic" asks.
    StorePtr store(X509_STORE_new());
    X509StackShallowPtr untrusted(sk_X509_new_null());
    if (!store || !untrusted) return invalid(openSslError("out of memory"));
    std::vector<X509Ptr> anchors;
    for (const auto& der : anchorCertificates()) {
        X509Ptr cert = certificateFromDer(der);
        if (cert && X509_STORE_add_cert(store.get(), cert.get()) == 1) anchors.push_back(std::move(cert));
    }
    // Starts at 1 so that the leaf is not added to the trusted store on its own word. A lone
    // self-signed leaf therefore fails to verify unless it is itself one of the anchors.
    for (size_t i = 1; i < embedded.size(); ++i) {
        X509* cert = embedded[i].get();
        // The stack takes no reference, so embedded must live until the verification is done.
        sk_X509_push(untrusted.get(), cert);
        if (X509_self_signed(cert, 1) == 1) X509_STORE_add_cert(store.get(), cert);
    }
    ERR_clear_error();
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) return invalid(openSslError("can't build the chain"));
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Validity periods are judged at the signing time, not now. A certificate valid from 2020 to
    // 2025 still verifies in 2030 for code signed in 2024, but not for code signed in 2026.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(state.cd.signingTime));
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    if (X509_verify_cert(ctx.get()) != 1) {
        int err = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        return invalid(std::string("the certificate chain does not verify at the signing time ") +
                       timeText(state.cd.signingTime) + ": " + X509_verify_cert_error_string(err));
    }
    X509StackPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
    if (!chain || sk_X509_num(chain.get()) < 1) return invalid("the certificate chain is empty");
    // The signature carries the certificates its chain needs and no others.
    for (const auto& cert : embedded) {
        // Compares each embedded certificate with the chain that was actually built. Given a leaf,
        // an intermediate and one unrelated certificate, the unrelated one finds no match and the
        // signature is refused.
        bool used = false;
        for (int i = 0; i < sk_X509_num(chain.get()) && !used; ++i) used = X509_cmp(cert.get(), sk_X509_value(chain.get(), i)) == 0;
        if (!used) return invalid("it carries a certificate that its chain does not use");
    }

    // The code-signing purpose: the leaf must be meant for code signing, and no
    // certificate above it may exclude it.
    uint32_t leafFlags = X509_get_extension_flags(leaf);
    // The leaf must have the extended key usage extension and list code signing in it; a leaf
    // without the extension is refused too.
    if (!(leafFlags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN)) {
        return invalid("the signing certificate is not for code signing");
    }
    // Key usage is treated differently: a leaf without the extension passes, and one that has it
    // must allow digital signatures.
    if ((leafFlags & EXFLAG_KUSAGE) && !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE)) {
        return invalid("the signing certificate's key usage excludes signatures");
    }
    if (leafFlags & EXFLAG_CA) return invalid("the signing certificate is a certificate authority");
    // Index 0 is the leaf, checked above. An issuer without extended key usage places no limit,
    // while one that has it must list code signing or any usage.
    for (int i = 1; i < sk_X509_num(chain.get()); ++i) {
        X509* cert = sk_X509_value(chain.get(), i);
        if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) &&
            !(X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU))) {
            return invalid("a certificate of the chain excludes code signing");
        }
    }

    // One team per leaf: with several OU values, one leaf would satisfy the
    // requirements of several teams.
    auto ous = subjectValues(leaf, NID_organizationalUnitName);
    if (ous.size() > 1) return invalid("the signing certificate names more than one team (subject OU)");
    std::string team = ous.empty() ? std::string() : ous.front();
    // The code directory names its team itself, so the name is compared with the certificate. Two
    // empty teams are equal, which lets a certificate without an OU sign code that states no team.
    if (team != state.cd.team) return invalid("the team identifier does not match the signing certificate");
    // The chain was judged at a time the signer chose. A time later than this machine's clock gets
    // its own status, so that a caller can tell it from a bad signature.
    if (state.cd.signingTime > static_cast<int64_t>(::time(nullptr))) {
        return codeError(statusSigningTimeInFuture, "the signature of " + state.name + " is invalid: its signing time " +
                                                        timeText(state.cd.signingTime) + " lies in the future");
    }

    std::string topDer = certificateDer(sk_X509_value(chain.get(), sk_X509_num(chain.get()) - 1));
    state.anchored = false;
    // The top certificate is compared with the anchors byte for byte as DER. A self-signed root
    // carried by the signature can complete the chain, but anchored stays false for it.
    for (const auto& der : anchorCertificates()) state.anchored = state.anchored || der == topDer;
    state.chain.clear();
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
        X509* cert = sk_X509_value(chain.get(), i);
        // The local stack drops its references when it goes out of scope, so each certificate kept
        // in state.chain needs one of its own.
        X509_up_ref(cert);
        state.chain.emplace_back(cert);
    }
    return std::nullopt;
}

// ---- hashing -----------------------------------------------------------------------

struct HashJob {
    std::string path;     // below rootFd, or empty with fd given
    int fd = -1;          // an open executable (not owned)
    uint64_t limit = 0;   // bytes to hash; the file must hold exactly this many unless partial
    bool partial = false; // hash the first limit bytes of a longer file
    ino_t inode = 0;      // expected inode when opened by path
    Sha256 hash{};
    std::string head;     // the first bytes, up to 4: is it ELF?
    // When this is set, hash holds no usable value, so validate looks here before it compares
    // hashes.
    std::optional<CodeError> error;
};

// Runs on several threads at once. It writes just to its own job and to a buffer belonging to the
// calling thread, and shares the read-only md and the root descriptor.
void hashOne(int rootFd, HashJob& job, std::vector<char>& buffer, const EVP_MD* md) {
    UniqueFd owned;
    int fd = job.fd;
    if (fd < 0) {
        owned.reset(openBeneath(rootFd, job.path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
        if (!owned) {
            // A missing file, a link or a step out of the bundle means the sealed file is not
            // there, which is a fault of the bundle. Other open errors, such as too many open
            // files, say nothing about the bundle and become I/O errors.
            job.error = codeError(errno == ENOENT || errno == ELOOP || errno == EXDEV ? statusResourceInvalid : statusIoError,
                                  errno == ENOENT || errno == ELOOP || errno == EXDEV
                                      ? "a sealed resource is missing or invalid: " + shown(job.path)
                                      : errnoError("can't open", shown(job.path), errno).message);
            return;
        }
        fd = owned.get();
        struct stat st;
        // The tree was examined earlier by walk. A different inode or size means that the file was
        // replaced or changed since, so it is refused before any of it is read.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != job.inode ||
            static_cast<uint64_t>(st.st_size) != job.limit) {
            job.error = codeError(statusResourceInvalid, "a sealed resource is missing or invalid: " + shown(job.path));
            return;
        }
        // A file read in one piece gains nothing from read-ahead advice.
        if (job.limit > buffer.size()) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        job.error = codeError(statusIoError, openSslError("can't hash"));
        return;
    }
    uint64_t done = 0;
    while (done < job.limit) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), job.limit - done));
        ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            job.error = codeError(statusIoError, errnoError("can't read", shown(job.path), errno).message);
            return;
        }
        // An early end is not reported here; the comparison of done with limit after the loop
        // catches it.
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
        if (job.head.size() < kElfMagic.size()) {
            // Fills head across reads, since a read may be short. If the first one returns 3
            // bytes, the next adds the 1 byte missing from the four.
            job.head.append(buffer.data(), std::min<size_t>(static_cast<size_t>(n), kElfMagic.size() - job.head.size()));
        }
        done += static_cast<uint64_t>(n);
    }
    char extra;
    // For a complete file, one more byte is tried at the end. With a limit of 100, a read at
    // offset 100 must return 0, otherwise the file has grown. The main executable is marked
    // partial because its signature follows the code.
    if (done != job.limit || (!job.partial && pread(fd, &extra, 1, static_cast<off_t>(done)) != 0)) {
        job.error = codeError(statusResourceInvalid, "a sealed resource is missing or invalid: " + shown(job.path));
        return;
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), job.hash.data(), &length);
}

// Hashes every job, the largest first, on all cores.
void runHashJobs(int rootFd, std::vector<HashJob>& jobs) {
    if (jobs.empty()) return;
    // Sorts indexes and leaves jobs in place, because validate expects the main executable at
    // index 0 and reports errors in the order of the list.
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Starting the largest files first avoids one long file beginning when the other threads are
    // already finished.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return jobs[a].limit > jobs[b].limit; });
    const EVP_MD* md = EVP_sha256();
    std::atomic<size_t> next{0};
    auto work = [&] {
        std::vector<char> buffer(kReadChunk);
        // fetch_add hands each index to exactly one thread, so no two threads touch the same job
        // and no lock is needed. A thread stops when it draws an index past the end.
        for (size_t i; (i = next.fetch_add(1)) < order.size();) hashOne(rootFd, jobs[order[i]], buffer, md);
    };
    runOnWorkers(jobs.size(), jobs.size(), work);
}

// ---- the bundle tree ----------------------------------------------------------------

struct DiskEntry {
    mode_t type = 0;
    uint64_t size = 0;
    // Passed on to the hash job, which uses it to recognise that the file it opens is the one seen
    // here.
    ino_t inode = 0;
    bool executable = false;
    // Set for symbolic links and empty for everything else.
    std::string target;
};

struct DirCloser { void operator()(DIR* d) const { closedir(d); } };

// Records everything below dirFd in out, keyed by the path relative to the bundle's root. Links
// are recorded and not followed, so the walk stays in the tree and cannot run in circles through
// them. prefix is empty at the root.
std::optional<CodeError> walk(int dirFd, const std::string& prefix, int depth, std::map<std::string, DiskEntry>& out) {
    if (depth > kMaxDepth) return codeError(statusResourceInvalid, "the bundle is nested too deeply: " + shown(prefix));
    // fdopendir takes over the descriptor it is given, and closedir closes it. The duplicate
    // leaves dirFd open for the lookups below and for its owner.
    int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return codeError(statusIoError, errnoError("can't read the directory", prefix.empty() ? "." : shown(prefix), errno).message);
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(copy));
    if (!dir) {
        ::close(copy);
        return codeError(statusIoError, errnoError("can't read the directory", shown(prefix), errno).message);
    }
    // A duplicated descriptor shares its position with the original. If the directory was read
    // before, for instance in an earlier validation, it would stand at the end and look empty.
    rewinddir(dir.get());
    while (true) {
        // readdir returns null both at the end and on an error. Clearing errno first is what tells
        // the two apart.
        errno = 0;
        dirent* d = readdir(dir.get());
        if (!d) {
            if (errno) return codeError(statusIoError, errnoError("can't read the directory", shown(prefix), errno).message);
            break;
        }
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        // At the root the name stands alone, as in Contents; below it the prefix is joined on, as
        // in Contents/MacOS.
        std::string path = prefix.empty() ? name : prefix + "/" + name;
        // Checked before each insertion, so a bundle with a huge number of files cannot fill
        // memory.
        if (out.size() >= kMaxManifestEntries) return codeError(statusResourceInvalid, "the bundle holds too many files");
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return codeError(statusIoError, errnoError("can't examine", shown(path), errno).message);
        }
        DiskEntry entry;
        entry.type = st.st_mode & S_IFMT;
        entry.size = static_cast<uint64_t>(st.st_size);
        entry.inode = st.st_ino;
        entry.executable = (st.st_mode & 0111) != 0;
        if (S_ISLNK(st.st_mode)) {
            // One byte larger than the longest target allowed. readlinkat cuts a long target
            // without saying so, and a result of kMaxPath + 1 bytes reveals one that is too long.
            char target[kMaxPath + 1];
            ssize_t n = readlinkat(dirFd, name.c_str(), target, sizeof target);
            if (n < 0) return codeError(statusIoError, errnoError("can't read the link", shown(path), errno).message);
            if (static_cast<size_t>(n) > kMaxPath) return codeError(statusResourceInvalid, "a link target is too long: " + shown(path));
            entry.target.assign(target, static_cast<size_t>(n));
        }
        out.emplace(path, entry);
        if (S_ISDIR(st.st_mode)) {
            UniqueFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat cst;
            // Checks that the directory opened is the one just examined, in case the name was
            // exchanged in between. That case sets no errno, hence the fallback to EIO.
            if (!child || fstat(child.get(), &cst) != 0 || cst.st_ino != st.st_ino) {
                return codeError(statusIoError, errnoError("can't open the directory", shown(path), errno ? errno : EIO).message);
            }
            if (auto e = walk(child.get(), path, depth + 1, out)) return e;
        }
    }
    return std::nullopt;
}

// A refusal of the link at path unless it resolves inside the bundle.
std::optional<CodeError> linkOutside(LinkTree& tree, const std::string& path, const std::string& target) {
    // The path must already be in the tree, together with the entries that its target may pass
    // through, so callers add the whole tree before asking.
    switch (tree.resolve(path)) {
    case LinkResolution::inside: return std::nullopt;
    case LinkResolution::outside:
        return codeError(statusLinkOutside, "a symbolic link points outside the bundle: " + shown(path) + " -> " + shown(target));
    case LinkResolution::tooManyLinks:
        return codeError(statusLinkOutside, "a symbolic link resolves through a loop or too many links: " + shown(path) + " -> " + shown(target));
    }
    return std::nullopt;
}

// Declared ahead because validate and checkNested call each other, one level deeper each time.
std::optional<CodeError> validate(StaticCode::State& state, uint32_t flags, int nesting, const RequirementNode* requirement);

// Opens the nested code afresh and validates it like code of its own, with the same flags. Beyond
// that it must be what the outer manifest recorded: the same kind, the same cdhash, and meeting
// the requirement stored at sealing time. Any failure inside is reported as statusNestedInvalid
// with the inner reason in the text.
std::optional<CodeError> checkNested(StaticCode::State& state, const std::string& path, const ManifestEntry& entry,
                                     uint32_t flags, int nesting) {
    auto nestedError = [&](std::string why) {
        return codeError(statusNestedInvalid, "nested code is invalid: " + shown(path) + ": " + why);
    };
    if (nesting >= kMaxNesting) return nestedError("nested too deeply");
    CodeError readError;
    auto code = openCode(state.rootFd.get(), path, true, &readError);
    if (!code) return nestedError(readError.description);
    auto& nested = code->state();
    if (nested.bundle != (entry.kind == EntryKind::nestedBundle)) return nestedError("not the kind of code that was sealed");
    // The outer signature covers the manifest and so this cdhash. Nested code signed again later,
    // even by the same team, no longer matches.
    if (nested.cdhash != entry.cdhash) return nestedError("not the code that was sealed");
    auto requirement = compileRequirement(entry.requirement);
    if (!requirement) return nestedError("its recorded requirement does not compile");
    if (auto e = validate(nested, flags, nesting + 1, &requirement->root())) {
        if (e->status == statusRequirementFailed) return nestedError("it does not satisfy its recorded requirement: " + e->description);
        return nestedError(e->description);
    }
    return std::nullopt;
}

// Compares the tree on disk with the manifest by type, size, execute permission and link target,
// and queues the files for hashing without reading them. Files missing from the manifest are an
// error in strict mode and otherwise tolerated.
std::optional<CodeError> validateBundle(StaticCode::State& state, uint32_t flags, std::vector<HashJob>& jobs) {
    bool strict = flags & kStrictValidate;
    if (auto e = readManifest(state)) return e;
    std::map<std::string, DiskEntry> disk;
    if (auto e = walk(state.rootFd.get(), "", 0, disk)) return e;
    const std::set<std::string> covered{kInfoPlistPath, kManifestPath, state.executablePath};
    LinkTree tree;
    // The tree holds everything on disk, not just what is sealed, since a link may lead through
    // entries that have no place in the manifest.
    for (const auto& [path, entry] : disk) {
        tree.add(path, entry.type == S_IFLNK ? std::optional<std::string_view>(entry.target) : std::nullopt);
    }

    for (const auto& [path, entry] : disk) {
        // Devices, sockets and FIFOs are refused whatever the flags, even where the manifest does
        // not mention them.
        if (entry.type != S_IFREG && entry.type != S_IFDIR && entry.type != S_IFLNK) {
            return codeError(statusUnsupportedFile, "a file of an unsupported type is inside the bundle: " + shown(path));
        }
    }
    for (const auto& [path, sealed] : state.manifest) {
        auto it = disk.find(path);
        // A lambda cannot capture a structured binding before C++20, so this reference gives the
        // two lambdas below something to capture.
        const std::string& sealedPath = path;
        auto missing = [&] { return codeError(statusResourceInvalid, "a sealed resource is missing or invalid: " + shown(sealedPath)); };
        // The signer leaves these three files out because the code directory answers for them. An
        // entry for one would be a second and possibly conflicting statement.
        if (covered.count(path)) {
            return codeError(statusResourceInvalid, "the resource manifest holds a file the code directory seals: " + shown(path));
        }
        if (it == disk.end()) return missing();
        const DiskEntry& found = it->second;
        switch (sealed.kind) {
        case EntryKind::file:
        case EntryKind::nestedExecutable:
            // A cheap first comparison that spares the hashing when size or type already differ.
            // The content is compared in validate once the hash jobs have run.
            if (found.type != S_IFREG || found.size != sealed.size || found.executable != sealed.executable) {
                if (sealed.kind == EntryKind::nestedExecutable) {
                    return codeError(statusNestedInvalid, "nested code is modified or replaced: " + shown(path));
                }
                return missing();
            }
            break;
        case EntryKind::link:
            // The target text must match exactly, so a link rewritten to reach the same file by
            // another route still counts as changed.
            if (found.type != S_IFLNK || found.target != sealed.target) return missing();
            if (strict) {
                if (auto e = linkOutside(tree, path, found.target)) return e;
            }
            break;
        case EntryKind::nestedBundle: {
            // The shape of a bundle, whatever the flags: its own Info.plist and seal.
            auto regular = [&disk, &sealedPath](const std::string& below) {
                auto at = disk.find(sealedPath + "/" + below);
                return at != disk.end() && at->second.type == S_IFREG;
            };
            if (found.type != S_IFDIR) return missing();
            if (!regular(kInfoPlistPath) || !regular(kManifestPath)) {
                return codeError(statusNestedInvalid, "a sealed nested bundle is not a bundle: " + shown(path));
            }
            break;
        }
        }
    }
    if (strict) {
        for (const auto& [path, entry] : disk) {
            // A path without a slash stands at the top of the bundle, and Contents is the one name
            // allowed there.
            if (path.find('/') == std::string::npos && path != "Contents") {
                return codeError(statusResourceNotSealed, "only Contents may stand at the top of the bundle: " + shown(path));
            }
            // Directories pass without an entry because the manifest lists none except nested
            // bundles. An added empty directory is therefore accepted, while a file added inside
            // it is not.
            if (entry.type == S_IFDIR || covered.count(path) || state.manifest.count(path)) continue;
            if (entry.type == S_IFLNK) {
                // An unsealed link is refused either way; this just gives the more telling reason
                // when it also leads outside.
                if (auto e = linkOutside(tree, path, entry.target)) return e;
            }
            return codeError(statusResourceNotSealed, "a file is not sealed: " + shown(path));
        }
    }
    for (const auto& [path, sealed] : state.manifest) {
        if (sealed.kind != EntryKind::file && sealed.kind != EntryKind::nestedExecutable) continue;
        HashJob job;
        job.path = path;
        job.limit = sealed.size;
        // The loop over the manifest above returned early for any path missing on disk, so this
        // lookup finds an existing entry and adds none.
        job.inode = disk[path].inode;
        jobs.push_back(std::move(job));
    }
    return std::nullopt;
}

// Everything the code directory and the chain decide, before any byte of code
// or any manifest is read: the signature, the chain and the leaf, the team,
// the Info.plist's hash, then the requirement (its clause is the description
// of a statusRequirementFailed).
std::optional<CodeError> establishTrust(StaticCode::State& state, const RequirementNode* requirement) {
    // The signature and the Info.plist do not depend on the caller's requirement, so they are
    // checked once and remembered. The requirement can differ from call to call and is evaluated
    // each time.
    if (!state.trusted) {
        if (auto e = verifySignature(state)) return e;
        // The hash is taken over the bytes read when the code was opened, the same ones that
        // state.info was parsed from, so the check covers the values that requirements look at.
        if (state.bundle && sha256(state.infoBytes) != state.cd.infoHash) {
            return codeError(statusInfoModified, "Info.plist of " + state.name + " was modified");
        }
        state.trusted = true;
    }
    if (requirement) {
        EvaluationContext context{state.cd.identifier, &state.cdhash, &state.chain, state.anchored, &state.info};
        if (!evaluate(*requirement, context)) return codeError(statusRequirementFailed, shown(failingClause(*requirement, context)));
    }
    return std::nullopt;
}

// Goes from trust to content: first the signature and the requirement, then the manifest and the
// tree, then all hashes, and nested code last. Code that fails the requirement is refused before
// any large file is read.
std::optional<CodeError> validate(StaticCode::State& state, uint32_t flags, int nesting, const RequirementNode* requirement) {
    if (auto e = establishTrust(state, requirement)) return e;
    std::vector<HashJob> jobs;
    HashJob main;
    // Uses the descriptor opened with the signature, so the code hashed belongs to the same file
    // even if the path now leads to another one.
    main.fd = state.executableFd.get();
    main.path = state.bundle ? state.executablePath : state.name;
    main.limit = state.cd.codeLimit;
    // Just the code up to codeLimit is hashed. The blob and trailer behind it cannot be part of a
    // hash that the blob itself contains.
    main.partial = true;
    // Has to be the first job, since the code below takes index 0 as the main executable and
    // compares it with codeHash instead of a manifest entry.
    jobs.push_back(main);
    if (state.bundle) {
        if (auto e = validateBundle(state, flags, jobs)) return e;
    }
    runHashJobs(state.rootFd.get(), jobs);
    if (jobs[0].error) return jobs[0].error;
    if (jobs[0].hash != state.cd.codeHash) {
        return codeError(statusCodeModified, state.bundle ? "the main executable was modified: " + shown(state.executablePath)
                                                          : "the executable was modified: " + state.name);
    }
    // The results are read in the order of the list, not in the order the threads finished, so a
    // bundle with several damaged files gives the same error each time.
    for (size_t i = 1; i < jobs.size(); ++i) {
        if (jobs[i].error) return jobs[i].error;
        // Each of these jobs was made from a manifest entry, so at() finds it.
        const ManifestEntry& sealed = state.manifest.at(jobs[i].path);
        if (jobs[i].hash != sealed.hash) {
            if (sealed.kind == EntryKind::nestedExecutable) {
                return codeError(statusNestedInvalid, "nested code is modified or replaced: " + shown(jobs[i].path));
            }
            return codeError(statusResourceInvalid, "a sealed resource is missing or invalid: " + shown(jobs[i].path));
        }
        // Code in a code location has to be sealed as nested code. If an ELF file there is sealed
        // as a plain file, it has no cdhash or requirement to check, so it is refused even though
        // its hash matches.
        if ((flags & kCheckNestedCode) && sealed.kind == EntryKind::file && jobs[i].head == kElfMagic &&
            inCodeLocation(jobs[i].path)) {
            return codeError(statusNestedInvalid, "unsigned code is sealed as a resource: " + shown(jobs[i].path));
        }
    }
    // Nested code is opened just after all hashes have matched, so a damaged file shows up before
    // the recursion starts.
    if (state.bundle && (flags & kCheckNestedCode)) {
        for (const auto& [path, sealed] : state.manifest) {
            if (sealed.kind != EntryKind::nestedExecutable && sealed.kind != EntryKind::nestedBundle) continue;
            if (auto e = checkNested(state, path, sealed, flags, nesting)) return e;
        }
    }
    return std::nullopt;
}

}  // namespace

// ---- public interface -----------------------------------------------------------------

StaticCode::StaticCode(std::unique_ptr<State> state) : state_(std::move(state)) {}
StaticCode::StaticCode(StaticCode&&) noexcept = default;
StaticCode& StaticCode::operator=(StaticCode&&) noexcept = default;
StaticCode::~StaticCode() = default;

bool StaticCode::isBundle() const { return state_->bundle; }
// This and the accessors below return what the signature states as soon as it has been read. None
// of it is proven until checkValidity has succeeded.
const std::string& StaticCode::identifier() const { return state_->cd.identifier; }
const std::string& StaticCode::teamIdentifier() const { return state_->cd.team; }
const CdHash& StaticCode::cdhash() const { return state_->cdhash; }
uint32_t StaticCode::signingFlags() const { return state_->cd.flags; }
int64_t StaticCode::signingTime() const { return state_->cd.signingTime; }
const std::string& StaticCode::storedRequirement() const { return state_->cd.requirement; }
const std::vector<std::string>& StaticCode::certificates() const { return state_->certificates; }

Result<StaticCode> staticCodeFromPath(const std::filesystem::path& path, CodeError* error) {
    std::filesystem::path name = path.filename();
    // Such paths have no last component that could be opened by name. For /apps/Foo.app/ the file
    // name is empty, so the directory itself is opened and then read as its own entry.
    if (path.empty() || name.empty() || name == "." || name == "..") {
        UniqueFd dir(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return fail(codeError(statusIoError, errnoError("can't open", shown(path.string()), errno).message), error);
        return openCode(dir.get(), ".", false, error);
    }
    std::filesystem::path parent = path.parent_path();
    // Splits the path so that links among the parent directories are followed but one in the last
    // component is not: /apps/Foo.app opens /apps and then Foo.app below it. An empty parent
    // stands for the current directory.
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return fail(codeError(errno == ENOENT ? statusUnsigned : statusIoError, errnoError("can't open", shown(path.string()), errno).message), error);
    }
    return openCode(dir.get(), name.string(), false, error);
}

Result<StaticCode> staticCodeAt(int dirFd, const std::string& name, CodeError* error) {
    // AT_FDCWD is no real directory to stay beneath, so the name is treated as an ordinary path,
    // and an absolute one is then allowed.
    if (dirFd == AT_FDCWD) return staticCodeFromPath(name, error);
    if (name.empty() || name.front() == '/') return fail(codeError(statusIoError, "not a relative path: " + shown(name)), error);
    return openCode(dirFd, name, true, error);
}

Result<StaticCode> staticCodeFromFd(int fd, CodeError* error) {
    auto state = std::make_unique<StaticCode::State>();
    state->name = "executable";
    // Works on a duplicate, so the caller keeps its own descriptor and may close it at once. The
    // two share one file offset, but signature and code are read with pread, which does not move
    // it.
    state->executableFd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!state->executableFd) return fail(codeError(statusIoError, errnoError("can't duplicate the descriptor", errno).message), error);
    auto failure = readSignature(state->executableFd.get(), state->name, *state);
    return finish(std::move(state), failure, error);
}

Result<Requirement> designatedRequirement(const StaticCode& code) {
    const auto& s = code.state();
    // A requirement stored by the signer takes precedence over the default built below.
    if (!s.cd.requirement.empty()) return compileRequirement(s.cd.requirement);
    std::string text = "identifier " + quoteRequirementString(s.cd.identifier) + " and ";
    if (s.cd.team.empty()) {
        // Without a team nothing ties future versions to the signer, so the default names this
        // exact code, and a rebuilt version no longer meets it. With a team, later versions signed
        // under the same identifier and OU still do.
        text += "cdhash H\"" + hexText(s.cdhash) + "\"";
    } else {
        text += "anchor apple generic and certificate leaf[subject.OU] = " + quoteRequirementString(s.cd.team);
    }
    return compileRequirement(text);
}

CheckResult checkValidity(StaticCode& code, uint32_t flags, const Requirement* requirement) {
    auto& s = code.state();
    if (flags & ~kKnownValidityFlags) return {statusBadFlags, "unknown validity flags"};
    const RequirementNode* node = requirement ? &requirement->root() : nullptr;
    std::optional<CodeError> failure;
    // Does the full work unless an earlier success covered every flag asked for. If 01 was
    // validated and 11 is asked, 11 & ~01 leaves 10, so validation runs again; asking 01 again
    // leaves 0 and just evaluates the requirement.
    if (!s.validated || (flags & ~s.validatedFlags) != 0) {
        s.validated = false;
        failure = validate(s, flags, 0, node);
        if (!failure) {
            s.validatedFlags |= flags;
            s.validated = true;
        }
    } else {
        failure = establishTrust(s, node);
    }
    if (!failure) return {};
    // The description holds just the failing clause here, so the name of the code and the context
    // are added for the reader.
    if (failure->status == statusRequirementFailed) {
        return {statusRequirementFailed, s.name + " does not satisfy the requirement: " + failure->description};
    }
    return {failure->status, failure->description};
}

bool satisfies(const StaticCode& code, const Requirement& requirement) {
    const auto& s = code.state();
    // Before a successful checkValidity the chain and the anchored mark are not established, so
    // the answer is false and not a guess. Call checkValidity first.
    if (!s.validated) return false;
    EvaluationContext context{s.cd.identifier, &s.cdhash, &s.chain, s.anchored, &s.info};
    return evaluate(requirement.root(), context);
}

Result<void> checkExecutableFd(int fd, std::string_view requirementText) {
    auto requirement = compileRequirement(requirementText);
    if (!requirement) return requirement.error();
    auto code = staticCodeFromFd(fd);
    if (!code) return code.error();
    // Applies every known flag, so the strictest form of the check is used. The requirement is
    // compiled before the file is touched, and a bad text fails without any reading.
    auto result = checkValidity(*code, kKnownValidityFlags, &requirement.value());
    if (!result.ok()) return Error{result.description};
    return success();
}

Result<FileIdentity> fileIdentity(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errnoError("can't examine the executable", errno);
    // The change time is part of the identity because a file rewritten in place keeps its device
    // and inode and may keep its size. Programs can set the modification time but not this one.
    return FileIdentity{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_ctim.tv_sec),
                        static_cast<int64_t>(st.st_ctim.tv_nsec), static_cast<int64_t>(st.st_size)};
}

std::string hexText(const CdHash& hash) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : hash) {
        // The high four bits come first: 0xAF gives 10 and 15, so "af", and 0x0A gives "0a", which
        // keeps two digits for each byte.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace kivo::codesign
