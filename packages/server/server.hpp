// The page handlers and the state they share. Every handler but the landing page's is
// made by a factory that takes the shared state it needs and returns the handler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/data/catalogues.hpp"
#include "packages/data/db.hpp"
#include "packages/server/briefing.hpp"
#include "packages/server/briefings.hpp"
#include "packages/server/instructor.hpp"
#include "packages/server/logline.hpp"
#include "packages/server/number.hpp"
#include "packages/server/phone.hpp"
#include "packages/server/render.hpp"
#include "packages/server/room.hpp"
#include "packages/server/state.hpp"
#include "packages/server/throttle.hpp"
#include "packages/server/values.hpp"
#include "packages/types/types.hpp"
#include "platform/error/error.hpp"
#include "platform/http/http.hpp"
#include "platform/http/router.hpp"
#include "platform/sync/rendezvous.hpp"

namespace server {

// "/": top level of index.html parsed together with login.html; a phone that holds a
// participant sees that participant's current step instead.
platform::http::Handler LandingPage(State& state);
// "/static/": the files below static/.
platform::http::Handler StaticFiles();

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
// Issues the next number's code for the open briefing, its participant to take topic
// (which fixes the briefing's topic when no code did yet); returns the number. Call with
// the shared-state lock held.
std::int64_t IssueCode(State& state, OpenBriefing& open,
                       std::shared_ptr<const data::Catalogue> topic, const std::string& suffix);
// Four lowercase hex digits from the random source; "" when it fails (logged).
std::string generateUUID();

// The sign-in area saying that too many tries came from this client.
void RenderTooManyTries(platform::http::ResponseWriter& w, const platform::http::Request& r);
// "/external-login/": consumes a pending code and hands the new participant over.
platform::http::Handler DisplayParticipantForm(State& state, Queue& queue);
// Uses the code l, already taken off the pending list, for the phone of r: the participant
// is made, bound to the phone's token, handed to the registration loop and marked signed
// in, and the cookie set. Returns the participant's number, or 0 with the 500 answer
// written.
std::int64_t UseCode(State& state, Queue& queue, platform::http::ResponseWriter& w,
                     const platform::http::Request& r, const std::string& l,
                     const std::string& token);
// "/room-join/": opens the link of the session's briefing with the field "limit" (1 to 200
// places), or closes it when the field "close" is sent; shows briefing.html "room".
platform::http::Handler OpenRoomLink(State& state);
// "/room-view/": the link of the session's briefing as a full-screen page for a projector.
platform::http::Handler ProjectRoomLink(State& state);
// "/join/<token>": the next number's code issued and used for this phone, then its quiz;
// a link closed, full, of a stored briefing or unknown shows room.html "closed".
platform::http::Handler JoinRoom(State& state, Queue& queue);
// Removes the first entry equal to l, keeping the order; false when there is none.
// Call with the shared-state lock held.
bool loginIsCorrect(std::string_view l, std::vector<std::string>& logins);
// The participant whose ID is the number before the code's first "-".
[[nodiscard]] platform::Result<types::Participant> newParticipant(std::string_view l);

// The registration loop's work for one participant: a fresh copy of its briefing's
// catalogue of n questions, then the routes "/display-question-N-0/" … "-n/".
void RegisterQuiz(platform::http::Router& router, State& state,
                  const std::shared_ptr<types::Participant>& p);
// Serves route k of participant p (number id) only to the phone that holds p; any other
// request gets what an unregistered path gets, the landing page, and changes nothing.
// Remembers the step each successful answer shows, for the landing page.
platform::http::Handler ParticipantOnly(State& state, std::shared_ptr<types::Participant> p,
                                        std::int64_t id, std::size_t k,
                                        platform::http::Handler next);
// Route k of participant p: takes the name (k = 0) or the answer to question k-1. topic
// is the catalogue p's questions were copied from; its title heads the page.
platform::http::Handler DisplayQuestion(
    State& state, std::size_t k, std::shared_ptr<types::Participant> p,
    std::shared_ptr<const data::Catalogue> topic = data::BuiltInCatalogue());
// What results.html shows of p's round (Wrong, Many, Waiting; see the template): the
// numbers from 1 of the questions not right yet, and whether a passed round waits for its
// briefing to be stored. Call with the shared-state lock held.
platform::tmpl::Value ResultsView(const types::Participant& p);
// "/phone-stored/": asked every few seconds by a phone that passed; once its participant
// is stored, the notice that says so (to replace the waiting one), else 204 and nothing.
platform::http::Handler PhoneStored(State& state);
// The last route, n: takes the last answer and shows the result.
platform::http::Handler DisplayTestResults(
    State& state, std::shared_ptr<types::Participant> p,
    std::shared_ptr<const data::Catalogue> topic = data::BuiltInCatalogue());
// Puts question k in the phone's language into d: the texts of d.Q (the participant's
// copy; its IDs and choice stay) and d.Topic where topic has that language, d.Lang the
// language they are in; and d.Picked, whether d.Q's choice is one the phone sent.
void TranslateQuestion(const data::Catalogue& topic, const platform::http::Request& r,
                       std::size_t k, questionData& d);
// Stores the field "answer" as Chosen of question idx. Call with the shared-state lock
// held; on failure nothing changes.
[[nodiscard]] platform::Result<void> readAnswer(const platform::http::Request& r,
                                                types::Participant& p, std::size_t idx);

// "/submit-form/": reads the briefing and the open participants the form carries, logs,
// stores, shows the table; a failed store gives its participants back to the open briefing.
// A form beyond the caps of fields or bytes answers 413 with kFormTooLarge.
platform::http::Handler SubmitForm(State& state, std::shared_ptr<const data::DB> db);

// The plain answer to a briefing form beyond the caps.
inline constexpr std::string_view kFormTooLarge =
    "413: Das Formular ist zu groß (mehr als 10.000 Felder oder 10 MiB) und wurde nicht "
    "gespeichert.";
// "/internal-login/": the instructor's sign-in, then the table.
platform::http::Handler DisplayTable(std::shared_ptr<const data::DB> db, InstructorAccess& access);
// "/search/": the rows whose names contain the field "search".
platform::http::Handler DisplaySearchResults(std::shared_ptr<const data::DB> db);

}  // namespace server
