// "/" and "/static/": the start page, or the current step of the phone's participant, and
// the files below static/.
#pragma once

#include "packages/server/state.hpp"
#include "platform/http/http.hpp"

namespace server {

// "/": top level of index.html parsed together with login.html; a phone that holds a
// participant sees that participant's current step instead. Honours
// ResponseWriter::AtOnce: the page without a participant is answered from memory while it
// is kept.
platform::http::Handler LandingPage(State& state);
// "/static/": the files below static/; honours ResponseWriter::AtOnce.
platform::http::Handler StaticFiles();

}  // namespace server
