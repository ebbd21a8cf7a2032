/*
 * Keeps each store's outcome by ticket: Begin enters it as storing, Stored or NotStored decides
 * it, Find reads it for the asking page.
 */
#include "packages/server/stores.hpp"

#include <utility>

namespace server {

std::uint64_t StoreOutcomes::Begin(std::string session, std::vector<std::int64_t> numbers) {
  // Old outcomes are dropped only here, so one may outlast its day until another store begins.
  forgetOld(Clock::now());
  const std::uint64_t ticket = next_++;
  outcomes_[ticket] = {Kind::kStoring, std::move(session), std::move(numbers), "", {}};
  return ticket;
}

void StoreOutcomes::Stored(std::uint64_t ticket) {
  const auto at = outcomes_.find(ticket);
  // A store settled after its submission answered may find its ticket already forgotten.
  if (at == outcomes_.end()) return;
  at->second.kind = Kind::kStored;
  at->second.decided = Clock::now();
}

void StoreOutcomes::NotStored(std::uint64_t ticket, std::string reason) {
  const auto at = outcomes_.find(ticket);
  if (at == outcomes_.end()) return;
  at->second.kind = Kind::kNotStored;
  at->second.reason = std::move(reason);
  at->second.decided = Clock::now();
}

void StoreOutcomes::Forget(std::uint64_t ticket) { outcomes_.erase(ticket); }

// The pointer leads into the map, so use it before releasing the lock.
const StoreOutcomes::Outcome* StoreOutcomes::Find(std::uint64_t ticket,
                                                  std::string_view session) const {
  const auto at = outcomes_.find(ticket);
  if (at == outcomes_.end() || at->second.session != session) return nullptr;
  return &at->second;
}

void StoreOutcomes::forgetOld(Clock::time_point now) {
  std::erase_if(outcomes_, [now](const auto& entry) {
    const Outcome& o = entry.second;
    // While storing, decided is still the clock's epoch and could look over 24 hours old, hence
    // the kind test.
    return o.kind != Kind::kStoring && now - o.decided > std::chrono::hours(24);
  });
}

}  // namespace server
