// The frames of the service transport: a request is a selector and its
// arguments, a reply is its arguments. Every value is a string, a null or a
// 32-bit integer. One frame travels as one SOCK_SEQPACKET packet.
//
// Layout (integers little-endian):
//   request: u8 kind = 1, u8 selector length (1..64), selector bytes,
//            u8 argument count, arguments
//   reply:   u8 kind = 2, u8 argument count, arguments
//   argument: u8 tag, then for tag 1 (string) u32 length and the bytes,
//             for tag 2 (null) nothing, for tag 3 (int32) 4 bytes.
// Strings are valid UTF-8 without NUL. Nothing may follow the last argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.h"

namespace kivo::transport {

inline constexpr std::size_t kMaxFrameBytes = 64 * 1024;
inline constexpr std::size_t kMaxSelectorBytes = 64;
inline constexpr std::size_t kMaxArguments = 8;
// A file-system path in a request.
inline constexpr std::size_t kMaxPathBytes = 4096;

struct Null {
    bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, std::string, int32_t>;

enum class ArgKind { string, optionalString, int32 };

struct ArgSpec {
    ArgKind kind = ArgKind::string;
    std::size_t maxBytes = 0;  // strings only
};

// One operation of an interface: its selector, its arguments and the
// arguments of its reply.
struct Method {
    std::string selector;
    std::vector<ArgSpec> arguments;
    std::vector<ArgSpec> reply;
};

// The table of allowed requests; anything else ends the connection.
struct Interface {
    std::string name;
    std::vector<Method> methods;

    // Index of the method with this selector, or -1.
    int find(std::string_view selector) const;
};

// A decoded request, checked against its interface.
struct Call {
    std::size_t method = 0;  // index into Interface::methods
    std::vector<Value> arguments;
};

// Bounds-checked reading of a frame; every read fails rather than run past the end.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
    bool u8(uint8_t& out);
    bool u32(uint32_t& out);
    bool i32(int32_t& out);
    // length bytes of valid UTF-8 without NUL, at most maxBytes.
    bool text(std::size_t length, std::size_t maxBytes, std::string& out);
    bool value(Value& out, std::size_t maxStringBytes);
    bool atEnd() const { return offset_ == bytes_.size(); }

private:
    std::span<const std::byte> bytes_;
    std::size_t offset_ = 0;
};

// The mirror of Reader. Strings are made valid UTF-8 (invalid bytes replaced),
// so whatever a sender holds, the frame decodes.
class Writer {
public:
    void u8(uint8_t v);
    void u32(uint32_t v);
    void i32(int32_t v);
    void value(const Value& v);
    const std::vector<std::byte>& bytes() const { return bytes_; }

private:
    std::vector<std::byte> bytes_;
};

// Requests: refused when larger than kMaxFrameBytes or not fitting the method.
Result<std::vector<std::byte>> encodeRequest(const Method& method, const std::vector<Value>& arguments);
// Strict: unknown selector, wrong count or type, an over-long or invalid
// string, trailing bytes, or a frame over kMaxFrameBytes all fail.
Result<Call> decodeRequest(std::span<const std::byte> frame, const Interface& interface);

// Replies: a string longer than its bound is cut at a character boundary, so a
// reply always fits and always decodes.
std::vector<std::byte> encodeReply(const Method& method, std::vector<Value> arguments);
Result<std::vector<Value>> decodeReply(std::span<const std::byte> frame, const Method& method);

// The text cut to at most maxBytes without splitting a UTF-8 sequence.
std::string truncateUtf8(std::string text, std::size_t maxBytes);

}  // namespace kivo::transport
