#include "packages/server/forget.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "packages/server/quiz.hpp"
#include "packages/server/state.hpp"

namespace server {

void Forgetting::Schedule(const std::vector<std::int64_t>& numbers) {
  if (numbers.empty()) return;
  const auto at = Clock::now() + after;
  {
    std::lock_guard lock(mu_);
    for (const std::int64_t n : numbers) due_.emplace_back(at, n);
  }
  scheduled_.notify_one();
}

std::vector<std::int64_t> Forgetting::WaitDue() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (due_.empty()) {
      scheduled_.wait(lock);
      continue;
    }
    const auto first = due_.front().first;
    if (Clock::now() < first) {
      scheduled_.wait_until(lock, first);
      continue;
    }
    std::vector<std::int64_t> out;
    const auto now = Clock::now();
    while (!due_.empty() && due_.front().first <= now) {
      out.push_back(due_.front().second);
      due_.pop_front();
    }
    return out;
  }
}

std::size_t Forgetting::Waiting() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

void Forget(platform::http::Router& router, State& state,
            const std::vector<std::int64_t>& numbers) {
  if (numbers.empty()) return;
  // Destroyed last, outside every lock: the participants, their catalogues, their handlers.
  std::vector<ParticipantPhones::Seat> seats = state.phones.Forget(numbers);
  std::vector<std::string> routes;
  {
    std::lock_guard lock(state.mu);
    for (const auto& seat : seats) {
      const std::size_t n = seat.participant ? seat.participant->Questions.size() : 0;
      // A participant whose quiz was never registered has no routes; one that was has n + 1.
      if (n == 0) continue;
      for (std::size_t k = 0; k <= n; ++k) routes.push_back(QuestionRoute(seat.id, k));
    }
    std::unordered_set<std::string> prefixes;
    const std::unordered_set<std::int64_t> forgotten(numbers.begin(), numbers.end());
    for (const std::int64_t n : numbers) {
      state.codeTopics.erase(n);
      prefixes.insert(std::to_string(n));
    }
    state.codeLinks.Forget(forgotten);
    // A code stored or withdrawn without being used: it stops working with its participant.
    std::erase_if(state.pendingLogins, [&](const std::string& code) {
      return prefixes.contains(code.substr(0, code.find('-')));
    });
    state.briefings.Forget(numbers);
  }
  router.RemoveAll(routes);
}

}  // namespace server
