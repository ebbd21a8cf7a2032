#include "packages/server/throttle.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace server
