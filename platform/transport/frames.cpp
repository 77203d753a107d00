/*
 * Translates calls and replies to and from byte frames. A request is a kind byte, a
 * length-prefixed selector, an argument count and the tagged values; a reply leaves out the
 * selector. Writer appends to a buffer, while Reader moves an offset through a span and checks the
 * remaining length before each read. Both directions are held to the method's argument specs, so
 * the two sides must share the same interface description.
 */
#include "platform/transport/frames.h"

#include <cstring>

#include "platform/base/text.h"

namespace kivo::transport {

namespace {

constexpr uint8_t kRequest = 1;
constexpr uint8_t kReply = 2;
constexpr uint8_t kTagString = 1;
constexpr uint8_t kTagNull = 2;
constexpr uint8_t kTagInt32 = 3;

Error malformed(std::string_view why) { return Error{"malformed frame: " + std::string(why)}; }

// maxBytes is inclusive and counts bytes, not characters. Null fits only an optionalString.
bool fits(const Value& value, const ArgSpec& spec) {
    switch (spec.kind) {
        case ArgKind::string:
            return std::holds_alternative<std::string>(value) && std::get<std::string>(value).size() <= spec.maxBytes;
        case ArgKind::optionalString:
            return std::holds_alternative<Null>(value) ||
                   (std::holds_alternative<std::string>(value) && std::get<std::string>(value).size() <= spec.maxBytes);
        case ArgKind::int32:
            return std::holds_alternative<int32_t>(value);
    }
    return false;
}

// Gives Reader one upper bound for the whole list, before each argument meets its own limit. With
// limits 16 and 1024, a 500-byte first argument is read and then refused by fits().
std::size_t largestString(const std::vector<ArgSpec>& specs) {
    std::size_t largest = 0;
    for (const auto& spec : specs) largest = std::max(largest, spec.maxBytes);
    return largest;
}

// Reads the argument list and checks it against specs.
Result<std::vector<Value>> readArguments(Reader& reader, const std::vector<ArgSpec>& specs) {
    uint8_t count = 0;
    if (!reader.u8(count)) return malformed("no argument count");
    // Checked before the vector is sized, and it keeps specs[i] in range below.
    if (count != specs.size()) return malformed("wrong argument count");
    std::vector<Value> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!reader.value(values[i], largestString(specs))) return malformed("bad argument");
        if (!fits(values[i], specs[i])) return malformed("wrong argument type or size");
    }
    // Leftover bytes make the frame invalid, so both sides must agree on its exact length.
    if (!reader.atEnd()) return malformed("trailing bytes");
    return values;
}

}  // namespace

// The index returned is the one that decodeRequest puts into Call; -1 means no such selector.
int Interface::find(std::string_view selector) const {
    for (std::size_t i = 0; i < methods.size(); ++i) {
        if (methods[i].selector == selector) return static_cast<int>(i);
    }
    return -1;
}

bool Reader::u8(uint8_t& out) {
    // The subtraction can't wrap, because offset_ only advances past bytes already known to exist.
    if (bytes_.size() - offset_ < 1) return false;
    out = static_cast<uint8_t>(bytes_[offset_]);
    offset_ += 1;
    return true;
}

bool Reader::u32(uint32_t& out) {
    if (bytes_.size() - offset_ < 4) return false;
    out = 0;
    // Little-endian, highest byte first: 02 01 00 00 gives 0, 0, 1 and then 1 << 8 | 2 = 258.
    for (int i = 3; i >= 0; --i) out = out << 8 | static_cast<uint8_t>(bytes_[offset_ + static_cast<std::size_t>(i)]);
    offset_ += 4;
    return true;
}

bool Reader::i32(int32_t& out) {
    uint32_t raw = 0;
    if (!u32(raw)) return false;
    // Copies the bits unchanged, so FE FF FF FF is read as -2.
    std::memcpy(&out, &raw, sizeof out);
    return true;
}

bool Reader::text(std::size_t length, std::size_t maxBytes, std::string& out) {
    // Both limits are tested before the copy, so a huge length in the frame allocates nothing.
    if (length > maxBytes || length > bytes_.size() - offset_) return false;
    std::string candidate(reinterpret_cast<const char*>(bytes_.data() + offset_), length);
    // An embedded NUL would cut the text short wherever it is later used as a C string.
    if (candidate.find('\0') != std::string::npos) return false;
    if (validUtf8(candidate) != candidate) return false;
    offset_ += length;
    out = std::move(candidate);
    return true;
}

// On failure the tag may already be consumed, so the frame has to be dropped, not read again.
bool Reader::value(Value& out, std::size_t maxStringBytes) {
    uint8_t tag = 0;
    if (!u8(tag)) return false;
    switch (tag) {
        case kTagString: {
            uint32_t length = 0;
            std::string s;
            if (!u32(length) || !text(length, maxStringBytes, s)) return false;
            out = std::move(s);
            return true;
        }
        case kTagNull:
            out = Null{};
            return true;
        case kTagInt32: {
            int32_t v = 0;
            if (!i32(v)) return false;
            out = v;
            return true;
        }
        default:
            return false;
    }
}

void Writer::u8(uint8_t v) { bytes_.push_back(static_cast<std::byte>(v)); }

void Writer::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::byte>(v >> (8 * i) & 0xFF));
}

void Writer::i32(int32_t v) {
    uint32_t raw = 0;
    std::memcpy(&raw, &v, sizeof raw);
    u32(raw);
}

// The length is taken after validUtf8, so it matches the bytes that follow. The string ab becomes
// 01, 02 00 00 00, 61 62.
void Writer::value(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) {
        const std::string valid = validUtf8(*s);
        u8(kTagString);
        u32(static_cast<uint32_t>(valid.size()));
        for (char c : valid) bytes_.push_back(static_cast<std::byte>(c));
    } else if (const auto* i = std::get_if<int32_t>(&v)) {
        u8(kTagInt32);
        i32(*i);
    } else {
        u8(kTagNull);
    }
}

// Expects valid UTF-8 and cuts only at a character boundary. For the bytes 61 C3 A9 and a limit of
// 2, text[2] is a continuation byte, so the cut moves to 1 and only 61 remains.
std::string truncateUtf8(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t cut = maxBytes;
    // Step back over continuation bytes to the start of the cut sequence.
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

Result<std::vector<std::byte>> encodeRequest(const Method& method, const std::vector<Value>& arguments) {
    if (method.selector.empty() || method.selector.size() > kMaxSelectorBytes) return Error{"bad selector"};
    if (arguments.size() != method.arguments.size()) return Error{"wrong argument count for " + method.selector};
    Writer writer;
    writer.u8(kRequest);
    writer.u8(static_cast<uint8_t>(method.selector.size()));
    for (char c : method.selector) writer.u8(static_cast<uint8_t>(c));
    writer.u8(static_cast<uint8_t>(arguments.size()));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        Value v = arguments[i];
        // Done before fits(), because repairing the text can change its length.
        if (auto* s = std::get_if<std::string>(&v)) *s = validUtf8(*s);
        if (!fits(v, method.arguments[i])) return Error{"argument " + std::to_string(i + 1) + " of " + method.selector + " does not fit"};
        writer.value(v);
    }
    // Arguments that each fit may still add up to more than one frame can hold.
    if (writer.bytes().size() > kMaxFrameBytes) return Error{"request too large"};
    return writer.bytes();
}

// The selector is looked up before the arguments are read, since its method supplies their specs.
// The result holds the method's index in the interface, not its name.
Result<Call> decodeRequest(std::span<const std::byte> frame, const Interface& interface) {
    if (frame.size() > kMaxFrameBytes) return malformed("too large");
    Reader reader(frame);
    uint8_t kind = 0, selectorLength = 0;
    if (!reader.u8(kind) || kind != kRequest) return malformed("not a request");
    if (!reader.u8(selectorLength) || selectorLength == 0) return malformed("no selector");
    std::string selector;
    if (!reader.text(selectorLength, kMaxSelectorBytes, selector)) return malformed("bad selector");
    const int index = interface.find(selector);
    if (index < 0) return malformed("unknown selector");
    auto arguments = readArguments(reader, interface.methods[static_cast<std::size_t>(index)].arguments);
    if (!arguments) return arguments.error();
    return Call{static_cast<std::size_t>(index), std::move(arguments.value())};
}

// Unlike encodeRequest it returns no error: text over its limit is shortened instead of refused.
// Count and types are not compared with the specs here; decodeReply does that on the other side.
std::vector<std::byte> encodeReply(const Method& method, std::vector<Value> arguments) {
    Writer writer;
    writer.u8(kReply);
    writer.u8(static_cast<uint8_t>(arguments.size()));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        Value& v = arguments[i];
        // The index test protects method.reply when there are more values than specs.
        if (auto* s = std::get_if<std::string>(&v); s && i < method.reply.size()) {
            *s = truncateUtf8(validUtf8(*s), method.reply[i].maxBytes);
        }
        writer.value(v);
    }
    return writer.bytes();
}

// A reply doesn't say which method it answers, so the caller must pass the one it called.
Result<std::vector<Value>> decodeReply(std::span<const std::byte> frame, const Method& method) {
    if (frame.size() > kMaxFrameBytes) return malformed("too large");
    Reader reader(frame);
    uint8_t kind = 0;
    if (!reader.u8(kind) || kind != kReply) return malformed("not a reply");
    return readArguments(reader, method.reply);
}

}  // namespace kivo::transport
