// Work that may block on something outside the process (a database that stopped
// answering) run on a thread of its own, waited for only until a deadline. Past the
// deadline the caller goes on without the result; the work still runs to its end, and
// whatever it must leave behind (an outcome in shared state) it leaves itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform::sync {

namespace detail {

// The threads Within's work runs on. One that has finished waits a while for the next
// work, so a page does not pay for starting a thread; one is started whenever none is
// free, so work that blocks never holds up other work.
class WorkThreads {
 public:
  static WorkThreads& Shared() {
    // Never destroyed: threads still waiting or working at exit must not find it gone.
    static WorkThreads* const threads = new WorkThreads;
    return *threads;
  }

  // Until no work is queued or running, at most until deadline; false if some still is.
  bool WaitUntilQuiet(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return quiet_.wait_until(lock, deadline, [&] { return tasks_.empty() && running_ == 0; });
  }

  void Run(std::function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= idle_) {
      ready_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this] { serve(); }).detach();
  }

 private:
  static constexpr std::chrono::seconds kKeptIdle{30};

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        task();
        task = nullptr;  // what the work owns goes before the thread waits again
        lock.lock();
        if (--running_ == 0 && tasks_.empty()) quiet_.notify_all();
      }
      ++idle_;
      const bool more = ready_.wait_for(lock, kKeptIdle, [&] { return !tasks_.empty(); });
      --idle_;
      if (!more) return;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable quiet_;  // no work queued or running
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;     // threads waiting for work
  std::size_t running_ = 0;  // work begun and not ended
};

}  // namespace detail

// Waits until the work Within gave up on has ended, at most until deadline; false if some
// still runs. For a test, whose process must not end (and destroy what the work still
// touches) while a read it stopped waiting for goes on.
inline bool WaitForWork(std::chrono::steady_clock::time_point deadline) {
  return detail::WorkThreads::Shared().WaitUntilQuiet(deadline);
}

// Runs work on a thread of its own and returns its result when it is done by deadline,
// nullopt when it is not. work must own or outlive everything it touches, as it may end
// after the caller has.
template <class Work>
auto Within(std::chrono::steady_clock::time_point deadline, Work work)
    -> std::optional<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result> result;
  };
  auto shared = std::make_shared<Shared>();
  auto owned = std::make_shared<Work>(std::move(work));
  detail::WorkThreads::Shared().Run([shared, owned] {
    Result r = (*owned)();
    std::lock_guard lock(shared->mu);
    shared->result.emplace(std::move(r));
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->done.wait_until(lock, deadline, [&] { return shared->result.has_value(); });
  if (!shared->result) return std::nullopt;
  return std::move(shared->result);
}

}  // namespace platform::sync
