#include "pdf-signer/signing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/base/unique_fd.h"
#include "platform/nss/cms.h"

namespace kivo::signer {

namespace {

// The content-type attribute for id-data, whole.
constexpr std::array<unsigned char, 26> kContentType{
    0x30, 0x18, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03,
    0x31, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
// The message-digest attribute up to the first byte of a 32-byte digest.
constexpr std::array<unsigned char, 17> kMessageDigest{
    0x30, 0x2F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04, 0x31, 0x22, 0x04, 0x20};
constexpr std::size_t kMaxSignedAttributes = 65536;
// The content of a SIGN request goes to the hash in pieces of this size, large
// enough that system calls cost little beside the hash. (128 and 256 KiB
// pieces measured the same; mapping the file instead of reading it measured
// half as fast on a paravirtualised machine, where page-table updates are
// expensive, and a file cut short while mapped would raise SIGBUS.)
constexpr std::size_t kContentPiece = std::size_t{1} << 20;

bool contains(std::string_view haystack, std::span<const unsigned char> needle) {
    return haystack.find(std::string_view(reinterpret_cast<const char*>(needle.data()), needle.size())) !=
           std::string_view::npos;
}

// Opens a request file for reading. The open never blocks (a FIFO or a device
// would otherwise hold the session before any check), and only a regular file
// is accepted; links are followed, as the caller's own files may be links.
UniqueFd openRequestFile(const std::string& path, struct stat& st) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
    return fd;
}

// Reads into buffer until it is full or the file ends; nothing on a read error.
std::optional<std::size_t> readFully(int fd, std::span<unsigned char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

// Reads a file of at most limit bytes to its end, whatever size it reports; a
// longer file gives limit + 1 bytes so the caller can tell it is too long.
bool readBounded(const std::string& path, std::size_t limit, std::string& contents) {
    struct stat st{};
    UniqueFd fd = openRequestFile(path, st);
    if (!fd) return false;
    // The reported size is a hint (files in /proc report 0): one byte more
    // than it shows the end at once; a file that turns out longer is read on
    // into the rest of the room.
    const auto reported = static_cast<std::uint64_t>(st.st_size);
    std::string buffer(reported > 0 && reported < limit ? reported + 1 : limit + 1, '\0');
    auto room = std::span(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
    std::optional<std::size_t> filled = readFully(fd.get(), room);
    if (filled && *filled == buffer.size() && buffer.size() < limit + 1) {
        buffer.resize(limit + 1);
        room = std::span(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size()).subspan(*filled);
        const std::optional<std::size_t> more = readFully(fd.get(), room);
        filled = more ? std::optional<std::size_t>(*filled + *more) : std::nullopt;
    }
    if (!filled) return false;
    buffer.resize(*filled);
    contents = std::move(buffer);
    return true;
}

// Writes bytes under a temporary name beside path, then renames it over path:
// path holds either its old contents or all of the new ones. No fsync: the
// caller reads the file at once, and a crash ends the session anyway.
bool writeAtomically(const std::string& path, std::string_view bytes) {
    std::string temporary = path + ".XXXXXX";
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return false;
    bool ok = true;
    for (std::size_t written = 0; ok && written < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

// Logs in to the identity's token before any work, so that a cancelled PIN
// prompt costs nothing; a token that is out gives its status at once. A cancel
// recorded by the PIN callback is -128.
Status unlock(nss::Session& session, const Identity& identity) {
    const Status status = nss::authenticate(identity.slot.get());
    if (status == nss::kStatusSuccess) return status;
    return session.pinCancelled() ? nss::kStatusUserCanceled : status;
}

Status cancelledOr(nss::Session& session, Status status) {
    return status != nss::kStatusSuccess && session.pinCancelled() ? nss::kStatusUserCanceled : status;
}

}  // namespace

bool isSignedAttributes(std::string_view bytes) {
    return bytes.size() >= 2 && bytes.size() <= kMaxSignedAttributes &&
           static_cast<unsigned char>(bytes[0]) == 0x31 && contains(bytes, kContentType) &&
           contains(bytes, kMessageDigest);
}

Status signContent(nss::Session& session, const Identity& identity, const std::string& dataPath,
                   const std::string& resultPath) {
    struct stat st{};
    const UniqueFd data = openRequestFile(dataPath, st);
    if (!data) return nss::kStatusIO;
    if (const Status status = unlock(session, identity); status != nss::kStatusSuccess) return status;
    posix_fadvise(data.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // Read to the end, whatever size the file reports (files in /proc and
    // some network file systems report 0). A file that ends before the size it
    // had when it was opened was cut short while it was read (by the caller,
    // or by another session in the same work directory): nothing is signed.
    const auto reported = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t total = 0;
    const nss::ContentReader read = [&](std::span<unsigned char> buffer) -> std::optional<std::size_t> {
        const std::optional<std::size_t> filled = readFully(data.get(), buffer);
        if (!filled) return std::nullopt;
        total += *filled;
        if (*filled == 0 && total < reported) return std::nullopt;
        return filled;
    };
    const int insertion = nss::tokenInsertion(identity.slot.get());
    std::string der;
    const Status status =
        nss::encodeDetachedSignature(identity.certificate.get(), identity.slot.get(), read, kContentPiece, der);
    if (status != nss::kStatusSuccess) return cancelledOr(session, status);
    // NSS looks the key up once the content is hashed, and when the token has
    // gone by then it takes the same certificate's key on any other token. A
    // token that is out now, or was put back meanwhile, may not have signed.
    if (!nss::tokenPresent(identity.slot.get()) || nss::tokenInsertion(identity.slot.get()) != insertion)
        return nss::kStatusNotAvailable;
    if (!writeAtomically(resultPath, der)) return nss::kStatusIO;
    return nss::kStatusSuccess;
}

Status signAttributes(nss::Session& session, const Identity& identity, SigningKey& cache,
                      const std::string& dataPath, const std::string& resultPath) {
    std::string attributes;
    if (!readBounded(dataPath, kMaxSignedAttributes, attributes)) return nss::kStatusIO;
    if (!isSignedAttributes(attributes)) return nss::kStatusParam;

    if (const Status status = unlock(session, identity); status != nss::kStatusSuccess) return status;
    // A token taken out and put back has new object handles: the kept key
    // names nothing any more and is looked up again.
    const int insertion = nss::tokenInsertion(identity.slot.get());
    if (cache.prepared.key && cache.insertion != insertion) cache.prepared = nss::BareSigningKey();
    if (!cache.prepared.key) {
        nss::UniquePrivateKey key;
        if (const Status status = nss::findPrivateKey(identity.certificate.get(), identity.slot.get(), key);
            status != nss::kStatusSuccess)
            return cancelledOr(session, status);
        // The scheme follows the certificate's public key, never the private key.
        const std::optional<nss::KeyType> type = nss::certificateKeyType(identity.certificate.get());
        if (!type) return nss::kStatusNoPublicKey;
        if (const Status status = nss::prepareBareSigning(std::move(key), *type, cache.prepared);
            status != nss::kStatusSuccess)
            return cancelledOr(session, status);
        cache.insertion = insertion;
    }

    std::string signature;
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(attributes.data()), attributes.size());
    const Status status = nss::signBare(cache.prepared, bytes, signature);
    if (status != nss::kStatusSuccess) return cancelledOr(session, status);
    if (!writeAtomically(resultPath, signature)) return nss::kStatusIO;
    return nss::kStatusSuccess;
}

}  // namespace kivo::signer
