// Strict encoders and decoders of the signature blob, code directory, trailer
// and resource manifest, plus the small OpenSSL and file helpers they need.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/sha.h>

#include <cstring>
#include <span>

#include "platform/codesign/internal.h"
#include "platform/plist/plist.h"

namespace kivo::codesign::detail {

// ---- OpenSSL ---------------------------------------------------------------------

std::string openSslError(std::string_view what) {
    std::string text(what);
    unsigned long code;
    bool first = true;
    char buffer[256];
    // ERR_get_error removes the entry it returns, oldest first, so the loop ends with an empty
    // queue. Two errors after "can't verify" give "can't verify: e1; e2"; with an empty queue the
    // text is what alone.
    while ((code = ERR_get_error()) != 0) {
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += first ? ": " : "; ";
        text += buffer;
        first = false;
    }
    return text;
}

// Null when the bytes don't parse as a certificate or when anything follows it.
X509Ptr certificateFromDer(std::string_view der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes. Without
    // this test two different byte strings could give the same certificate.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
    return cert;
}

std::string certificateDer(X509* cert) {
    unsigned char* out = nullptr;
    // With out null, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free below. A failure gives the empty string.
    int n = i2d_X509(cert, &out);
    if (n <= 0) return {};
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return der;
}

std::vector<std::string> subjectValues(X509* cert, int nid) {
    std::vector<std::string> values;
    X509_NAME* name = X509_get_subject_name(cert);
    // Each search starts after the index it is given, so -1 begins at the first entry. With
    // matches at entries 1 and 3 the loop sees 1, then 3, then a negative index that ends it.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, data);
        // A value that can't be converted is left out of the list, and there is no buffer to free
        // for it.
        if (n < 0) continue;
        values.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
    }
    return values;
}

Sha256 sha256(std::string_view bytes) {
    Sha256 out;
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

// ---- Reader / Writer -------------------------------------------------------------

bool Reader::u8(uint8_t& v) {
    // pos_ never passes data_.size(), so this subtraction can't wrap; pos_ + n > size could
    // overflow for a large n. The other reads rely on the same invariant.
    if (data_.size() - pos_ < 1) return false;
    v = static_cast<uint8_t>(data_[pos_++]);
    return true;
}
bool Reader::u16(uint16_t& v) {
    uint8_t a = 0, b = 0;
    // The length is tested for the whole number first, so the two u8 calls can't fail and a
    // refused read leaves the position where it was. The bytes 01 02 give 0x0102, that is 258.
    if (data_.size() - pos_ < 2) return false;
    u8(a), u8(b);
    v = static_cast<uint16_t>(a << 8 | b);
    return true;
}
bool Reader::u32(uint32_t& v) {
    uint16_t a = 0, b = 0;
    if (data_.size() - pos_ < 4) return false;
    u16(a), u16(b);
    v = static_cast<uint32_t>(a) << 16 | b;
    return true;
}
bool Reader::u64(uint64_t& v) {
    uint32_t a = 0, b = 0;
    if (data_.size() - pos_ < 8) return false;
    u32(a), u32(b);
    v = static_cast<uint64_t>(a) << 32 | b;
    return true;
}
// The view points into the reader's input and is valid only as long as that input; hash, text16
// and text32 copy out of it.
bool Reader::bytes(size_t n, std::string_view& v) {
    if (data_.size() - pos_ < n) return false;
    v = data_.substr(pos_, n);
    pos_ += n;
    return true;
}
bool Reader::hash(Sha256& v) {
    std::string_view b;
    if (!bytes(v.size(), b)) return false;
    std::memcpy(v.data(), b.data(), v.size());
    return true;
}
bool Reader::text16(std::string& v, size_t max) {
    uint16_t n;
    std::string_view b;
    // The limit is tested before any text is taken or copied. On failure the position may already
    // be past the length prefix, so a caller has to give up on the whole input, as the decoders
    // here do.
    if (!u16(n) || n > max || !bytes(n, b)) return false;
    v.assign(b);
    return true;
}
bool Reader::text32(std::string& v, size_t max) {
    uint32_t n;
    std::string_view b;
    if (!u32(n) || n > max || !bytes(n, b)) return false;
    v.assign(b);
    return true;
}

void Writer::u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
// The comma operator fixes the order, high byte first, which is the big-endian form Reader
// expects. The wider writes split their value the same way.
void Writer::u16(uint16_t v) { u8(static_cast<uint8_t>(v >> 8)), u8(static_cast<uint8_t>(v)); }
void Writer::u32(uint32_t v) { u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v)); }
void Writer::u64(uint64_t v) { u32(static_cast<uint32_t>(v >> 32)), u32(static_cast<uint32_t>(v)); }

// ---- texts -----------------------------------------------------------------------

bool validIdentifierText(std::string_view text, size_t max, bool allowEmpty) {
    if (text.size() > max || (text.empty() && !allowEmpty)) return false;
    for (char c : text) {
        // Bytes from 0x80 up are refused whether char is signed (they are negative, so below 0x20)
        // or unsigned (they are above 0x7f). Without quotes and backslashes the text can stand
        // between quotes in a requirement with no escaping.
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
    }
    return true;
}

bool validRelativePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxPath) return false;
    size_t start = 0;
    while (true) {
        size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty part covers a leading, a trailing and a doubled slash: "a//b" gives "a" and
        // then "", which is refused, and "a/" fails on its last part.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool inCodeLocation(std::string_view path) {
    for (std::string_view folder : kCodeLocations) {
        // The slash after the folder name keeps out names that merely begin alike:
        // "Contents/MacOS/tool" matches, "Contents/MacOSX/tool" does not. The folder itself does
        // not match either, only what lies below it.
        if (path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/') return true;
    }
    return false;
}

bool loadableElf(int fd, uint64_t size) {
    unsigned char h[64];
    // 52 bytes is the size of the 32-bit ELF header, the smaller of the two; a 64-bit file has to
    // have 64, tested once its class is known.
    if (size < 52 || pread(fd, h, sizeof h, 0) < 52) return false;
    if (std::string_view(reinterpret_cast<char*>(h), 4) != kElfMagic || h[EI_VERSION] != EV_CURRENT) return false;
    bool wide = h[EI_CLASS] == ELFCLASS64;
    if (!wide && h[EI_CLASS] != ELFCLASS32) return false;
    bool big = h[EI_DATA] == ELFDATA2MSB;
    if (!big && h[EI_DATA] != ELFDATA2LSB) return false;
    // Assembles a number from the lowest byte up, in the file's own byte order rather than the
    // machine's. A type of 2 is stored as 02 00 in a little-endian file and 00 02 in a big-endian
    // one, and both give 2.
    auto field = [&](const unsigned char* p, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[big ? bytes - 1 - i : i]) << (8 * i);
        return v;
    };
    if (wide && size < 64) return false;
    uint64_t type = field(h + 16, 2);
    if (type != ET_EXEC && type != ET_DYN) return false;
    // The 32-bit and 64-bit headers agree only up to the type and version fields; addresses and
    // offsets then differ in width, so each later field has its own position per class.
    uint64_t phoff = wide ? field(h + 32, 8) : field(h + 28, 4);
    uint64_t phentsize = wide ? field(h + 54, 2) : field(h + 42, 2);
    uint64_t phnum = wide ? field(h + 56, 2) : field(h + 44, 2);
    // PN_XNUM is the ELF mark for a count kept elsewhere, in the first section header; such files
    // are refused. The count is therefore at most 65534, which also bounds the table allocated
    // below.
    if (phentsize != (wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr)) || phnum == 0 || phnum >= PN_XNUM) return false;
    // phoff is compared with size first, so that size - phoff can't wrap. The product can't
    // overflow, as both factors are small by now.
    if (phoff > size || phnum * phentsize > size - phoff) return false;
    std::string table(static_cast<size_t>(phnum * phentsize), '\0');
    if (pread(fd, table.data(), table.size(), static_cast<off_t>(phoff)) != static_cast<ssize_t>(table.size())) return false;
    for (uint64_t i = 0; i < phnum; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(table.data()) + i * phentsize;
        if (field(p, 4) != PT_LOAD) continue;
        uint64_t offset = wide ? field(p + 8, 8) : field(p + 4, 4);
        uint64_t filesz = wide ? field(p + 32, 8) : field(p + 16, 4);
        // One loadable segment whose bytes lie inside the file is enough. The same subtraction
        // order as above keeps a huge offset or length from wrapping into range.
        if (offset <= size && filesz <= size - offset) return true;
    }
    return false;
}

// Refuses only NUL. Whether the text parses as a requirement is a separate question, which
// decodeManifest asks of compileRequirement.
static bool validRequirementBytes(std::string_view text) {
    for (char c : text) {
        if (c == '\0') return false;
    }
    return true;
}

// ---- code directory ----------------------------------------------------------------

std::string encodeCodeDirectory(const CodeDirectory& cd) {
    // The order and widths of these writes are the format: decodeCodeDirectory reads the same
    // sequence, so the two have to change together. The part up to the bundle byte takes 62 bytes,
    // and a bundle's two hashes add 64.
    Writer w;
    w.u32(kCodeDirectoryMagic);
    w.u32(kFormatVersion);
    w.u32(cd.flags);
    w.u64(cd.codeLimit);
    w.u64(static_cast<uint64_t>(cd.signingTime));
    w.u8(1);  // hash type: SHA-256
    w.hash(cd.codeHash);
    w.u8(cd.bundle ? 1 : 0);
    if (cd.bundle) {
        w.hash(cd.infoHash);
        w.hash(cd.manifestHash);
    }
    w.text16(cd.identifier);
    w.text16(cd.team);
    w.text32(cd.requirement);
    // out() returns a reference to the writer's buffer; the move takes that buffer over instead of
    // copying it.
    return std::move(w.out());
}

Result<CodeDirectory> decodeCodeDirectory(std::string_view bytes) {
    Reader r(bytes);
    CodeDirectory cd;
    uint32_t magic, version;
    uint64_t time;
    uint8_t hashType, bundle;
    if (!r.u32(magic) || magic != kCodeDirectoryMagic) return Error{"the code directory has a bad magic number"};
    if (!r.u32(version) || version != kFormatVersion) return Error{"the code directory has an unsupported version"};
    // Fields are read in order and judged only afterwards, so a short input is reported as
    // truncated rather than as a bad value.
    if (!r.u32(cd.flags) || !r.u64(cd.codeLimit) || !r.u64(time) || !r.u8(hashType) || !r.hash(cd.codeHash) ||
        !r.u8(bundle)) {
        return Error{"the code directory is truncated"};
    }
    if (cd.flags != 0) return Error{"the code directory has unknown signing flags"};
    if (hashType != 1) return Error{"the code directory has an unsupported hash type"};
    // Only 0 and 1 are accepted, so that the flag has one encoding for each meaning.
    if (bundle > 1) return Error{"the code directory is malformed"};
    cd.signingTime = static_cast<int64_t>(time);
    cd.bundle = bundle == 1;
    if (cd.bundle && (!r.hash(cd.infoHash) || !r.hash(cd.manifestHash))) return Error{"the code directory is truncated"};
    // A text longer than its limit is reported as truncated too, since text16 and text32 return
    // the same false for both.
    if (!r.text16(cd.identifier, kMaxIdentifier) || !r.text16(cd.team, kMaxTeam) ||
        !r.text32(cd.requirement, kMaxRequirementText)) {
        return Error{"the code directory is truncated"};
    }
    if (!r.atEnd()) return Error{"the code directory has trailing bytes"};
    if (!validIdentifierText(cd.identifier, kMaxIdentifier, false)) return Error{"the code directory's identifier is invalid"};
    if (!validIdentifierText(cd.team, kMaxTeam, true)) return Error{"the code directory's team identifier is invalid"};
    // An empty requirement passes here: it means that the signer stored none.
    if (!validRequirementBytes(cd.requirement)) return Error{"the code directory's requirement is invalid"};
    // The time is stored unsigned, so a value with the top bit set comes out negative after the
    // cast and is refused here.
    if (cd.signingTime < 0) return Error{"the code directory's signing time is invalid"};
    return cd;
}

// ---- blob and trailer --------------------------------------------------------------

std::string encodeBlob(const Blob& blob) {
    Writer w;
    w.u32(kBlobMagic);
    // The length counts the whole blob: 4 bytes of magic, 4 for this field and two 4-byte length
    // prefixes make 16. A 200-byte code directory with a 1500-byte CMS gives 1716.
    w.u32(static_cast<uint32_t>(16 + blob.codeDirectory.size() + blob.cms.size()));
    w.text32(blob.codeDirectory);
    w.text32(blob.cms);
    return std::move(w.out());
}

Result<Blob> decodeBlob(std::string_view bytes) {
    Reader r(bytes);
    uint32_t magic, length;
    Blob blob;
    if (!r.u32(magic) || magic != kBlobMagic) return Error{"the signature blob has a bad magic number"};
    // The stated length has to equal the bytes given, so the caller must pass exactly the blob,
    // without the trailer or anything else around it.
    if (!r.u32(length) || length != bytes.size()) return Error{"the signature blob's length is wrong"};
    if (!r.text32(blob.codeDirectory, kMaxBlob) || !r.text32(blob.cms, kMaxBlob)) {
        return Error{"the signature blob is truncated"};
    }
    if (!r.atEnd()) return Error{"the signature blob has trailing bytes"};
    // Both parts are required, as a code directory without its signature, or the reverse, proves
    // nothing.
    if (blob.codeDirectory.empty() || blob.cms.empty()) return Error{"the signature blob is malformed"};
    return blob;
}

std::string encodeTrailer(uint64_t blobLength) {
    Writer w;
    // Length first, magic last: 8 + 16 bytes make up kTrailerSize.
    w.u64(blobLength);
    w.bytes(std::string_view(kTrailerMagic, 16));
    return std::move(w.out());
}

std::optional<uint64_t> decodeTrailer(std::string_view trailer) {
    // The size test has to come first, because substr(8) throws on a text shorter than 8 bytes. It
    // also guarantees that the u64 read below succeeds.
    if (trailer.size() != kTrailerSize || trailer.substr(8) != std::string_view(kTrailerMagic, 16)) return std::nullopt;
    Reader r(trailer);
    uint64_t length;
    r.u64(length);
    // The number is returned as stated; comparing it with the file's size is left to the caller.
    return length;
}

// ---- manifest ------------------------------------------------------------------------

std::string encodeManifest(const Manifest& manifest) {
    Writer w;
    w.u32(kManifestMagic);
    w.u32(kFormatVersion);
    w.u32(static_cast<uint32_t>(manifest.size()));
    // The map iterates in byte order of the paths, which is the order decodeManifest insists on.
    for (const auto& [path, e] : manifest) {
        w.text16(path);
        w.u8(static_cast<uint8_t>(e.kind));
        switch (e.kind) {
        case EntryKind::file:
            w.u8(e.executable ? 1 : 0);
            w.u64(e.size);
            w.hash(e.hash);
            break;
        case EntryKind::link:
            w.text16(e.target);
            break;
        // Begins with the same three fields as a plain file, which lets decodeManifest read kinds
        // 1 and 3 in one branch.
        case EntryKind::nestedExecutable:
            w.u8(e.executable ? 1 : 0);
            w.u64(e.size);
            w.hash(e.hash);
            w.hash(e.cdhash);
            w.text32(e.requirement);
            break;
        case EntryKind::nestedBundle:
            w.hash(e.cdhash);
            w.text32(e.requirement);
            break;
        }
    }
    return std::move(w.out());
}

Result<Manifest> decodeManifest(std::string_view bytes) {
    Reader r(bytes);
    uint32_t magic, version, count;
    if (!r.u32(magic) || magic != kManifestMagic) return Error{"the resource manifest has a bad magic number"};
    if (!r.u32(version) || version != kFormatVersion) return Error{"the resource manifest has an unsupported version"};
    // Caps the loop below; nothing is allocated from the count itself, so a false count only runs
    // into the truncation error.
    if (!r.u32(count) || count > kMaxManifestEntries) return Error{"the resource manifest is malformed"};
    Manifest manifest;
    std::string previous;
    const Error truncated{"the resource manifest is truncated"};
    for (uint32_t i = 0; i < count; ++i) {
        std::string path;
        uint8_t kind, executable = 0;
        if (!r.text16(path, kMaxPath) || !r.u8(kind)) return truncated;
        if (!validRelativePath(path)) return Error{"the resource manifest holds an invalid path"};
        // Strictly ascending order also rules out a path listed twice, since equal paths are not
        // less than each other.
        if (i > 0 && !(previous < path)) return Error{"the resource manifest is not in order"};
        ManifestEntry e;
        switch (kind) {
        case 1:
        case 3:
            if (!r.u8(executable) || !r.u64(e.size) || !r.hash(e.hash)) return truncated;
            if (executable > 1) return Error{"the resource manifest is malformed"};
            e.executable = executable == 1;
            if (kind == 3 && (!r.hash(e.cdhash) || !r.text32(e.requirement, kMaxRequirementText))) return truncated;
            break;
        case 2:
            if (!r.text16(e.target, kMaxPath)) return truncated;
            // A target is not held to the rules for paths: ".." or a leading "/" passes here,
            // because where a link leads depends on the tree around it.
            if (e.target.empty() || e.target.find('\0') != std::string::npos) {
                return Error{"the resource manifest holds an invalid link"};
            }
            break;
        case 4:
            if (!r.hash(e.cdhash) || !r.text32(e.requirement, kMaxRequirementText)) return truncated;
            break;
        default:
            return Error{"the resource manifest holds an unknown entry kind"};
        }
        // Nested code must carry a requirement that compiles, so a manifest with an unusable one
        // fails as a whole here and not later, when the nested code is compared with it.
        if ((kind == 3 || kind == 4) && (e.requirement.empty() || !validRequirementBytes(e.requirement) ||
                                         !compileRequirement(e.requirement))) {
            return Error{"the resource manifest holds an invalid requirement"};
        }
        // The cast is sound only because the switch has already refused every number other than 1
        // to 4.
        e.kind = static_cast<EntryKind>(kind);
        // Has to be copied before the next line moves path away. As paths arrive sorted, the hint
        // at the end makes each insertion constant time.
        previous = path;
        manifest.emplace_hint(manifest.end(), std::move(path), std::move(e));
    }
    if (!r.atEnd()) return Error{"the resource manifest has trailing bytes"};
    return manifest;
}

// ---- files ---------------------------------------------------------------------------

int openBeneath(int dirFd, std::string_view path, int flags) {
    std::string p(path);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW covers only the last component; these flags extend the ban on links to every
    // component and make the kernel refuse a path that would leave dirFd.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, dirFd, p.c_str(), &how, sizeof how);
    // A negative result means failure, with the reason in errno.
    return static_cast<int>(fd);
}

Result<std::string> readBounded(int fd, size_t max, std::string_view name) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errnoError("can't examine", name, errno);
    // Only a regular file has a size that bounds the read; a FIFO or device would make the loop
    // below wait or run on.
    if (!S_ISREG(st.st_mode)) return Error{std::string(name) + " is not a regular file"};
    if (static_cast<uint64_t>(st.st_size) > max) return Error{std::string(name) + " is too large"};
    std::string data;
    // One byte more than the file's size, to notice growth: for a 10-byte file the buffer holds
    // 11, and filling the eleventh means the file grew after fstat.
    data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    while (have < data.size()) {
        // pread leaves the descriptor's own position alone, so the same descriptor can be read
        // again from the start. It may return less than asked, hence the loop.
        ssize_t n = pread(fd, data.data() + have, data.size() - have, static_cast<off_t>(have));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError("can't read", name, errno);
        }
        // End of file is the normal way out; the loop condition ends it only when the extra byte
        // was filled.
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    if (have > static_cast<size_t>(st.st_size)) return Error{std::string(name) + " changed while it was read"};
    data.resize(have);
    return data;
}

// ---- Info.plist ----------------------------------------------------------------------

// Info.plist files come from bundles under validation, updates included: the
// shared reader checks their shape before the property-list library sees them.
InfoDictionary parseInfoPlist(std::string_view bytes) {
    InfoDictionary info;
    auto dictionary = plist::parseDictionary(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!dictionary) {
        // parsed stays false on this path, which tells a dictionary that failed to parse from one
        // that is merely empty.
        info.error = dictionary.error().message;
        return info;
    }
    for (const auto& [key, value] : dictionary.value()) {
        const std::string* text = value.string();
        // A value that is not text keeps its key with no string, so a lookup can tell "present but
        // not text" from "absent".
        info.entries[key] = text ? std::optional<std::string>(*text) : std::nullopt;
    }
    info.parsed = true;
    return info;
}

}  // namespace kivo::codesign::detail
