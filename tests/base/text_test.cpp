// Base64 both ways: the encoder's output is the one text the strict decoder accepts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/text.h"

namespace kivo {
namespace {

TEST(Base64Decode, DecodesCanonicalText) {
    // The "//++" case has the digits 63, 63, 62, 62, whose 24 bits regroup into ff ff be. The zero
    // bytes need an explicit length, since a literal would end at its first NUL.
    const struct {
        const char* name;
        std::string_view text;
        std::string_view bytes;
    } cases[] = {
        {"nothing", "", ""},
        {"whole groups", "Zm9vYmFy", "foobar"},
        {"one pad", "Zm9vYmE=", "fooba"},
        {"two pads", "Zm9vYg==", "foob"},
        {"the last two alphabet characters", "//++", "\xff\xff\xbe"},
        {"zero bytes", std::string_view("AAAA"), std::string_view("\0\0\0", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64Decode(c.text), std::optional<std::string>(c.bytes));
    }
}

TEST(Base64Decode, RefusesAnyOtherText) {
    // Stray bits are those a pad leaves unused. "YmE=" ends in E = 000100, whose low two bits are
    // zero, while F = 000101 sets one of them and would be a second spelling of the same bytes.
    const struct {
        const char* name;
        std::string_view text;
    } cases[] = {
        {"length not a multiple of four", "Zm9vYg="},
        {"padding left out", "Zm9vYg"},
        {"three pads", "Zm9v===="},
        {"padding before the last group", "Zg==Zm9v"},
        {"pad before a digit", "Zm=v"},
        {"stray bits under one pad", "Zm9vYmF="},
        {"stray bits under two pads", "Zm9vYh=="},
        {"space", "Zm9v Ymfy"},
        {"trailing newline", "Zm9v\n"},
        {"URL-safe alphabet", "_-_-"},
        {"NUL", std::string_view("Zm\0v", 4)},
        {"byte above ASCII", "Zm9\xc3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64Decode(c.text), std::nullopt);
    }
}

TEST(Base64Decode, ReadsBackWhatTheEncoderWrites) {
    std::string bytes;
    // Lengths 0 to 299 pass through the three padding forms again and again.
    for (int n = 0; n < 300; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
        // 37 is odd, so the first 256 steps give 256 different byte values.
        bytes.push_back(static_cast<char>(n * 37 + 11));
    }
}

}  // namespace
}  // namespace kivo
