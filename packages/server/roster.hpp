// The roster of the open briefing: the instructor's page keeps its fields as they are typed,
// follows the phones every second, and withdraws a participant whose code should stop.
#pragma once

#include "packages/server/state.hpp"
#include "platform/http/http.hpp"

namespace server {

// "/keep-fields/": keeps the fields of the instructor's form as they are typed.
platform::http::Handler KeepFields(State& state);
// "/briefing-roster/": the roster alone, for the page to follow the phones.
platform::http::Handler DisplayRoster(State& state);
// "/withdraw-participant/": withdraws the number in the field "participant".
platform::http::Handler WithdrawParticipant(State& state);

}  // namespace server
