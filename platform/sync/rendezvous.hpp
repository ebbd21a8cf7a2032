// An unbuffered hand-off between threads: Send returns only after a receiver has taken
// the value and finished its work with it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace platform::sync {

// How a send with a deadline ended.
enum class Handed {
  kDelivered,  // a receiver took the value and its work returned
  kClosed,     // the rendezvous was closed before a receiver took the value
  kTimedOut,   // no receiver took the value in time: it was withdrawn, no receiver sees it
};

template <class T>
class Rendezvous {
 public:
  // Send blocks until a receiver has taken value and its work function has returned.
  // Returns false when the rendezvous was closed before a receiver took the value.
  bool Send(T value) { return hand(std::move(value), std::nullopt) == Handed::kDelivered; }

  // SendWithin is Send giving up when no receiver has taken value within wait, whether it
  // still queued behind other senders or waited in the slot: it is withdrawn and the
  // senders behind it keep their order. A value a receiver has taken is waited for until
  // its work returns, however long that takes.
  Handed SendWithin(T value, std::chrono::steady_clock::duration wait) {
    return hand(std::move(value), std::chrono::steady_clock::now() + wait);
  }

  // Receive takes the next value, runs work with it outside the lock, then releases the
  // sender. Returns false once the rendezvous is closed.
  bool Receive(const std::function<void(T&)>& work) {
    std::unique_lock lock(mu_);
    receiverCv_.wait(lock, [&] { return closed_ || (slot_ && !taken_ && !busy_); });
    if (closed_) return false;
    T value = std::move(*slot_);
    busy_ = true;
    lock.unlock();
    work(value);
    lock.lock();
    busy_ = false;
    slot_.reset();
    taken_ = true;
    senderCv_.notify_all();
    return true;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    receiverCv_.notify_all();
    senderCv_.notify_all();
    for (auto& l : lanes_) l.notify_all();
  }

  // The senders waiting: those queued and the one in the slot, taken or not.
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(nextTicket_ - serving_) - withdrawn_.size();
  }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  template <class Ready>
  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               const Deadline& deadline, Ready ready) {
    if (!deadline) {
      cv.wait(lock, ready);
      return true;
    }
    return cv.wait_until(lock, *deadline, ready);
  }

  Handed hand(T value, const Deadline& deadline) {
    std::unique_lock lock(mu_);
    // One sender at a time holds the slot; the others queue behind it in arrival order.
    // Each waits on the lane of its ticket, so a hand-off wakes the next sender rather
    // than every queued one (a crowd signing in at once would otherwise wake each other
    // for every hand-off).
    const unsigned long long ticket = nextTicket_++;
    if (!waitFor(lane(ticket), lock, deadline,
                 [&] { return closed_ || (ticket == serving_ && !slot_); })) {
      // Still behind another sender (its turn would have ended the wait): skipped when
      // the line reaches it.
      withdrawn_.insert(ticket);
      return Handed::kTimedOut;
    }
    if (closed_) return Handed::kClosed;
    slot_.emplace(std::move(value));
    taken_ = false;
    receiverCv_.notify_all();
    // A receiver that took the value has begun its work, which is waited for.
    const bool taken =
        waitFor(senderCv_, lock, deadline, [&] { return taken_ || busy_ || closed_; });
    if (taken) senderCv_.wait(lock, [&] { return taken_ || closed_; });
    const bool delivered = taken_;
    if (!delivered) slot_.reset();
    ++serving_;
    while (withdrawn_.erase(serving_) > 0) ++serving_;
    lane(serving_).notify_all();
    if (delivered) return Handed::kDelivered;
    return taken ? Handed::kClosed : Handed::kTimedOut;
  }

  std::condition_variable& lane(unsigned long long ticket) {
    return lanes_[ticket % lanes_.size()];
  }

  mutable std::mutex mu_;
  std::condition_variable receiverCv_;             // a value waits in the slot
  std::condition_variable senderCv_;               // the value in the slot was taken
  std::array<std::condition_variable, 64> lanes_;  // senders waiting for their turn
  std::optional<T> slot_;
  bool taken_ = false;
  bool busy_ = false;
  bool closed_ = false;
  unsigned long long nextTicket_ = 0;
  unsigned long long serving_ = 0;
  std::set<unsigned long long> withdrawn_;  // tickets that gave up before their turn
};

}  // namespace platform::sync
