// "/room-join/", "/room-view/" and "/join/<token>": one link for the whole room.
#pragma once

#include "packages/server/state.hpp"
#include "platform/http/http.hpp"

namespace server {

// "/room-join/": opens the link of the session's briefing with the field "limit" (1 to 200
// places), or closes it when the field "close" is sent; shows briefing.html "room".
platform::http::Handler OpenRoomLink(State& state);
// "/room-view/": the link of the session's briefing as a full-screen page for a projector.
platform::http::Handler ProjectRoomLink(State& state);
// "/join/<token>": the next number's code issued and used for this phone, then its quiz;
// a link closed, full, of a stored briefing or unknown shows room.html "closed".
platform::http::Handler JoinRoom(State& state, Queue& queue);

}  // namespace server
