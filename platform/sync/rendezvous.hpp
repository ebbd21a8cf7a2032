// An unbuffered hand-off between threads: Send returns only after a receiver has taken
// the value and finished its work with it.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::sync {

template <class T>
class Rendezvous {
 public:
  // Send blocks until a receiver has taken value and its work function has returned.
  // Returns false when the rendezvous was closed before a receiver took the value.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    // One sender at a time holds the slot; the others queue behind it in arrival order.
    // Each waits on the lane of its ticket, so a hand-off wakes the next sender rather
    // than every queued one (a crowd signing in at once would otherwise wake each other
    // for every hand-off).
    const unsigned long long ticket = nextTicket_++;
    lane(ticket).wait(lock, [&] { return closed_ || (ticket == serving_ && !slot_); });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    taken_ = false;
    receiverCv_.notify_all();
    senderCv_.wait(lock, [&] { return taken_ || closed_; });
    const bool delivered = taken_;
    if (!delivered) slot_.reset();
    ++serving_;
    lane(serving_).notify_all();
    return delivered;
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

 private:
  std::condition_variable& lane(unsigned long long ticket) {
    return lanes_[ticket % lanes_.size()];
  }

  std::mutex mu_;
  std::condition_variable receiverCv_;             // a value waits in the slot
  std::condition_variable senderCv_;               // the value in the slot was taken
  std::array<std::condition_variable, 64> lanes_;  // senders waiting for their turn
  std::optional<T> slot_;
  bool taken_ = false;
  bool busy_ = false;
  bool closed_ = false;
  unsigned long long nextTicket_ = 0;
  unsigned long long serving_ = 0;
};

}  // namespace platform::sync
