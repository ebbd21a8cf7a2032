#include "platform/sync/within.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

TEST(Within, GivesTheResultOfWorkDoneByTheDeadline) {
  const auto r = platform::sync::Within(Clock::now() + std::chrono::seconds(30),
                                        [] { return std::string("gespeichert"); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "gespeichert");
}

// Past the deadline the caller goes on without the result, and the work, still blocked,
// runs to its end once it is let go, with everything it owns.
TEST(Within, GivesUpAtTheDeadlineWhileTheWorkGoesOnToItsEnd) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto owned = std::make_shared<std::atomic<int>>(0);
  std::promise<int> finished;
  auto ended = finished.get_future();
  const auto r = platform::sync::Within(
      Clock::now() + std::chrono::milliseconds(50),
      [released, owned, done = std::make_shared<std::promise<int>>(std::move(finished))] {
        released.wait();
        owned->store(7);
        done->set_value(owned->load());
        return 1;
      });
  EXPECT_FALSE(r.has_value());
  release.set_value();
  EXPECT_EQ(ended.get(), 7);
}

// Work still blocked holds up no other: each later one gets a thread, whether it comes
// while the blocked one waits or after it has ended, and the threads are used again.
TEST(Within, WorkThatBlocksHoldsUpNoOther) {
  std::promise<void> release;
  auto released = release.get_future().share();
  const auto blocked =
      platform::sync::Within(Clock::now() + std::chrono::milliseconds(20), [released] {
        released.wait();
        return 0;
      });
  EXPECT_FALSE(blocked.has_value());
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      const auto r =
          platform::sync::Within(Clock::now() + std::chrono::seconds(30), [i] { return i * 2; });
      ASSERT_TRUE(r.has_value()) << "round " << round << ", work " << i;
      EXPECT_EQ(*r, i * 2);
    }
    if (round == 0) release.set_value();
  }
}

}  // namespace
