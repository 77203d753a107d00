#include "platform/plist/plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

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
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, rawIter, &rawKey, &item);
        const std::unique_ptr<char, FreeDeleter> key(rawKey);
        if (!item) break;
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

}  // namespace

Result<Dictionary> parseDictionary(std::span<const std::byte> bytes) {
    if (bytes.empty()) return Error{"property list is empty"};
    if (bytes.size() > maxFileSize) return Error{"property list is too large"};
    // A terminated copy: the parser gets a length, but a NUL after the end
    // costs nothing and protects against scanning past it.
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    plist_t raw = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &raw);
    const NodePtr root(raw);
    if (!root) return Error{"not a property list"};
    if (plist_get_node_type(root.get()) != PLIST_DICT) return Error{"property list is not a dictionary"};
    auto dictionary = convertDictionary(root.get(), 0);
    if (!dictionary) return Error{"property list holds a duplicate key or too deep nesting"};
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
