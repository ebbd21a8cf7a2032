// The numbers waiting to be forgotten: a participant whose briefing was stored, or who was
// withdrawn, is forgotten a day later (forget.hpp does it). Part of the shared state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace server {

// Gives back the room a container grew to when most of what it held was forgotten: an
// unordered container keeps its bucket array after erasing, a vector its capacity. A
// container still a quarter full keeps its room, so one that fills again does not keep
// regrowing; small ones are left as they are.
template <class C>
void ShrinkForgotten(C& c) {
  constexpr std::size_t kSmall = 64;
  if constexpr (requires { c.bucket_count(); }) {
    if (c.bucket_count() > kSmall && c.size() < c.bucket_count() / 4) c.rehash(0);
  } else {
    if (c.capacity() > kSmall && c.size() < c.capacity() / 4) c.shrink_to_fit();
  }
}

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

}  // namespace server
