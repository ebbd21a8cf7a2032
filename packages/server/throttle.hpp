// Guessing throttled per client: a token bucket for each client network. A client may
// spend `burst` tries at once and gets them back at `perMinute` a minute; a try takes a
// token before it is checked and a right one gives it back, so right answers go through
// while tokens remain and wrong ones, however many at once, never outrun the rate.
// The wider networks a client lies in have buckets of their own, each a little larger
// than the one below (an IPv4 address's /24: 1.5 times the rate, twice the burst; an IPv6
// /64's /56 the same and its /48 twice the rate, three times the burst), and a try needs
// a token of every one: many addresses of one network guess no faster than its bucket.
// A site's own network (a private LAN, loopback) has none: its devices share it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  Throttle(int perMinute, int burst, std::function<Clock::time_point()> now = Clock::now);

  // Takes a token for a try of the client; false when none is left (the try must not go
  // ahead).
  [[nodiscard]] bool Take(std::string_view client);
  // Gives back the token of a try that was right.
  void Refund(std::string_view client);

 private:
  // Tokens are counted as the time they take to come back, so the sums are exact.
  struct Bucket {
    Clock::duration credit{};
    Clock::time_point at;
    std::size_t level = 0;  // the client's own network, or a wider one
  };
  struct Level {
    Clock::duration interval;  // one token
    Clock::duration full;      // burst tokens
  };
  void refill(Bucket& b, Clock::time_point now) const;
  void forgetFull(Clock::time_point now);

  std::array<Level, 3> levels_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The answer to a throttled sign-in, shown in the sign-in area.
inline constexpr std::string_view kTooManyTries = "Zu viele Versuche – bitte eine Minute warten";

}  // namespace server
