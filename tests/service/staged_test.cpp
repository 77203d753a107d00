// Which staged updates the service removes: the expired ones, and each user's
// oldest beyond the budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updater/service/updater.h"

namespace kivo::updater {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs a table of staged records through stagedToRemove and compares the names it returns with
// those expected. Each age is taken from one captured time, which is also passed in as the
// present, so a slow run cannot push a record over the lifetime boundary.
TEST(StagedBudget, ExpiredUpdatesAndEachUsersOldestBeyondTheBudgetAreRemoved) {
    const Clock::time_point now = Clock::now();
    const auto ago = [&](std::chrono::seconds s) { return now - s; };
    struct Case {
        const char* name;
        std::vector<StagedRecord> staged;
        std::vector<std::string> removed;
    };
    // The table's ages and record counts are written for these two values, so changing either
    // stops the build here: at 3600s a record is expired, at 3599s it is not, and a user's fifth
    // live record costs the oldest.
    static_assert(kMaxStagedPerUser == 4 && kStagedLifetime == 3600s);
    const Case cases[] = {
        {"nothing staged", {}, {}},
        {"fresh and within the budget", {{"a", 1, ago(10s)}, {"b", 1, ago(5s)}}, {}},
        {"an hour old", {{"old", 1, ago(3600s)}, {"young", 1, ago(3599s)}}, {"old"}},
        {"the oldest beyond four",
         {{"1", 7, ago(50s)}, {"2", 7, ago(40s)}, {"3", 7, ago(30s)}, {"4", 7, ago(20s)}, {"5", 7, ago(10s)}},
         {"1"}},
        {"budgets are per user",
         {{"a1", 1, ago(50s)}, {"a2", 1, ago(40s)}, {"a3", 1, ago(30s)}, {"a4", 1, ago(20s)}, {"b1", 2, ago(60s)},
          {"b2", 2, ago(5s)}},
         {}},
        {"expired ones do not count toward the budget",
         {{"x", 3, ago(7200s)}, {"1", 3, ago(4s)}, {"2", 3, ago(3s)}, {"3", 3, ago(2s)}, {"4", 3, ago(1s)}},
         {"x"}},
    };
    for (const auto& c : cases) {
        auto removed = stagedToRemove(c.staged, now);
        // Sorting both sides leaves the order of removal out of the comparison.
        std::sort(removed.begin(), removed.end());
        auto expected = c.removed;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(removed, expected) << c.name;
    }
}

}  // namespace
}  // namespace kivo::updater
