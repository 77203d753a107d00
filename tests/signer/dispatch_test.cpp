// Command lines that kivo-pdf-signer does not recognise: status 1, silence.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace kivo::test {
namespace {

// Runs the signer once for each row of a table of command lines and expects exit status 1 with
// both output streams empty. A row's arguments are appended to the program path. All the runs
// share one temporary directory as working directory and HOME, so a file left there by any row
// fails the emptiness check after the loop.
struct DispatchCase {
    const char* name;
    std::vector<std::string> arguments;
};

// The command word must match exactly in spelling, position and argument count. {"a", "publish",
// "b"} has the right count but the word in the wrong place, while {"list", "extra"} has the right
// word and one argument too many.
const DispatchCase kUnrecognised[] = {
    {"no-arguments", {}},
    {"unknown-word", {"sign"}},
    {"list-capitalised", {"List"}},
    {"list-upper-case", {"LIST"}},
    {"verify-upper-case", {"VERIFY"}},
    {"list-with-dashes", {"--list"}},
    {"list-abbreviated", {"lis"}},
    {"list-with-trailing-space", {"list "}},
    {"list-with-an-argument", {"list", "extra"}},
    {"verify-with-an-argument", {"verify", "extra"}},
    {"publish-with-only-a-source", {"publish", "a"}},
    {"publish-capitalised", {"Publish", "a", "b"}},
    {"publish-upper-case", {"PUBLISH", "a", "b"}},
    {"publish-not-first", {"a", "publish", "b"}},
    {"publish-with-four-arguments", {"publish", "a", "b", "c"}},
    {"session-first-of-four", {"session", "work", "doc", "1"}},
    {"session-first-of-five", {"session", "work", "doc", "1", "ab"}},
    {"session-third-of-four", {"work", "doc", "session", "1"}},
    {"session-capitalised", {"work", "doc", "1", "Session"}},
    {"session-fifth-of-five", {"work", "doc", "1", "x", "session"}},
    {"session-fourth-of-six", {"work", "doc", "1", "session", "ab", "extra"}},
    {"seven-arguments", {"work", "doc", "1", "session", "ab", "c", "d"}},
    {"two-arguments", {"list", "verify"}},
};

TEST(Dispatch, UnrecognisedCommandLinesFailSilently) {
    TempDir dir;
    for (const DispatchCase& c : kUnrecognised) {
        // Puts the row's name into failure messages, since all rows share the same three
        // expectations.
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {signerProgram().string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        RunOptions options;
        options.cwd = dir.path();
        options.env = {{"HOME", dir.path().string()}};
        const ProcessResult result = runProgram(argv, options);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
    // Nothing was created or moved by any of them.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kivo::test
