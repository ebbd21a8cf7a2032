// Forgetting participants: a participant whose briefing was stored, or who was withdrawn,
// is forgotten a day later. Its quiz routes are removed (they then answer as unknown paths
// do), its phone's seat is freed, and what else held it (a pending code, its catalogue,
// the number's briefing) lets go, so memory does not grow for as long as the process runs.
// A participant of a briefing never stored stays until the process ends.
#pragma once

#include <cstdint>
#include <vector>

#include "packages/server/state.hpp"
#include "platform/http/router.hpp"

namespace server {

// Forgets the participants: their quiz routes, their phones' seats, their pending codes, the
// codes' QR links and catalogues, their numbers' briefings, and closed briefings older than
// the delay. Takes
// the shared-state lock itself; what it lets go is destroyed after the locks are released.
void Forget(platform::http::Router& router, State& state, const std::vector<std::int64_t>& numbers);

}  // namespace server
