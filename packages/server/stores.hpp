// Stores still going on when their submission had to answer: a database that does not
// answer (stopped, overloaded) must not hold the instructor's page, so the submission
// answers "wird noch gespeichert" with a ticket, and the page asks by the ticket until it
// learns what became of its participants. Guarded by the shared-state lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/server/within_wait.hpp"

namespace server {

class StoreOutcomes {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { kStoring, kStored, kNotStored };
  struct Outcome {
    Kind kind = Kind::kStoring;
    std::string session;  // only pages of this instructor session are told
    std::vector<std::int64_t> numbers;
    // For kNotStored: why, shown after "Die Unterweisung wurde nicht gespeichert: ".
    std::string reason;
    Clock::time_point decided;
  };

  // Every method but the settling's is called with the shared-state lock held.

  // A store of numbers for session begins; its ticket.
  std::uint64_t Begin(std::string session, std::vector<std::int64_t> numbers);
  void Stored(std::uint64_t ticket);
  void NotStored(std::uint64_t ticket, std::string reason);
  // The submission told its page the outcome itself: nobody will ask by the ticket.
  void Forget(std::uint64_t ticket);
  // The outcome of ticket for a page of session; nullptr for a ticket of another session
  // or one no longer kept (an outcome is kept for a day after it was decided).
  const Outcome* Find(std::uint64_t ticket, std::string_view session) const;

  // How long a submission waits for its store before it answers that it is still being
  // stored, and the instructor's reads for the database. Set at start-up before serving,
  // read without the lock.
  std::chrono::milliseconds wait = kDatabaseWait;

  // One pass over the stores waiting to be settled runs at a time, so a database that
  // does not answer holds one thread, not one per request. Locked on their own.
  std::mutex settlingMu;
  std::condition_variable settled;
  bool settling = false;

 private:
  void forgetOld(Clock::time_point now);

  std::map<std::uint64_t, Outcome> outcomes_;
  std::uint64_t next_ = 1;
};

}  // namespace server
