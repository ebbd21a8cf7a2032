// Moving a participant to another phone ("Neues Gerät"): the instructor gives a signed-in
// number a fresh code (the same number, a new suffix); the phone that signs in with it
// takes the participant over with its names and progress, and the phone it left is told
// so from its next page on.
#pragma once

#include <string>
#include <string_view>

#include "packages/server/state.hpp"
#include "platform/http/http.hpp"

namespace server {

// "/new-device/": a fresh code for the number in the field "participant" of the session's
// own briefing; the code it replaces stops working. Answers with the participant's line
// ("new" of briefing.html), the fresh code open in it.
platform::http::Handler NewDevice(State& state);

// When l, already taken off the pending list, is a fresh code for a participant whose quiz
// exists, moves the participant to the phone of r under token and sends the phone to its
// quiz; false for any other code, changing nothing.
bool MoveToPhone(State& state, platform::http::ResponseWriter& w, const platform::http::Request& r,
                 std::string_view l, const std::string& token);

}  // namespace server
