// The verify request's reader and strict decoders, without NSS trust.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pdf-signer/verify_request.h"
#include "platform/base/text.h"
#include "tests/support/test_support.h"

namespace kivo::signer {
namespace {

using test::ProcessResult;
using test::runProgram;
using test::TempDir;

// Takes the length from the view, so NUL bytes are kept.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(StrictBase64, AcceptsOnlyTheOneCanonicalText) {
    const struct {
        const char* name;
        // A view, so that the NUL case can state its length of 4; a plain literal would be cut
        // after "YW".
        std::string_view text;
        std::optional<Bytes> expected;
    } cases[] = {
        {"three bytes", "YWJj", bytes("abc")},
        {"two bytes, one pad", "YWI=", bytes("ab")},
        {"one byte, two pads", "YQ==", bytes("a")},
        {"every alphabet character", "+/+/", Bytes{0xfb, 0xff, 0xbf}},
        {"empty", "", std::nullopt},
        {"missing padding", "YQ", std::nullopt},
        {"too much padding", "YQ===", std::nullopt},
        {"padding in the middle", "YQ==YWJj", std::nullopt},
        {"pad as third of four only", "Y=Jj", std::nullopt},
        {"non-zero trailing bits, one pad", "YWJ=", std::nullopt},
        {"non-zero trailing bits, two pads", "YR==", std::nullopt},
        {"space", "YW Jj", std::nullopt},
        {"line break", "YWJj\nYWJj", std::nullopt},
        {"trailing line break", "YWJj\n", std::nullopt},
        {"URL-safe alphabet", "-_-_", std::nullopt},
        {"NUL", std::string_view("YW\0j", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strictBase64Decode(c.text), c.expected);
    }
}

// Holds one freshly made certificate for the suite. Both pointers are set in the suite's setup and
// released in its teardown, and the tests only read the bytes behind der_.
class RequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("kivo-verify-request-");
        // The -outform DER option below makes this file hold binary DER, whatever its suffix; it
        // can be read straight into der_.
        const auto pem = dir_->path() / "c.pem";
        ProcessResult made = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                         (dir_->path() / "k.pem").string(), "-subj", "/CN=Request Test", "-days",
                                         "1", "-outform", "DER", "-out", pem.string()});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
        const std::string d = test::readFile(pem);
        der_ = new Bytes(d.begin(), d.end());
    }
    static void TearDownTestSuite() {
        delete der_;
        delete dir_;
    }
    // Produces the encoding that strictBase64Decode has to accept, so a case built with it fails
    // for its JSON and not for its Base64.
    static std::string b64(const Bytes& b) { return base64Encode(std::string(b.begin(), b.end())); }
    static inline TempDir* dir_ = nullptr;
    static inline Bytes* der_ = nullptr;
};

TEST_F(RequestTest, CertificateMustBeExactlyItsDer) {
    EXPECT_TRUE(isExactCertificateDer(*der_));
    Bytes longer = *der_;
    // A trailing byte leaves the certificate itself intact. It must be refused all the same,
    // because the input has to be the certificate and nothing more.
    longer.push_back(0);
    EXPECT_FALSE(isExactCertificateDer(longer));
    Bytes shorter(der_->begin(), der_->end() - 1);
    EXPECT_FALSE(isExactCertificateDer(shorter));
    // The same certificate with its outer length in a longer form than needed.
    ASSERT_EQ((*der_)[1], 0x82);
    // The original starts 0x30 0x82 and two length bytes. Here 0x82 becomes 0x83 0x00 and the two
    // length bytes follow unchanged: 82 01 80 would turn into 83 00 01 80, both meaning 384. DER
    // demands the shortest form, so equal content is not enough.
    Bytes nonMinimal{0x30, 0x83, 0x00};
    nonMinimal.insert(nonMinimal.end(), der_->begin() + 2, der_->end());
    EXPECT_FALSE(isExactCertificateDer(nonMinimal));
    // The character 0 is the byte 0x30, the tag of a SEQUENCE, here without any length after it.
    EXPECT_FALSE(isExactCertificateDer(bytes("0")));
    EXPECT_FALSE(isExactCertificateDer({}));
}

TEST_F(RequestTest, ParsesOnlyStrictRequests) {
    const std::string c = b64(*der_);
    // A count means accepted with that many certificates; no count means refused. The certificates
    // member may appear once at the top level, and a second one is refused even with the same
    // value, so there is no question of which one counts. The same name deeper down neither
    // clashes with it nor stands in for it.
    const struct {
        const char* name;
        std::string request;
        std::optional<std::size_t> count;
    } cases[] = {
        {"one certificate", "{\"certificates\":[\"" + c + "\"]}", 1},
        {"other members ignored", "{\"x\":{\"y\":[1,2]},\"certificates\":[\"" + c + "\",\"" + c + "\"]}", 2},
        {"whitespace between tokens", " {\n \"certificates\" : [ \"" + c + "\" ] }\n", 1},
        {"repeated certificates member", "{\"certificates\":[\"" + c + "\"],\"certificates\":[]}", std::nullopt},
        {"repeated certificates member, same value",
         "{\"certificates\":[\"" + c + "\"],\"x\":0,\"certificates\":[\"" + c + "\"]}", std::nullopt},
        {"repeated other member ignored", "{\"x\":1,\"certificates\":[\"" + c + "\"],\"x\":[]}", 1},
        {"repeated nested member ignored", "{\"a\":{\"b\":1,\"b\":2},\"certificates\":[\"" + c + "\"]}", 1},
        {"repeated nested certificates member ignored",
         "{\"a\":{\"certificates\":1,\"certificates\":2},\"certificates\":[\"" + c + "\"]}", 1},
        {"certificates member only nested", "{\"a\":{\"certificates\":[\"" + c + "\"]}}", std::nullopt},
        {"trailing garbage", "{\"certificates\":[\"" + c + "\"]}]", std::nullopt},
        {"comment", "{/*x*/\"certificates\":[\"" + c + "\"]}", std::nullopt},
        {"invalid UTF-8", "{\"\xff\":1,\"certificates\":[\"" + c + "\"]}", std::nullopt},
        {"element too long", "{\"certificates\":[\"" + std::string(kMaxCertificateText + 4, 'A') + "\"]}",
         std::nullopt},
        {"empty string", "{\"certificates\":[\"\"]}", std::nullopt},
        {"object element", "{\"certificates\":[{}]}", std::nullopt},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const auto parsed = parseRequest(t.request);
        // Fatal on purpose: past this line, a parsed request is sure to have a count to compare
        // with.
        ASSERT_EQ(parsed.has_value(), t.count.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->size(), *t.count);
            // The list holds decoded DER, not the Base64 text of the request.
            EXPECT_EQ(parsed->front(), *der_);
        }
    }
}

TEST_F(RequestTest, ReaderStopsOneByteAfterTheLimit) {
    const auto path = dir_->path() / "input";
    // Nothing at all, exactly the limit, one byte over, and far over. An empty input is a
    // successful read here; turning it down is left to the parsing step.
    for (const std::size_t size : {std::size_t{0}, kRequestLimit, kRequestLimit + 1, kRequestLimit + 70'000}) {
        SCOPED_TRACE(size);
        test::writeFile(path, std::string(size, 'x'));
        // Opened anew for each size so that the offset starts at 0, which the position check below
        // depends on.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto request = readRequest(fd);
        if (size <= kRequestLimit) {
            ASSERT_TRUE(request);
            EXPECT_EQ(request->size(), size);
        } else {
            EXPECT_FALSE(request);
            // The offset tells how much was consumed. One byte past the limit is needed to tell a
            // full request from one that is too long, and reading more would serve nothing: in the
            // largest case 69,999 bytes stay unread. The check also needs the reader to leave the
            // descriptor open.
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(kRequestLimit + 1));
        }
        close(fd);
    }
}

TEST(TrustError, MapsStatusNumbersToWords) {
    // Several status numbers share a word. Having no status at all, the value 0 and numbers
    // without a word of their own all give verification-failed, so an unknown failure is never
    // shown as a more specific one.
    const struct {
        std::optional<int> status;
        std::string_view word;
    } cases[] = {
        {std::nullopt, "verification-failed"}, {-67818, "expired"},   {-67819, "not-yet-valid"},
        {-67820, "revoked"},                   {-67843, "untrusted"}, {-25318, "untrusted"},
        {-67654, "untrusted"},                 {-67603, "untrusted"}, {-67608, "untrusted"},
        {-67609, "untrusted"},                 {-67611, "untrusted"}, {-67612, "untrusted"},
        {-67808, "untrusted"},                 {-67826, "untrusted"}, {-67899, "untrusted"},
        {-67635, "verification-failed"},       {-8179, "verification-failed"}, {0, "verification-failed"},
    };
    for (const auto& c : cases) {
        // 1 is not among the listed numbers, so the trace tells a missing status from the status
        // 0.
        SCOPED_TRACE(c.status.value_or(1));
        EXPECT_EQ(trustError(c.status), c.word);
    }
}

}  // namespace
}  // namespace kivo::signer
