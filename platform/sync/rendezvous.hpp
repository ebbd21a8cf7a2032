// An unbuffered hand-off between threads: Send returns only after a receiver has taken
// the value and finished its work with it.
#pragma once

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
    const unsigned long long ticket = nextTicket_++;
    cv_.wait(lock, [&] { return closed_ || (ticket == serving_ && !slot_); });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    taken_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ || closed_; });
    const bool delivered = taken_;
    if (!delivered) slot_.reset();
    ++serving_;
    cv_.notify_all();
    return delivered;
  }

  // Receive takes the next value, runs work with it outside the lock, then releases the
  // sender. Returns false once the rendezvous is closed.
  bool Receive(const std::function<void(T&)>& work) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || (slot_ && !taken_ && !busy_); });
    if (closed_) return false;
    T value = std::move(*slot_);
    busy_ = true;
    lock.unlock();
    work(value);
    lock.lock();
    busy_ = false;
    slot_.reset();
    taken_ = true;
    cv_.notify_all();
    return true;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool taken_ = false;
  bool busy_ = false;
  bool closed_ = false;
  unsigned long long nextTicket_ = 0;
  unsigned long long serving_ = 0;
};

}  // namespace platform::sync
