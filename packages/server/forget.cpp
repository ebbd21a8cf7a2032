#include "packages/server/forget.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "packages/server/forgetting.hpp"
#include "packages/server/quiz.hpp"

namespace server {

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
    ShrinkForgotten(state.pendingLogins);
    state.briefings.Forget(numbers);
  }
  router.RemoveAll(routes);
}

}  // namespace server
