#include "platform/plist/plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace kivo::plist {

namespace {

struct NodeDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using NodePtr = std::unique_ptr<void, NodeDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

std::optional<Value> convert(plist_t node, int depth);

std::optional<Array> convertArray(plist_t node, int depth) {
    Array array;
    const uint32_t size = plist_array_get_size(node);
    array.reserve(size);
    for (uint32_t i = 0; i < size; ++i) {
        auto item = convert(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
    }
    return array;
}

std::optional<Dictionary> convertDictionary(plist_t node, int depth) {
    Dictionary dictionary;
    plist_dict_iter rawIter = nullptr;
    plist_dict_new_iter(node, &rawIter);
    if (!rawIter) return std::nullopt;
    const std::unique_ptr<void, FreeDeleter> iter(rawIter);
    for (;;) {
        // libplist asserts when asked for a key that is not a key node, and
        // its binary parser lets other types through: check before asking.
        plist_t item = nullptr;
        plist_dict_next_item(node, rawIter, nullptr, &item);
        if (!item) break;
        const plist_t keyNode = plist_dict_item_get_key(item);
        if (!keyNode || plist_get_node_type(keyNode) != PLIST_KEY) return std::nullopt;
        char* rawKey = nullptr;
        plist_get_key_val(keyNode, &rawKey);
        const std::unique_ptr<char, FreeDeleter> key(rawKey);
        if (!key) return std::nullopt;
        auto value = convert(item, depth + 1);
        if (!value) return std::nullopt;
        // A key given twice is ambiguous: refuse the list rather than pick one.
        if (!dictionary.emplace(key.get(), std::move(*value)).second) return std::nullopt;
    }
    return dictionary;
}

std::optional<Value> convert(plist_t node, int depth) {
    if (!node || depth > maxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (!text) return std::nullopt;
        return Value{std::string(text, length)};
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value{b != 0};
    }
    case PLIST_UINT: {
        uint64_t bits = 0;
        plist_get_uint_val(node, &bits);
        return Value{Integer{bits}};
    }
    case PLIST_REAL: {
        double real = 0;
        plist_get_real_val(node, &real);
        return Value{real};
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        if (!bytes && length != 0) return std::nullopt;
        return Value{Data{std::string(bytes ? bytes : "", length)}};
    }
    case PLIST_DATE: {
        int32_t seconds = 0, microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return Value{Date{seconds + microseconds / 1e6}};
    }
    case PLIST_UID: {
        uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        return Value{Uid{uid}};
    }
    case PLIST_ARRAY: {
        auto array = convertArray(node, depth);
        if (!array) return std::nullopt;
        return Value{std::move(*array)};
    }
    case PLIST_DICT: {
        auto dictionary = convertDictionary(node, depth);
        if (!dictionary) return std::nullopt;
        return Value{std::move(*dictionary)};
    }
    default:
        return std::nullopt;
    }
}

// libplist builds its tree recursively and copies an object each time it is
// referenced, so a small hostile file could exhaust the stack (deep nesting)
// or memory and time (a binary list whose arrays refer to one another twice
// per level expands exponentially). The shape is checked before libplist
// sees the bytes.

constexpr std::string_view binaryMagic = "bplist00";
constexpr size_t binaryTrailerSize = 32;

uint64_t readBigEndian(std::string_view bytes, size_t offset, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

// Refuses a binary list whose containers, expanded as libplist expands them,
// nest deeper than maxDepth or amount to more than maxExpandedNodes.
bool binaryShapeAcceptable(std::string_view bytes) {
    if (bytes.size() < binaryMagic.size() + binaryTrailerSize) return false;
    const size_t trailer = bytes.size() - binaryTrailerSize;
    const size_t offsetSize = static_cast<uint8_t>(bytes[trailer + 6]);
    const size_t refSize = static_cast<uint8_t>(bytes[trailer + 7]);
    const uint64_t objectCount = readBigEndian(bytes, trailer + 8, 8);
    const uint64_t top = readBigEndian(bytes, trailer + 16, 8);
    const uint64_t table = readBigEndian(bytes, trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
    if (objectCount == 0 || objectCount > bytes.size() || top >= objectCount) return false;
    if (table < binaryMagic.size() || table > trailer || (trailer - table) / offsetSize < objectCount) return false;

    const auto offsetOf = [&](uint64_t index) -> std::optional<size_t> {
        const uint64_t offset = readBigEndian(bytes, table + index * offsetSize, offsetSize);
        if (offset < binaryMagic.size() || offset >= table) return std::nullopt;
        return static_cast<size_t>(offset);
    };
    // An object's element count (its marker's low nibble, or the integer after
    // it) and where its contents start.
    struct Extent {
        uint8_t type;
        uint64_t count;
        size_t start;
    };
    const auto extentOf = [&](uint64_t index) -> std::optional<Extent> {
        const auto offset = offsetOf(index);
        if (!offset) return std::nullopt;
        const uint8_t marker = static_cast<uint8_t>(bytes[*offset]);
        Extent extent{static_cast<uint8_t>(marker >> 4), marker & 0x0Fu, *offset + 1};
        if (extent.count == 0x0F) {
            if (extent.start >= table) return std::nullopt;
            const uint8_t intMarker = static_cast<uint8_t>(bytes[extent.start]);
            if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3) return std::nullopt;
            const size_t intSize = size_t{1} << (intMarker & 0x0F);
            ++extent.start;
            if (table - extent.start < intSize) return std::nullopt;
            extent.count = readBigEndian(bytes, extent.start, intSize);
            extent.start += intSize;
        }
        return extent;
    };
    // Keys must be text without NUL characters: libplist aborts on reading a
    // key whose length differs from its C-string length.
    const auto acceptableKey = [&](uint64_t index) {
        const auto extent = extentOf(index);
        if (!extent || (extent->type != 0x5 && extent->type != 0x6)) return false;
        const size_t unit = extent->type == 0x5 ? 1 : 2;
        if (extent->count > (table - extent->start) / unit) return false;
        for (uint64_t i = 0; i < extent->count; ++i) {
            const size_t at = extent->start + i * unit;
            if (unit == 1 ? bytes[at] == '\0' : (bytes[at] == '\0' && bytes[at + 1] == '\0')) return false;
        }
        return true;
    };

    // The children (references) of object i, empty for a scalar; false when malformed.
    const auto children = [&](uint64_t index, std::vector<uint64_t>& out) {
        out.clear();
        const auto extent = extentOf(index);
        if (!extent) return false;
        const uint8_t type = extent->type;
        if (type != 0xA && type != 0xC && type != 0xD) return true;
        const uint64_t count = extent->count;
        const size_t position = extent->start;
        const uint64_t refs = type == 0xD ? count * 2 : count;
        if (count > table || refs > (table - position) / refSize) return false;
        for (uint64_t r = 0; r < refs; ++r) {
            const uint64_t child = readBigEndian(bytes, position + r * refSize, refSize);
            if (child >= objectCount) return false;
            // A dictionary's first count references are its keys.
            if (type == 0xD && r < count && !acceptableKey(child)) return false;
            out.push_back(child);
        }
        return true;
    };

    // Depth-first, without recursion, remembering each object's expanded size
    // and depth; a reference back into the current path is a cycle.
    enum : uint8_t { unseen, open, done };
    std::vector<uint8_t> state(objectCount, unseen);
    std::vector<uint64_t> expanded(objectCount, 0);
    std::vector<uint32_t> depth(objectCount, 0);
    struct Frame {
        uint64_t index;
        std::vector<uint64_t> children;
        size_t next = 0;
    };
    std::vector<Frame> path;
    path.push_back({top, {}});
    if (!children(top, path.back().children)) return false;
    state[top] = open;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next < frame.children.size()) {
            const uint64_t child = frame.children[frame.next++];
            if (state[child] == open) return false;
            if (state[child] == done) continue;
            if (path.size() >= static_cast<size_t>(maxDepth)) return false;
            Frame next{child, {}};
            if (!children(child, next.children)) return false;
            state[child] = open;
            path.push_back(std::move(next));
            continue;
        }
        uint64_t size = 1;
        uint32_t deepest = 0;
        for (const uint64_t child : frame.children) {
            size += expanded[child];
            if (size > maxExpandedNodes) return false;
            deepest = std::max(deepest, depth[child]);
        }
        expanded[frame.index] = size;
        depth[frame.index] = deepest + 1;
        if (depth[frame.index] > static_cast<uint32_t>(maxDepth)) return false;
        state[frame.index] = done;
        path.pop_back();
    }
    return true;
}

// libplist's XML parser recurses once per array or dictionary it opens. Their
// number bounds its depth; any spelling libplist might take for one is counted.
bool xmlShapeAcceptable(std::string_view bytes) {
    // XML has no NUL characters, and libplist would take one as a key's end.
    if (bytes.find('\0') != std::string_view::npos) return false;
    size_t containers = 0;
    for (size_t i = bytes.find('<'); i != std::string_view::npos; i = bytes.find('<', i + 1)) {
        const auto startsWith = [&](std::string_view word) {
            if (bytes.size() - (i + 1) < word.size()) return false;
            for (size_t k = 0; k < word.size(); ++k) {
                if (std::tolower(static_cast<unsigned char>(bytes[i + 1 + k])) != word[k]) return false;
            }
            return true;
        };
        if (startsWith("array") || startsWith("dict")) {
            if (++containers > maxXmlContainers) return false;
        }
    }
    return true;
}

}  // namespace

Result<Dictionary> parseDictionary(std::span<const std::byte> bytes) {
    if (bytes.empty()) return Error{"property list is empty"};
    if (bytes.size() > maxFileSize) return Error{"property list is too large"};
    // A terminated copy: the parser gets a length, but a NUL after the end
    // costs nothing and protects against scanning past it.
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool binary = std::string_view(text).starts_with(binaryMagic);
    if (binary ? !binaryShapeAcceptable(text) : !xmlShapeAcceptable(text)) {
        return Error{"property list is too deeply nested or too large when expanded"};
    }
    plist_t raw = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &raw);
    const NodePtr root(raw);
    if (!root) return Error{"not a property list"};
    if (plist_get_node_type(root.get()) != PLIST_DICT) return Error{"property list is not a dictionary"};
    // The top-level dictionary is the first level of nesting.
    auto dictionary = convertDictionary(root.get(), 1);
    if (!dictionary) return Error{"property list nests too deeply or holds a key twice"};
    return std::move(*dictionary);
}

Result<Dictionary> readDictionaryAt(int dirFd, const std::string& name) {
    const UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return errnoError("open", name, errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return errnoError("fstat", name, errno);
    if (!S_ISREG(st.st_mode)) return Error{name + ": not a regular file"};
    if (st.st_size > static_cast<off_t>(maxFileSize)) return Error{name + ": property list is too large"};

    // Read one byte more than fstat promised, so that a file that grew since is
    // refused rather than cut short.
    const auto expected = static_cast<size_t>(st.st_size);
    std::string bytes(expected + 1, '\0');
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError("read", name, errno);
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    if (filled > expected) return Error{name + ": changed while being read"};
    return parseDictionary(std::as_bytes(std::span(bytes.data(), filled)));
}

}  // namespace kivo::plist
