#include "packages/server/move.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "packages/server/codes.hpp"
#include "packages/server/number.hpp"
#include "packages/server/phone.hpp"
#include "packages/server/render.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

http::Handler NewDevice(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    const auto number = Atoi(r.FormValue("participant"));
    // Drawn outside the lock; a code without its suffix would be guessed at once.
    const std::string suffix = generateUUID();
    Value view;
    {
      std::lock_guard lock(state.mu);
      Briefings::Lookup found;
      // Only a number of the session's own briefing gets a fresh code.
      if (OpenBriefing* open = OwnBriefing(state, r, found)) {
        // Without scripts the button sends the whole form: what was typed is kept.
        open->Keep(r, false);
        if (number && !suffix.empty() && state.phones.Seated(*number)) {
          std::string code = std::to_string(*number) + "-" + suffix;
          // The fresh code's QR link; the old code's dies with its code.
          const std::string replaced =
              open->Reissue(*number, code, NewCodeLink(state, code, *number));
          if (!replaced.empty()) {
            // A fresh code asked for before and not used yet stops working.
            std::erase(state.pendingLogins, replaced);
            state.pendingLogins.push_back(std::move(code));
          }
        }
        for (const auto& p : open->Participants()) {
          if (number && p.number == *number) view = ParticipantView(p);
        }
      }
    }
    if (!FromHtmx(r) || view.IsAbsent()) {
      // A whole load (or a number that is not open) goes back to the whole form.
      w.SetHeader("Location", "/new-briefing/");
      w.WriteHeader(303);
      return;
    }
    Render(w, r, {"briefing.html"}, "new", view);
  };
}

bool MoveToPhone(State& state, http::ResponseWriter& w, const http::Request& r, std::string_view l,
                 const std::string& token) {
  auto made = newParticipant(l);
  if (!made) return false;
  const std::int64_t id = made->ID;
  if (!state.phones.Move(r, token, id)) return false;
  {
    std::lock_guard lock(state.mu);
    if (OpenBriefing* open = state.briefings.OfNumber(id)) open->MovedPhone(id);
  }
  w.AddHeader("Set-Cookie", ParticipantCookie(token, r.secure));
  // The phone's own page shows where the quiz stands: the question it was at, or the end.
  if (FromHtmx(r)) {
    w.SetHeader("HX-Redirect", "/");
    w.WriteHeader(200);
    return true;
  }
  w.SetHeader("Location", "/");
  w.WriteHeader(303);
  return true;
}

}  // namespace server
