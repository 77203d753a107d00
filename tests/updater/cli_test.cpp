// The kivo-updater command line, run as the real program inside a test bundle.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"
#include "updater/cli.h"
#include "updater/constants.h"

namespace kivo::updater {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Checks the updater's fixed constants and argument helpers in-process, then runs the built
// program as a child and judges it by exit status, JSON on standard output, and standard error.
// The child runs use a fixture that builds a fresh host bundle for each test. The two failure
// objects split the command line into stages: the first answers a missing or unknown command word,
// the second an install whose options don't parse. Failure tests demand the exact object and the
// valid-grammar test demands that neither appears, so a reworded usage text has to change here
// too.
const nlohmann::json usageFailure = {
    {"ok", false}, {"error", "usage: kivo-updater status|register [--quiet]|unregister|install"}};
const nlohmann::json installUsageFailure = {{"ok", false}, {"error", "usage: install --zip <path> --pid <n>"}};

// Constants are read only after initConstants(). The team identifier is taken from the build
// rather than written out, and the ten-character check comes first because both length checks
// below depend on it.
TEST(Constants, HoldTheDocumentedValues) {
    initConstants();
    const Constants& c = constants();
    const std::string team = teamIdentifier();
    ASSERT_EQ(team.size(), 10u);
    EXPECT_EQ(c.label, "com.kivo.desktop.updater");
    EXPECT_EQ(c.appIdentifier, "com.kivo.desktop");
    EXPECT_EQ(c.teamRequirement, "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"");
    // The fixed text with its two quotes is 58 characters, and the ten of the team make 68. The
    // update requirement adds the 34 characters of the identifier clause, giving 102.
    EXPECT_EQ(c.teamRequirement.size(), 68u);
    EXPECT_EQ(c.updateRequirement, "anchor apple generic and identifier \"com.kivo.desktop\" and certificate "
                                   "leaf[subject.OU] = \"" + team + "\"");
    EXPECT_EQ(c.updateRequirement.size(), 102u);
    EXPECT_EQ(c.quitTimeout, 120.0);
}

// The range is judged by value, not by length: 22 digits with leading zeros still give 2147483647,
// while 2147483648 is one too many. The negative side reaches one further, to -2147483648. Twenty
// nines don't fit in 64 bits either, so overflow has to be noticed while parsing. One sign at most
// is allowed, digits must follow it, and nothing may surround them, not even a newline.
TEST(PidGrammar, AcceptsSignedDecimalsWithin32Bits) {
    struct Case {
        const char* text;
        std::optional<int32_t> expected;
    };
    const Case cases[] = {
        {"+7", 7}, {"-1", -1}, {"007", 7}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"0", 0}, {"-0", 0}, {"+0000000000002147483647", 2147483647},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"1e3", std::nullopt},
        {"0x10", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {"--1", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"5\n", std::nullopt}, {"\xd9\xa5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePid(c.text), c.expected) << "'" << c.text << "'";
}

// The search starts at element 0 and stops at the first match, whatever follows it. For --zip,
// --pid, 7 the value is therefore "--pid". An empty value is still a value, distinct from nullopt
// for an absent option or one that ends the list.
TEST(OptionLookup, TakesTheElementAfterTheFirstOccurrence) {
    struct Case {
        const char* name;
        Args arguments;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"value follows", {"install", "--zip", "a.zip"}, "a.zip"},
        {"first occurrence wins", {"install", "--zip", "a", "--zip", "b"}, "a"},
        {"value may be an option word", {"install", "--zip", "--pid", "7"}, "--pid"},
        {"last element has no value", {"install", "--zip"}, std::nullopt},
        {"a later valueless occurrence is not looked at", {"--zip", "a", "--zip"}, "a"},
        {"absent", {"install", "--pid", "7"}, std::nullopt},
        {"case-sensitive", {"install", "--ZIP", "a"}, std::nullopt},
        {"the command word is looked at too", {"--zip", "x"}, "x"},
        {"empty value", {"install", "--zip", ""}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(option(c.arguments, "--zip"), c.expected) << c.name;
}

class UpdaterCommandLine : public testing::Test {
protected:
    // The program's own path goes in front as argv[0], so the arguments given here are exactly
    // what the updater sees after its name. An empty list runs it with no command at all.
    test::ProcessResult runUpdater(const Args& arguments) {
        Args argv{program_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::runProgram(argv);
    }

    // Must stay declared before program_, whose initializer builds the bundle inside this
    // directory; members are initialized in declaration order.
    test::TempDir dir_;
    fs::path program_ = test::makeHostBundle(dir_.path()) / "Contents/MacOS/kivo-updater";
};

TEST_F(UpdaterCommandLine, UnknownOrMissingCommandIsAUsageFailure) {
    // The command word has to match exactly and come first: "STATUS" and "status " with a trailing
    // space are unknown, and a real command after an option, as in --quiet register, isn't
    // searched for.
    const Args cases[] = {{}, {"--help"}, {"help"}, {"STATUS"}, {"Install"}, {"Daemon"}, {""}, {"status "},
                          {"--quiet", "register"}, {"--zip", "a", "--pid", "1", "install"}};
    for (const auto& arguments : cases) {
        const auto result = runUpdater(arguments);
        SCOPED_TRACE(arguments.empty() ? "(none)" : arguments.front());
        EXPECT_EQ(result.exitStatus, 1);
        // Checked before parsing because a second JSON line would make parse throw, which would
        // hide the actual output. A failed ASSERT ends the whole test, so later cases don't run.
        ASSERT_EQ(test::lines(result.out).size(), 1u) << result.out;
        EXPECT_EQ(nlohmann::json::parse(result.out), usageFailure);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(UpdaterCommandLine, InstallGrammarFailuresPrintTheInstallUsage) {
    struct Case {
        const char* name;
        Args arguments;
    };
    // Each case breaks one part of the grammar. With --pid, --zip, a.zip the zip is found, but the
    // pid text is "--zip" and doesn't parse. A later valid --pid 7 doesn't rescue an unparsable
    // first one, since only the first occurrence counts.
    const Case cases[] = {
        {"no options", {}},
        {"zip without pid", {"--zip", "a.zip"}},
        {"pid without zip", {"--pid", "7"}},
        {"pid as last argument", {"--zip", "a.zip", "--pid"}},
        {"zip as last argument", {"--pid", "7", "--zip"}},
        {"first pid unparsable, later one valid", {"--zip", "a.zip", "--pid", "x", "--pid", "7"}},
        {"option words are case-sensitive", {"--ZIP", "a.zip", "--pid", "7"}},
        {"pid above 32 bits", {"--zip", "a.zip", "--pid", "2147483648"}},
        {"pid below 32 bits", {"--zip", "a.zip", "--pid", "-2147483649"}},
        {"pid with exponent", {"--zip", "a.zip", "--pid", "1e3"}},
        {"pid in hexadecimal", {"--zip", "a.zip", "--pid", "0x10"}},
        {"pid with leading space", {"--zip", "a.zip", "--pid", " 7"}},
        {"pid with trailing space", {"--zip", "a.zip", "--pid", "7 "}},
        {"empty pid", {"--zip", "a.zip", "--pid", ""}},
        {"lone plus", {"--zip", "a.zip", "--pid", "+"}},
        {"lone minus", {"--zip", "a.zip", "--pid", "-"}},
        {"pid is the next option word", {"--pid", "--zip", "a.zip"}},
    };
    for (const auto& c : cases) {
        // The table leaves out the command word, so "no options" really runs a bare install.
        Args arguments{"install"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = runUpdater(arguments);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result.exitStatus, 1);
        ASSERT_EQ(test::lines(result.out).size(), 1u) << result.out;
        EXPECT_EQ(nlohmann::json::parse(result.out), installUsageFailure);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(UpdaterCommandLine, ValidInstallGrammarReachesTheInstallCommand) {
    struct Case {
        const char* name;
        Args arguments;
    };
    // In --zip, --pid, 7 the word --pid serves twice: it is the zip text, and as the first --pid
    // it is followed by 7. Zero and negative numbers pass too, because the grammar checks only the
    // form and the 32-bit range.
    const Case cases[] = {
        {"zip then pid", {"--zip", "a.zip", "--pid", "7"}},
        {"pid then zip", {"--pid", "7", "--zip", "a.zip"}},
        {"zip text is --pid", {"--zip", "--pid", "7"}},
        {"first pid counts", {"--zip", "a.zip", "--pid", "7", "--pid", "x"}},
        {"extra arguments around the options", {"extra", "--zip", "a.zip", "more", "--pid", "7", "last"}},
        {"plus sign", {"--zip", "a.zip", "--pid", "+7"}},
        {"negative pid", {"--zip", "a.zip", "--pid", "-1"}},
        {"leading zeros", {"--zip", "a.zip", "--pid", "007"}},
        {"zero", {"--zip", "a.zip", "--pid", "0"}},
        {"largest pid", {"--zip", "a.zip", "--pid", "2147483647"}},
        {"smallest pid", {"--zip", "a.zip", "--pid", "-2147483648"}},
        {"empty zip text", {"--zip", "", "--pid", "7"}},
    };
    for (const auto& c : cases) {
        Args arguments{"install"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = runUpdater(arguments);
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(result.timedOut);
        // The exit status isn't checked, since these cases ask only whether parsing got past the
        // usage stage. Just the first output line is compared, so install may print more.
        ASSERT_FALSE(result.out.empty());
        EXPECT_NE(nlohmann::json::parse(test::lines(result.out).front()), installUsageFailure);
        EXPECT_NE(nlohmann::json::parse(test::lines(result.out).front()), usageFailure);
    }
}

TEST_F(UpdaterCommandLine, StatusIgnoresExtraArguments) {
    const auto plain = runUpdater({"status"});
    EXPECT_EQ(plain.exitStatus, 0);
    ASSERT_EQ(test::lines(plain.out).size(), 1u) << plain.out;
    EXPECT_EQ(plain.err, "");
    // The plain run is the reference. The extra words include the names of other commands, which
    // shows that only the first word selects what runs.
    for (const Args& arguments : {Args{"status", "extra"}, Args{"status", "--quiet"}, Args{"status", "install", "--zip"},
                                  Args{"status", "--help", "unregister"}}) {
        const auto result = runUpdater(arguments);
        SCOPED_TRACE(arguments.back());
        EXPECT_EQ(result.exitStatus, plain.exitStatus);
        EXPECT_EQ(nlohmann::json::parse(result.out), nlohmann::json::parse(plain.out));
        EXPECT_EQ(result.err, "");
    }
}

// With standard output a pipe nobody reads any more, the write fails quietly:
// the program still ends with its own status instead of dying of SIGPIPE.
TEST_F(UpdaterCommandLine, ClosedOutputDoesNotKillTheProgram) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end is closed before the fork, so neither process holds one. If the child inherited
    // it, the write would go into the pipe's buffer and the broken pipe would never occur.
    close(fds[0]);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        // An ignored signal stays ignored across exec. Restoring the default makes sure that
        // surviving the write is the updater's own doing and not inherited from the test process.
        signal(SIGPIPE, SIG_DFL);
        execl(program_.c_str(), program_.c_str(), "--help", static_cast<char*>(nullptr));
        // Reached only if execl fails. 127 can't be mistaken for the expected 1, and _exit skips
        // the exit handlers and buffered output copied from the test process.
        _exit(127);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    // --help is an unknown command, so the status is the 1 of a usage failure even though its JSON
    // couldn't be delivered.
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace kivo::updater
