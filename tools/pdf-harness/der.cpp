/*
 * Encodes the few DER elements that the CMS code needs, and measures an element that is already
 * encoded. The builders return complete elements as byte strings, so structures are nested by
 * passing inner results to outer calls, and tlv puts the tag and the shortest length before the
 * content. sequence and setOf join their elements unchecked, so callers must pass complete DER.
 * Malformed object identifier text throws, while input that elementLength can't measure gives
 * nullopt.
 */
#include "tools/pdf-harness/der.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace kivo::pdfharness::der {

// Below 128 the length is one byte. Otherwise the first byte has its high bit set and counts the
// big-endian length bytes after it: 200 gives 81 C8 and 300 gives 82 01 2C.
std::string tlv(std::uint8_t tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else {
        std::string lengthBytes;
        for (std::size_t v = n; v; v >>= 8) lengthBytes.insert(lengthBytes.begin(), static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(0x80 | lengthBytes.size()));
        out += lengthBytes;
    }
    out += content;
    return out;
}

std::string sequence(const std::vector<std::string>& elements) {
    std::string content;
    for (const auto& e : elements) content += e;
    return tlv(kSequence, content);
}

bool setOfLess(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Bytes compare as unsigned; with a signed char, 0x80 would sort before 0x7F.
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    // Equal prefix: the shorter one counts as padded with zero bytes.
    if (a.size() < b.size()) return b.substr(common).find_first_not_of('\0') != std::string_view::npos;
    return false;
}

// Takes the vector by value, so sorting doesn't disturb the caller's order.
std::string setOf(std::vector<std::string> elements, std::uint8_t tag) {
    std::stable_sort(elements.begin(), elements.end(),
                     [](const std::string& a, const std::string& b) { return setOfLess(a, b); });
    std::string content;
    for (const auto& e : elements) content += e;
    return tlv(tag, content);
}

namespace {

// Writes seven bits per byte, highest first, with the high bit set on all but the last byte. 840
// is 6 * 128 + 72 and becomes 86 48.
void appendBase128(std::string& out, std::uint64_t value) {
    std::string bytes(1, static_cast<char>(value & 0x7F));
    for (value >>= 7; value; value >>= 7) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    out += bytes;
}

}  // namespace

std::string oid(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    while (true) {
        const auto dot = dotted.find('.');
        const std::string_view part = dotted.substr(0, dot);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
            (part.size() > 1 && part[0] == '0')) {
            throw std::invalid_argument("bad object identifier text");
        }
        arcs.push_back(value);
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    // The first two arcs share one number, so the second must stay below 40 under 0 and 1 to be
    // recoverable: 1.2 becomes 42. The upper bound keeps the sum from overflowing.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > (1ULL << 56)) {
        throw std::invalid_argument("bad object identifier text");
    }
    std::string content;
    appendBase128(content, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) appendBase128(content, arcs[i]);
    return tlv(kOid, content);
}

// 128 encodes as 02 02 00 80, and 0 as 02 01 00.
std::string smallInteger(std::uint32_t value) {
    std::string content;
    for (std::uint32_t v = value; v; v >>= 8) content.insert(content.begin(), static_cast<char>(v & 0xFF));
    // Positive: a leading zero byte when the high bit is set; zero is one zero byte.
    if (content.empty() || (static_cast<unsigned char>(content[0]) & 0x80)) content.insert(content.begin(), '\0');
    return tlv(kInteger, content);
}

std::string octetString(std::string_view bytes) { return tlv(kOctetString, bytes); }

std::string algorithm(std::string_view dotted, bool nullParameters) {
    std::vector<std::string> parts{oid(dotted)};
    if (nullParameters) parts.push_back(tlv(kNull, {}));
    return sequence(parts);
}

// Returns header plus content of the first element, so 30 82 01 2C followed by 300 bytes gives
// 304. Later bytes are ignored; callers wanting exactly one element compare with the size.
std::optional<std::size_t> elementLength(std::string_view bytes) {
    if (bytes.size() < 2) return std::nullopt;
    if ((static_cast<unsigned char>(bytes[0]) & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags: not ours
    const auto first = static_cast<unsigned char>(bytes[1]);
    std::size_t header = 2, length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        const std::size_t count = first & 0x7F;
        // 0x80 is BER's indefinite length; more than 4 length bytes is beyond any signature here.
        if (count == 0 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
        if (static_cast<unsigned char>(bytes[2]) == 0) return std::nullopt;  // not minimal
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[2 + i]);
        if (length < 0x80) return std::nullopt;  // not minimal
        header += count;
    }
    // header can't exceed the size by now, so the subtraction doesn't wrap.
    if (length > bytes.size() - header) return std::nullopt;
    return header + length;
}

}  // namespace kivo::pdfharness::der
