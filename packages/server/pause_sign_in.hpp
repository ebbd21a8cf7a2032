// "/pause-sign-in/": the instructor pauses the typed codes of the session's briefing, or
// resumes them, beside the wrong codes' budget (budget.hpp).
#pragma once

#include "packages/server/state.hpp"
#include "platform/http/http.hpp"

namespace server {

// "/pause-sign-in/": pauses typed codes of the session's briefing, or resumes them when the
// field "resume" is sent; shows briefing.html "code-budget".
platform::http::Handler PauseSignIn(State& state);

}  // namespace server
