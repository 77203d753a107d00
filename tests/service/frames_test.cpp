// The frame decoder: strict, bounded, and the mirror of the encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/transport/frames.h"
#include "updater/service/updating.h"

namespace kivo::transport {
namespace {

// Builds request and reply frames by hand as strings and feeds them to decodeRequest and
// decodeReply, so that malformed frames can be tried too. u32 goes into str and i32, those go into
// request as its arguments, and bytes turns the finished string into the vector a decoder takes.
// Other tests hand the encoders' output straight to the decoders to show that the two sides agree.
std::vector<std::byte> bytes(const std::string& s) {
    std::vector<std::byte> out;
    for (char c : s) out.push_back(static_cast<std::byte>(c));
    return out;
}

// Lowest byte first: 100 becomes 64 00 00 00 in hex.
std::string u32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

// Tag 1, the length in bytes, then the bytes without a terminator: "T" becomes 01 01 00 00 00 54.
std::string str(const std::string& s) { return std::string(1, '\x01') + u32(static_cast<uint32_t>(s.size())) + s; }
// The count is given apart from args so that a case can make the two disagree. The selector's
// length goes into one byte, so it has to stay below 256.
std::string request(const std::string& selector, const std::string& args, int count) {
    return std::string(1, '\x01') + static_cast<char>(selector.size()) + selector + static_cast<char>(count) + args;
}
const std::string prepare = "prepare:withReply:";
const std::string commit = "commit:waitingFor:withReply:";
// Tag 3 and the two's complement bits: -5 becomes 03 FB FF FF FF.
std::string i32(int32_t v) { return std::string(1, '\x03') + u32(static_cast<uint32_t>(v)); }

struct Case {
    const char* name;
    std::string frame;
    bool accepted;
};

TEST(Frames, DecoderAcceptsOnlyWellFormedRequestsOfTheInterface) {
    const std::string longPath(4096, 'a');
    const std::string tooLongPath(4097, 'a');
    // Frames holding a zero byte are built with an explicit length, as a string made from a bare
    // literal would end at the first NUL. The length 0xFFFFFFFF tests the arithmetic: added to an
    // offset in 32 bits it wraps to one less than that offset, which could slip past a bounds
    // check.
    static const std::vector<Case> cases = {
        {"prepare with a path", request(prepare, str("/tmp/u/Kivo.app"), 1), true},
        {"prepare with the longest path", request(prepare, str(longPath), 1), true},
        {"commit with token and pid", request(commit, str("T") + i32(-5), 2), true},
        {"commit with an empty token", request(commit, str("") + i32(0), 2), true},
        {"empty frame", "", false},
        {"reply kind instead of request", std::string("\x02\x00", 2), false},
        {"unknown selector", request("remove:", str("/"), 1), false},
        {"selector differs in case", request("Prepare:withReply:", str("/"), 1), false},
        {"selector of length zero", std::string("\x01\x00\x01", 3) + str("/"), false},
        {"selector longer than the frame", std::string("\x01\x40", 2) + prepare, false},
        {"path over 4096 bytes", request(prepare, str(tooLongPath), 1), false},
        {"missing argument", request(commit, str("T"), 1), false},
        {"extra argument", request(prepare, str("/") + str("/"), 2), false},
        {"count says one, two follow", request(prepare, str("/") + str("/"), 1), false},
        {"null where a string is needed", request(prepare, std::string(1, '\x02'), 1), false},
        {"string where an integer is needed", request(commit, str("T") + str("1"), 2), false},
        {"integer cut short", request(commit, str("T") + std::string("\x03\x01\x02", 3), 2), false},
        {"string length past the end", request(prepare, std::string(1, '\x01') + u32(100) + "abc", 1), false},
        {"string length near 4 GiB", request(prepare, std::string(1, '\x01') + u32(0xFFFFFFFF) + "abc", 1), false},
        {"NUL inside a string", request(prepare, str(std::string("/tmp\0x", 6)), 1), false},
        {"invalid UTF-8 in a string", request(prepare, str("/tmp/\xC3\x28"), 1), false},
        {"overlong UTF-8 in a string", request(prepare, str("/\xC0\xAF"), 1), false},
        {"unknown tag", request(prepare, std::string(1, '\x07'), 1), false},
        {"trailing byte", request(prepare, str("/"), 1) + "x", false},
        {"frame over 64 KiB", request(prepare, str("/"), 1) + std::string(70000, 'x'), false},
    };
    const auto& interface = updater::updatingInterface();
    for (const auto& c : cases) {
        const auto decoded = decodeRequest(bytes(c.frame), interface);
        EXPECT_EQ(decoded.ok(), c.accepted) << c.name;
    }
}

TEST(Frames, RequestsRoundTrip) {
    const auto& interface = updater::updatingInterface();
    // The lowest int32_t, written as a subtraction because 2147483648 does not fit an int.
    const auto frame = encodeRequest(interface.methods[1], {std::string("TOKEN"), int32_t{-2147483647 - 1}});
    ASSERT_TRUE(frame.ok());
    const auto call = decodeRequest(frame.value(), interface);
    ASSERT_TRUE(call.ok()) << call.error().message;
    EXPECT_EQ(call->method, 1u);
    EXPECT_EQ(std::get<std::string>(call->arguments[0]), "TOKEN");
    EXPECT_EQ(std::get<int32_t>(call->arguments[1]), -2147483647 - 1);
}

TEST(Frames, EncoderRefusesWhatTheDecoderWouldRefuse) {
    const auto& interface = updater::updatingInterface();
    // These mirror three refused cases of the decoder's table: a string one byte too long, a null
    // for a string, and a missing argument.
    EXPECT_FALSE(encodeRequest(interface.methods[0], {std::string(4097, 'a')}).ok());
    EXPECT_FALSE(encodeRequest(interface.methods[0], {Null{}}).ok());
    EXPECT_FALSE(encodeRequest(interface.methods[1], {std::string("T")}).ok());
}

TEST(Frames, RepliesReplaceInvalidBytesAndStayWithinBounds) {
    const auto& method = updater::updatingInterface().methods[0];
    // A message naming a path that is not UTF-8, and one far over the bound.
    const auto frame = encodeReply(method, {Null{}, std::string("open /tmp/\xFF\xFE: No such file")});
    const auto values = decodeReply(frame, method);
    ASSERT_TRUE(values.ok()) << values.error().message;
    // FF and FE can't occur in UTF-8, and each becomes its own EF BF BD, so two bytes grow to six.
    EXPECT_EQ(std::get<std::string>((*values)[1]), "open /tmp/\xEF\xBF\xBD\xEF\xBF\xBD: No such file");

    // Replaced one by one, these bytes would take 300000, so the bound has to hold for the text
    // after replacement.
    const auto huge = encodeReply(method, {Null{}, std::string(100000, '\xC3')});
    EXPECT_LE(huge.size(), kMaxFrameBytes);
    EXPECT_TRUE(decodeReply(huge, method).ok());

    std::string accented;
    for (int i = 0; i < 20000; ++i) accented += "\xC3\xA9";
    const auto cut = decodeReply(encodeReply(method, {Null{}, accented}), method);
    ASSERT_TRUE(cut.ok());
    // Every character here takes two bytes, so an odd size would mean a cut through the middle of
    // one.
    EXPECT_EQ(std::get<std::string>((*cut)[1]).size() % 2, 0u);
}

TEST(Frames, ReplyDecoderChecksTheReplyShape) {
    const auto& method = updater::updatingInterface().methods[1];
    // Kind 2, a count of one, then a null, whose tag is also 2.
    EXPECT_TRUE(decodeReply(bytes(std::string("\x02\x01\x02", 3)), method).ok());
    EXPECT_FALSE(decodeReply(bytes(std::string("\x02\x02\x02\x02", 4)), method).ok());
    EXPECT_FALSE(decodeReply(bytes(std::string("\x02\x01", 2) + i32(1)), method).ok());
    EXPECT_FALSE(decodeReply(bytes(std::string("\x01\x01\x02", 3)), method).ok());
}

}  // namespace
}  // namespace kivo::transport
