// The cache of peers' signature checks, on real executables: a pass and a
// refusal are each worked out once per executable and requirement, and a
// refusal is remembered only for a short while (a test clock stands in for time).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/transport/peer.h"
#include "tests/support/test_support.h"
#include "updater/constants.h"

namespace kivo::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PeerCheckCache : public ::testing::Test {
protected:
    void SetUp() override {
        updater::initConstants();
        requirement = updater::constants().teamRequirement;
        fs::copy_file(KIVO_TEST_SIGNED_CLIENT, temp.path() / "signed");
        fs::copy_file(KIVO_TEST_UNSIGNED_CLIENT, temp.path() / "unsigned");
    }

    UniqueFd open(const std::string& name) const { return UniqueFd(::open((temp.path() / name).c_str(), O_RDONLY | O_CLOEXEC)); }

    test::TempDir temp;
    std::string requirement;
    std::chrono::steady_clock::time_point now{};
    CheckCache cache{[this] { return now; }};
};

TEST_F(PeerCheckCache, EachOutcomeIsWorkedOutOnceAndARefusalOnlyBriefly) {
    struct Case {
        const char* executable;
        bool passes;
        std::size_t validationsOnceTheRefusalLifetimeIsOver;
    };
    for (const Case c : {Case{"signed", true, 1}, Case{"unsigned", false, 2}}) {
        SCOPED_TRACE(c.executable);
        CheckCache fresh{[this] { return now; }};
        const UniqueFd fd = open(c.executable);
        ASSERT_TRUE(fd);
        const auto first = fresh.check(fd.get(), requirement);
        ASSERT_EQ(first.ok(), c.passes) << (first ? "" : first.error().message);
        for (int i = 0; i < 4; ++i) {
            const auto again = fresh.check(fd.get(), requirement);
            EXPECT_EQ(again.ok(), c.passes);
            if (!c.passes && !again) {
                EXPECT_EQ(again.error().message, first.error().message);
            }
            now += CheckCache::kRefusalLifetime / 5;
        }
        EXPECT_EQ(fresh.validations(), 1u) << "answered from the cache";
        now += 1s;
        EXPECT_EQ(fresh.check(fd.get(), requirement).ok(), c.passes);
        EXPECT_EQ(fresh.validations(), c.validationsOnceTheRefusalLifetimeIsOver);
    }
}

TEST_F(PeerCheckCache, ARefusalIsForThatVeryFileAndRequirement) {
    const UniqueFd fd = open("unsigned");
    ASSERT_FALSE(cache.check(fd.get(), requirement));
    ASSERT_EQ(cache.validations(), 1u);

    // Another requirement is another question.
    EXPECT_FALSE(cache.check(fd.get(), "identifier \"other\""));
    EXPECT_EQ(cache.validations(), 2u);

    // A changed file (its size and change time) is judged again.
    test::writeFile(temp.path() / "unsigned", test::readFile(temp.path() / "unsigned") + "x");
    EXPECT_FALSE(cache.check(fd.get(), requirement));
    EXPECT_EQ(cache.validations(), 3u);
    EXPECT_FALSE(cache.check(fd.get(), requirement));
    EXPECT_EQ(cache.validations(), 3u);
}

}  // namespace
}  // namespace kivo::transport
