// Forgetting participants: a participant whose briefing was stored, or who was withdrawn,
// is forgotten a day later. Its quiz routes are removed (they then answer as unknown paths
// do), its phone's seat is freed, and what else held it (a pending code, its catalogue,
// the number's briefing) lets go, so memory does not grow for as long as the process runs.
// A participant of a briefing never stored stays until the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/http/router.hpp"

namespace server {

// The numbers waiting to be forgotten, each with the time it falls due; locked on its own.
class Forgetting {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after its store or withdrawal a participant is forgotten; set at start-up,
  // before any thread runs.
  std::chrono::seconds after = std::chrono::hours(24);

  // The numbers were stored or withdrawn just now.
  void Schedule(const std::vector<std::int64_t>& numbers);
  // Waits until at least one number is due and returns every number due by then, in the
  // order they were scheduled.
  std::vector<std::int64_t> WaitDue();
  // How many numbers wait.
  std::size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable scheduled_;
  // Every number waits as long as every other, so the queue is in due order.
  std::deque<std::pair<Clock::time_point, std::int64_t>> due_;
};

struct State;

// Forgets the participants: their quiz routes, their phones' seats, their pending codes, the
// codes' QR links and catalogues, their numbers' briefings, and closed briefings older than
// the delay. Takes
// the shared-state lock itself; what it lets go is destroyed after the locks are released.
void Forget(platform::http::Router& router, State& state, const std::vector<std::int64_t>& numbers);

}  // namespace server
