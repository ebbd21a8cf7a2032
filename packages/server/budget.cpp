/*
 * Counts wrong codes in a sliding minute: Wrong records a time, Check drops the expired ones and
 * decides whether another code may be tried, and CodeBudgetView reports the state to the page.
 */
#include "packages/server/budget.hpp"

#include <algorithm>
#include <cstdint>

namespace server {

using platform::tmpl::Value;

void CodeBudget::forgetOld(Clock::time_point now) {
  while (!wrong_.empty() && now - wrong_.front() >= std::chrono::minutes(1)) wrong_.pop_front();
}

// A pause wins over a spent budget, so the instructor's choice is the reason given.
CodeBudget::Gate CodeBudget::Check(Clock::time_point now) {
  if (paused) return Gate::kPaused;
  forgetOld(now);
  return wrong_.size() >= kPerMinute ? Gate::kSpent : Gate::kOpen;
}

void CodeBudget::Wrong(Clock::time_point now) {
  forgetOld(now);
  // Only checked codes come here, and none is checked once the budget is spent.
  if (wrong_.size() < kPerMinute) wrong_.push_back(now);
}

// Being const it can't drop expired times, so it skips them: one from 10:00:00 no longer counts at
// 10:01:00.
std::size_t CodeBudget::InLastMinute(Clock::time_point now) const {
  return static_cast<std::size_t>(std::count_if(
      wrong_.begin(), wrong_.end(), [now](auto at) { return now - at < std::chrono::minutes(1); }));
}

Value CodeBudgetView(const CodeBudget& budget, CodeBudget::Clock::time_point now) {
  const std::size_t count = budget.InLastMinute(now);
  Value::Record r;
  r.emplace_back("Warning", Value(count >= CodeBudget::kWarnFrom));
  r.emplace_back("Spent", Value(count >= CodeBudget::kPerMinute));
  r.emplace_back("Paused", Value(budget.paused));
  r.emplace_back("Count", Value(static_cast<std::int64_t>(count)));
  return Value(std::move(r));
}

}  // namespace server
