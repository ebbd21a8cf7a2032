#include "packages/server/throttle.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/http/address.hpp"

namespace server {
namespace {

// Buckets that have filled up again say nothing a new one would not; past this many
// clients they are dropped, so the table stays as large as the clients guessing now.
constexpr std::size_t kSweepAbove = 4096;

// The client's network and the wider ones it lies in, each with its level: IPv4's /24
// stands beside an IPv6 /64's /56, one step wider than the client.
std::vector<std::pair<std::string, std::size_t>> networks(std::string_view client) {
  std::vector<std::pair<std::string, std::size_t>> all{{std::string(client), 0}};
  std::size_t level = 0;
  for (auto& wider : platform::http::WiderNetworks(client))
    all.emplace_back(std::move(wider), ++level);
  return all;
}

}  // namespace

Throttle::Throttle(int perMinute, int burst, std::function<Clock::time_point()> now)
    : now_(std::move(now)) {
  const auto level = [perMinute, burst](int rateTimes2, int burstTimes) {
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)) * 2 /
                          (std::max(perMinute, 1) * rateTimes2);
    return Level{interval, interval * std::max(burst, 1) * burstTimes};
  };
  levels_ = {level(2, 1), level(3, 2), level(4, 3)};
}

void Throttle::refill(Bucket& b, Clock::time_point now) const {
  const Clock::duration full = levels_[b.level].full;
  if (now > b.at) b.credit = std::min(full, b.credit + (now - b.at));
  b.at = now;
}

void Throttle::forgetFull(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    it = it->second.credit >= levels_[it->second.level].full ? buckets_.erase(it) : std::next(it);
  }
}

bool Throttle::Take(std::string_view client) {
  const auto now = now_();
  const auto keys = networks(client);
  std::lock_guard lock(mu_);
  std::array<Bucket*, 3> found{};
  for (std::size_t i = 0; i < keys.size() && i < found.size(); ++i) {
    const auto& [key, level] = keys[i];
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
      if (buckets_.size() >= kSweepAbove) forgetFull(now);
      it = buckets_.emplace(key, Bucket{levels_[level].full, now, level}).first;
    }
    refill(it->second, now);
    if (it->second.credit < levels_[level].interval) return false;
    found[i] = &it->second;
  }
  for (Bucket* b : found) {
    if (b != nullptr) b->credit -= levels_[b->level].interval;
  }
  return true;
}

void Throttle::Refund(std::string_view client) {
  const auto keys = networks(client);
  std::lock_guard lock(mu_);
  for (const auto& [key, level] : keys) {
    const auto it = buckets_.find(key);
    if (it == buckets_.end()) continue;
    it->second.credit = std::min(levels_[level].full, it->second.credit + levels_[level].interval);
  }
}

}  // namespace server
