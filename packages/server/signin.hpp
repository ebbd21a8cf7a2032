// "/external-login/": a phone signs in with a login code and becomes a participant.
#pragma once

#include "packages/server/state.hpp"
#include "platform/http/http.hpp"

namespace server {

// "/external-login/": consumes a pending code and hands the new participant over.
platform::http::Handler DisplayParticipantForm(State& state, Queue& queue);

}  // namespace server
