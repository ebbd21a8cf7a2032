#include "packages/server/budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace server {
namespace {

using namespace std::chrono_literals;
using Gate = CodeBudget::Gate;

TEST(CodeBudget, WarnsFromEightSpentAtFifteenAndOpenAgainOnceTheOldestIsAMinuteOld) {
  CodeBudget b;
  const CodeBudget::Clock::time_point t0{};
  // Fifteen wrong codes, one every two seconds; none is checked after them until the
  // first is a minute old, and every further one gives one more try.
  for (std::size_t i = 0; i < 15; ++i) {
    const auto at = t0 + std::chrono::seconds(2 * i);
    ASSERT_EQ(b.Check(at), Gate::kOpen) << i;
    b.Wrong(at);
    EXPECT_EQ(b.InLastMinute(at), i + 1);
    EXPECT_EQ(b.Check(at), i + 1 < 15 ? Gate::kOpen : Gate::kSpent) << i;
    const auto view = CodeBudgetView(b, at);
    EXPECT_EQ(view.Field("Warning")->AsBool(), i + 1 >= 8) << i;
    EXPECT_EQ(view.Field("Spent")->AsBool(), i + 1 >= 15) << i;
    EXPECT_EQ(view.Field("Count")->AsInt(), static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(b.Check(t0 + 59s), Gate::kSpent);
  EXPECT_EQ(b.Check(t0 + 60s), Gate::kOpen);
  b.Wrong(t0 + 60s);
  EXPECT_EQ(b.Check(t0 + 61s), Gate::kSpent);
  EXPECT_EQ(b.Check(t0 + 62s), Gate::kOpen);
  // A quiet minute later nothing is left, and no warning.
  EXPECT_EQ(b.InLastMinute(t0 + 200s), 0u);
  EXPECT_FALSE(CodeBudgetView(b, t0 + 200s).Field("Warning")->AsBool());
}

TEST(CodeBudget, PausedUntilResumedWhateverTheWrongCodes) {
  CodeBudget b;
  const CodeBudget::Clock::time_point t0{};
  b.paused = true;
  EXPECT_EQ(b.Check(t0), Gate::kPaused);
  EXPECT_EQ(b.Check(t0 + 24h), Gate::kPaused);
  EXPECT_TRUE(CodeBudgetView(b, t0).Field("Paused")->AsBool());
  b.paused = false;
  EXPECT_EQ(b.Check(t0 + 24h), Gate::kOpen);
}

}  // namespace
}  // namespace server
