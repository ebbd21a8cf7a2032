#include "packages/server/room_routes.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "packages/server/briefing_page.hpp"
#include "packages/server/codes.hpp"
#include "packages/server/instructor.hpp"
#include "packages/server/language.hpp"
#include "packages/server/move.hpp"
#include "packages/server/number.hpp"
#include "packages/server/render.hpp"
#include "platform/log/log.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// The limit field as a number of places, 0 when it is none from 1 to the most.
int placesOf(std::string_view text) {
  auto n = Atoi(text);
  if (!n || *n < 1 || *n > kMaxRoomPlaces) return 0;
  return static_cast<int>(*n);
}

}  // namespace

http::Handler OpenRoomLink(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    auto token = NewLinkToken();
    if (!token) {
      platform::log::Print("OpenRoomLink: " + token.error().message);
      http::Error(w, "Der Raum-Link konnte nicht erzeugt werden. Bitte noch einmal versuchen.",
                  500);
      return;
    }
    const bool closing = !r.FormValue("close").empty();
    const int places = placesOf(r.FormValue("limit"));
    Value view;
    bool own = false;
    {
      std::lock_guard lock(state.mu);
      Briefings::Lookup found;
      if (OpenBriefing* open = OwnBriefing(state, r, found)) {
        own = true;
        std::string error;
        if (closing) {
          state.rooms.Close(open->id);
        } else if (places == 0) {
          error = "Bitte geben Sie eine Zahl von 1 bis 200 Plätzen an.";
        } else if (!open->TopicFixed() && r.FormValue("catalogue") == kNoTopicChosen) {
          // The phones would take no topic at all.
          error =
              "Bitte wählen Sie zuerst unter „Fragen zum Thema“ ein Thema; dann öffnet "
              "sich der Raum-Link mit diesem Thema.";
        } else {
          RoomLink& link = state.rooms.Open(open->id, places, std::move(*token));
          // The topic the form shows now is the one the phones take, unless a code fixed it.
          if (!open->TopicFixed()) link.catalogue = r.FormValue("catalogue");
        }
        view = RoomView(state.rooms.OfBriefing(open->id), std::move(error));
      }
    }
    ShowBriefingPiece(w, r, own, "room", view, "room");
  };
}

http::Handler ProjectRoomLink(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    Value view;
    {
      std::lock_guard lock(state.mu);
      const OpenBriefing* open = state.briefings.OfSession(SessionOf(r));
      view = RoomView(open ? state.rooms.OfBriefing(open->id) : nullptr, "");
    }
    RenderView(w, r, InstructorFiles({"room.html"}), "projector", view, Viewer::Instructor);
  };
}

http::Handler JoinRoom(State& state, Queue& queue) {
  return [&state, &queue](http::ResponseWriter& w, const http::Request& r) {
    const std::string token = JoinToken(r.path);
    const auto closed = [&] { RenderView(w, r, PhoneFiles(r, {"room.html"}), "closed"); };
    const std::string phone = r.Cookie(kParticipantCookie);
    const bool holder = !phone.empty() && state.phones.Holder(r);
    bool known = false;
    bool mine = false;
    {
      std::lock_guard lock(state.mu);
      if (const RoomLink* link = state.rooms.OfToken(token)) {
        known = true;
        mine = holder && link->phones.contains(phone);
      } else if (const CodeLinks::Link* link = state.codeLinks.OfToken(token)) {
        mine = holder && link->phone == phone;
        known = mine || std::find(state.pendingLogins.begin(), state.pendingLogins.end(),
                                  link->code) != state.pendingLogins.end();
      }
    }
    // The same phone again: back to its own quiz, never a second number.
    if (mine) {
      w.SetHeader("Location", "/");
      w.WriteHeader(303);
      return;
    }
    // An unknown token, or a code's that was used, is a wrong try as a wrong code is. A
    // known one cannot be guessed and spends none of the client's tries, so phones that
    // scan keep signing in while typed codes from their network wait.
    if (!known) {
      if (!state.codeTries.Take(r.client)) {
        RenderTooManyTries(w, r);
        return;
      }
      closed();
      return;
    }
    auto phoneToken = NewPhoneToken();
    if (!phoneToken) {
      const auto message =
          platform::Wrap("JoinRoom: NewPhoneToken(): %v", phoneToken.error()).message;
      platform::log::Print(message);
      http::Error(w, message, 500);
      return;
    }
    const std::string suffix = generateUUID();
    std::string code;
    {
      std::lock_guard lock(state.mu);
      if (RoomLink* link = state.rooms.OfToken(token)) {
        OpenBriefing* open = state.briefings.Find(link->briefing);
        if (open && link->open && link->joined < link->limit) {
          // The form's choice as the page shows it now, else as it was when the link opened.
          std::shared_ptr<const data::Catalogue> topic;
          if (open->TopicFixed()) {
            topic = state.catalogues.Find(open->catalogue);
          } else if (open->shownTopic) {
            topic = state.catalogues.Find(*open->shownTopic);
          }
          if (!topic && !open->TopicFixed()) topic = state.catalogues.Find(link->catalogue);
          if (!topic) topic = data::BuiltInCatalogue();
          const std::int64_t number = IssueCode(state, *open, std::move(topic), suffix);
          code = std::to_string(number) + "-" + suffix;
          ++link->joined;
          link->phones.insert(*phoneToken);
          // Used at once, as the phone's sign-in would use it.
          if (!loginIsCorrect(code, state.pendingLogins)) code.clear();
        }
      } else if (CodeLinks::Link* link = state.codeLinks.OfToken(token)) {
        // Signed in as the typed code would, unless it was used meanwhile.
        if (loginIsCorrect(link->code, state.pendingLogins)) {
          code = link->code;
          link->phone = *phoneToken;
        }
      }
    }
    if (code.empty()) {
      closed();
      return;
    }
    // A fresh code for a participant whose quiz exists moves it to this phone.
    if (MoveToPhone(state, w, r, code, *phoneToken)) return;
    if (UseCode(state, queue, w, r, code, *phoneToken) == 0) return;
    // The phone's own page from here on: a reload or Back lands on its quiz.
    w.SetHeader("Location", "/");
    w.WriteHeader(303);
  };
}

}  // namespace server
