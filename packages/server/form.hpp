// "/new-briefing/" and the codes of the open briefing: the form, adding a participant, taking
// up a briefing whose session ended, and the list of those for the record page.
#pragma once

#include "packages/server/state.hpp"
#include "platform/http/http.hpp"

namespace server {

// "/new-briefing/": "content" of briefing.html with the open briefing (BriefingView) and
// the catalogues to choose from (Topics: Name, Title, Selected; the built-in one first;
// TopicFixed once the briefing's first code fixed it).
platform::http::Handler DisplayForm(State& state);
// "/add-participant/": keeps the form's fields it carries, issues the next login code and
// shows its "new" piece. The first code of the open briefing fixes its catalogue from the
// field "catalogue" (a topic's name; empty or absent: the built-in one); a first choice
// that names no topic issues nothing (400).
platform::http::Handler AddParticipant(State& state);
// "/take-up-briefing/": the session takes up the briefing the field "briefing" names,
// whose session ended, and is shown its form; a briefing that cannot be taken up is said
// why above the session's own form.
platform::http::Handler TakeUpBriefing(State& state);
// "/open-briefings/": "open-briefings" of briefing.html, the briefings of other sessions
// that can be taken up (Briefings::Stranded), for the record page.
platform::http::Handler DisplayOpenBriefings(State& state);

}  // namespace server
