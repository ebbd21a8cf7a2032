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

}  // namespace
