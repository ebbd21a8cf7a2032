#include "platform/sync/rendezvous.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using platform::sync::Handed;
using namespace std::chrono_literals;

// Polls until done() holds; false when it did not within 20 s.
template <class Done>
bool Eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A receiver on a thread of its own that records what it took; its work waits while the
// test holds it.
class Receiver {
 public:
  explicit Receiver(platform::sync::Rendezvous<int>& queue) : queue_(queue) {}
  ~Receiver() {
    if (hold_.owns_lock()) hold_.unlock();
    queue_.Close();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] {
      while (queue_.Receive([this](int& v) {
        {
          std::lock_guard lock(mu_);
          taken_.push_back(v);
        }
        std::lock_guard wait(holdMu_);
      })) {
      }
    });
  }
  void Hold() { hold_.lock(); }
  void Release() { hold_.unlock(); }
  std::vector<int> Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  platform::sync::Rendezvous<int>& queue_;
  std::thread thread_;
  std::mutex mu_, holdMu_;
  std::unique_lock<std::mutex> hold_{holdMu_, std::defer_lock};
  std::vector<int> taken_;
};

TEST(Rendezvous, AValueNoReceiverTookInTimeIsWithdrawnAndTheLineKeepsItsOrder) {
  platform::sync::Rendezvous<int> queue;
  std::future<Handed> zero, two;
  std::future<bool> one, three;
  // Made after the sends, so it ends them (closing the queue) before they are waited for.
  Receiver receiver(queue);
  receiver.Hold();
  receiver.Start();
  // 0 is taken and its work held; 1, 2 and 3 queue behind it in that order. 0 and 2 are
  // willing to wait a little only, 2 longer than 0: when 2 gives up, 0's time is up too.
  zero = std::async(std::launch::async, [&] { return queue.SendWithin(0, 1s); });
  ASSERT_TRUE(Eventually([&] { return receiver.Taken().size() == 1; }));
  one = std::async(std::launch::async, [&] { return queue.Send(1); });
  ASSERT_TRUE(Eventually([&] { return queue.Waiting() == 2; }));
  two = std::async(std::launch::async, [&] { return queue.SendWithin(2, 1200ms); });
  ASSERT_TRUE(Eventually([&] { return queue.Waiting() == 3; }));
  three = std::async(std::launch::async, [&] { return queue.Send(3); });
  ASSERT_TRUE(Eventually([&] { return queue.Waiting() == 4; }));

  ASSERT_EQ(two.wait_for(20s), std::future_status::ready) << "the withdrawn send waits on";
  EXPECT_EQ(two.get(), Handed::kTimedOut);
  EXPECT_EQ(queue.Waiting(), 3u);
  // A value taken is waited for, long after its sender's wait has passed.
  EXPECT_EQ(zero.wait_for(0s), std::future_status::timeout);
  receiver.Release();
  EXPECT_EQ(zero.get(), Handed::kDelivered);
  ASSERT_EQ(one.wait_for(20s), std::future_status::ready) << "the line stopped at 2";
  EXPECT_TRUE(one.get());
  ASSERT_EQ(three.wait_for(20s), std::future_status::ready) << "the line stopped at 2";
  EXPECT_TRUE(three.get());
  EXPECT_EQ(receiver.Taken(), (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(queue.Waiting(), 0u);
}

TEST(Rendezvous, AValueLeftInTheSlotIsWithdrawnAndTheNextOneIsTaken) {
  platform::sync::Rendezvous<int> queue;
  // No receiver yet: the value waits in the slot until its time is up.
  EXPECT_EQ(queue.SendWithin(7, 20ms), Handed::kTimedOut);
  EXPECT_EQ(queue.Waiting(), 0u);
  Receiver receiver(queue);
  receiver.Start();
  EXPECT_EQ(queue.SendWithin(8, 10min), Handed::kDelivered);
  EXPECT_TRUE(queue.Send(9));
  EXPECT_EQ(receiver.Taken(), (std::vector<int>{8, 9}));
}

TEST(Rendezvous, ClosingEndsEverySendWaiting) {
  platform::sync::Rendezvous<int> queue;
  // The first waits in the slot, the second in the line; neither is ever taken.
  auto inSlot = std::async(std::launch::async, [&] { return queue.SendWithin(1, 10min); });
  ASSERT_TRUE(Eventually([&] { return queue.Waiting() == 1; }));
  auto inLine = std::async(std::launch::async, [&] { return queue.SendWithin(2, 10min); });
  ASSERT_TRUE(Eventually([&] { return queue.Waiting() == 2; }));
  queue.Close();
  EXPECT_EQ(inSlot.get(), Handed::kClosed);
  EXPECT_EQ(inLine.get(), Handed::kClosed);
  EXPECT_FALSE(queue.Send(3));
  EXPECT_FALSE(queue.Receive([](int&) {}));
}

}  // namespace
