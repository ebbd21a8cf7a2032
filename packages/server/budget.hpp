// The wrong codes one open briefing may take a minute, from every client together. A typed
// code names its number, and only the pending code of that number can match it, so each
// wrong code is charged to the open briefing that issued the number it names (one that
// names no open briefing's number can match nothing and is charged to none). Once the
// budget is spent, typed codes of that briefing are refused unchecked until the oldest
// wrong one is a minute old; the instructor can also pause them. QR links are not typed
// codes and keep signing phones in.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "platform/template/template.hpp"

namespace server {

class CodeBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // Wrong codes a minute before typed codes of the briefing are refused: at most this
  // many of its codes are checked wrongly in any minute, so finding one of its pending
  // codes (16 random bits, 32,768 tries on average) takes a day and a half, however many
  // networks guess. One address alone (ten tries a minute) cannot keep it spent.
  static constexpr std::size_t kPerMinute = 15;
  // From this many wrong codes in the last minute the instructor's page warns.
  static constexpr std::size_t kWarnFrom = 8;

  enum class Gate { kOpen, kPaused, kSpent };
  // Whether a typed code of the briefing may be checked now.
  Gate Check(Clock::time_point now);
  // A typed code of the briefing was checked and was wrong.
  void Wrong(Clock::time_point now);
  // Wrong codes in the minute before now.
  std::size_t InLastMinute(Clock::time_point now) const;

  bool paused = false;  // by the instructor, until resumed

 private:
  void forgetOld(Clock::time_point now);
  std::deque<Clock::time_point> wrong_;  // the last minute's, oldest first, at most kPerMinute
};

// The budget as briefing.html "code-budget" shows it: Warning (the budget is being spent),
// Spent, Paused, Count (wrong codes in the last minute).
platform::tmpl::Value CodeBudgetView(const CodeBudget& budget, CodeBudget::Clock::time_point now);

}  // namespace server
