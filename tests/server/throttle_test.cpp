#include "packages/server/throttle.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Throttle::Clock::time_point now{};
  std::function<Throttle::Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

TEST(Throttle, BurstThenTheRateWithRightTriesGivingTheirTokenBack) {
  FakeClock clock;
  Throttle t(10, 10, clock.Fn());  // ten a minute: one every six seconds
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.Take("a")) << i;
  EXPECT_FALSE(t.Take("a"));
  EXPECT_TRUE(t.Take("b"));  // each client has its own bucket

  clock.now += 5s;
  EXPECT_FALSE(t.Take("a"));
  clock.now += 1s;
  EXPECT_TRUE(t.Take("a"));
  EXPECT_FALSE(t.Take("a"));
  t.Refund("a");  // that try was right
  EXPECT_TRUE(t.Take("a"));

  // A day later the bucket is full, not fuller.
  clock.now += 24h;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.Take("a")) << i;
  EXPECT_FALSE(t.Take("a"));
}

TEST(Throttle, ManyClientsAreForgottenOnceTheirBucketsAreFull) {
  FakeClock clock;
  Throttle t(5, 5, clock.Fn());
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(t.Take("client" + std::to_string(i)));
  // Remembered while they owe tokens ...
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.Take("client0"));
  EXPECT_FALSE(t.Take("client0"));
  // ... and, full again, nothing is lost by forgetting them.
  clock.now += 2min;
  EXPECT_TRUE(t.Take("new"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(t.Take("client0")) << i;
}

// Tries that succeed, one after another from the clients in turn, until the first refused
// one or `most`.
int triesUntilRefused(Throttle& t, const std::vector<std::string>& clients, int most) {
  for (int i = 0; i < most; ++i) {
    if (!t.Take(clients[static_cast<std::size_t>(i) % clients.size()])) return i;
  }
  return most;
}

TEST(Throttle, ManyAddressesOfOneNetworkShareItsWiderBuckets) {
  struct Case {
    std::string name;
    std::vector<std::string> guessers;
    int wantBurst;             // tries at once before the first refusal
    int wantPerMinute;         // and a minute later
    std::string otherNetwork;  // still signs in meanwhile
  };
  std::vector<std::string> of48, of56, of24;
  for (int i = 0; i < 2000; ++i) {
    // Spread over the /48's /56s in turn, as a guesser would, to spare each /56's bucket.
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:1:%x::/64", (i % 8) << 8 | i / 8);
    of48.emplace_back(text);
  }
  for (int i = 0; i < 256; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:2:%x::/64", 0x300 + i);
    of56.emplace_back(text);
    of24.push_back("192.0.2." + std::to_string(i));
  }
  const Case cases[] = {
      {"2,000 /64s of one /48", of48, 30, 20, "2001:db8:9:1::/64"},
      {"256 /64s of one /56", of56, 20, 15, "2001:db8:2:400::/64"},
      {"256 addresses of one /24", of24, 20, 15, "192.0.3.1"},
  };
  for (const auto& tc : cases) {
    FakeClock clock;
    Throttle t(10, 10, clock.Fn());
    EXPECT_EQ(triesUntilRefused(t, tc.guessers, 1000), tc.wantBurst) << tc.name;
    clock.now += 1min;
    EXPECT_EQ(triesUntilRefused(t, tc.guessers, 1000), tc.wantPerMinute) << tc.name;
    EXPECT_TRUE(t.Take(tc.otherNetwork)) << tc.name;
    // A right try gives back every bucket's token.
    clock.now += 1min;
    ASSERT_TRUE(t.Take(tc.guessers[0]));
    t.Refund(tc.guessers[0]);
    EXPECT_EQ(triesUntilRefused(t, tc.guessers, 1000), tc.wantPerMinute) << tc.name;
  }
  // 65,536 random parts at 20 a minute for the /48: more than a day for one pending code.
  std::cout << "guessing one pending code from one /48: " << (65536 - 30) / 20 / 60
            << " h for the whole space\n";
}

}  // namespace
}  // namespace server
