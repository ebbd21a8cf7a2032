#include "packages/server/budget.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "packages/server/briefing_page.hpp"
#include "packages/server/briefings.hpp"
#include "packages/server/state.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

void CodeBudget::forgetOld(Clock::time_point now) {
  while (!wrong_.empty() && now - wrong_.front() >= std::chrono::minutes(1)) wrong_.pop_front();
}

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

http::Handler PauseSignIn(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    if (r.method != "POST") {
      w.SetHeader("Allow", "POST");
      http::Error(w, "Nur mit der Schaltfläche auf der Seite der Unterweisung.", 405);
      return;
    }
    const bool resume = !r.FormValue("resume").empty();
    Value view;
    {
      std::lock_guard lock(state.mu);
      Briefings::Lookup found;
      // Only the session's own briefing: a page of another pauses nothing.
      if (OpenBriefing* open = OwnBriefing(state, r, found)) {
        // Without scripts the button sends the whole form: what was typed is kept.
        open->Keep(r, false);
        open->wrongCodes.paused = !resume;
        view = CodeBudgetView(open->wrongCodes, CodeBudget::Clock::now());
      }
    }
    ShowBriefingPiece(w, r, !view.IsAbsent(), "code-budget", view, "code-budget");
  };
}

}  // namespace server
