#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"
#include "updater/cli.h"

namespace kivo::updater {
namespace {

TEST(PidGrammar, AcceptsSignedDecimalsWithin32Bits) {
    struct Case {
        const char* text;
        std::optional<int32_t> expected;
    };
    const Case cases[] = {
        {"+7", 7}, {"-1", -1}, {"007", 7}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"0", 0}, {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"1e3", std::nullopt},
        {"0x10", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePid(c.text), c.expected) << "'" << c.text << "'";
}

TEST(UpdaterCommandLine, UsageFailureForUnknownCommands) {
    test::TempDir dir;
    const auto bundle = test::makeHostBundle(dir.path());
    const std::string program = (bundle / "Contents/MacOS/kivo-updater").string();
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {program}, {program, "--help"}, {program, "STATUS"}, {program, "Install"}}) {
        const auto result = test::runProgram(argv);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(nlohmann::json::parse(result.out),
                  (nlohmann::json{{"ok", false}, {"error", "usage: kivo-updater status|register [--quiet]|unregister|install"}}));
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
}  // namespace kivo::updater
