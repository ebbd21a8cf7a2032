// Work that may block on something outside the process (a database that stopped
// answering) run on a thread of its own, waited for only until a deadline. Past the
// deadline the caller goes on without the result; the work still runs to its end, and
// whatever it must leave behind (an outcome in shared state) it leaves itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform::sync {

// Runs work on a new thread and returns its result when it is done by deadline, nullopt
// when it is not. work must own or outlive everything it touches, as it may end after
// the caller has.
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
  std::thread([shared, work = std::move(work)]() mutable {
    Result r = work();
    std::lock_guard lock(shared->mu);
    shared->result.emplace(std::move(r));
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  shared->done.wait_until(lock, deadline, [&] { return shared->result.has_value(); });
  if (!shared->result) return std::nullopt;
  return std::move(shared->result);
}

}  // namespace platform::sync
