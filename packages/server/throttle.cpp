#include "packages/server/throttle.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace server {
namespace {

// Buckets that have filled up again say nothing a new one would not; past this many
// clients they are dropped, so the table stays as large as the clients guessing now.
constexpr std::size_t kSweepAbove = 4096;

}  // namespace

Throttle::Throttle(int perMinute, int burst, std::function<Clock::time_point()> now)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)) /
                std::max(perMinute, 1)),
      full_(interval_ * std::max(burst, 1)),
      now_(std::move(now)) {}

void Throttle::refill(Bucket& b, Clock::time_point now) const {
  if (now > b.at) b.credit = std::min(full_, b.credit + (now - b.at));
  b.at = now;
}

void Throttle::forgetFull(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    it = it->second.credit >= full_ ? buckets_.erase(it) : std::next(it);
  }
}

bool Throttle::Take(std::string_view client) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(client));
  if (it == buckets_.end()) {
    if (buckets_.size() >= kSweepAbove) forgetFull(now);
    it = buckets_.emplace(std::string(client), Bucket{full_, now}).first;
  }
  Bucket& b = it->second;
  refill(b, now);
  if (b.credit < interval_) return false;
  b.credit -= interval_;
  return true;
}

void Throttle::Refund(std::string_view client) {
  std::lock_guard lock(mu_);
  const auto it = buckets_.find(std::string(client));
  if (it != buckets_.end()) it->second.credit = std::min(full_, it->second.credit + interval_);
}

}  // namespace server
