/*
 * Hands numbers from the threads that schedule them to one that waits: Schedule stamps a batch
 * with one due time and signals, WaitDue sleeps until the front entry is due.
 */
#include "packages/server/forgetting.hpp"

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
    // Copied, since the wait releases the lock and the queue may change meanwhile.
    const auto first = due_.front().first;
    if (Clock::now() < first) {
      scheduled_.wait_until(lock, first);
      continue;
    }
    std::vector<std::int64_t> out;
    // Not earlier than the check above, so at least the front entry is taken.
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

}  // namespace server
