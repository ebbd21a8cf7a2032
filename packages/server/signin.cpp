#include "packages/server/signin.hpp"

#include <cstdint>
#include <mutex>
#include <string>

#include "packages/server/codes.hpp"
#include "packages/server/instructor.hpp"
#include "packages/server/language.hpp"
#include "packages/server/move.hpp"
#include "packages/server/render.hpp"
#include "packages/types/fields.hpp"
#include "platform/http/files.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

http::Handler DisplayParticipantForm(State& state, Queue& queue) {
  return [&state, &queue](http::ResponseWriter& w, const http::Request& r) {
    const std::string l = r.FormValue("login");
    // Every try with a code takes one of the client's tokens, a right one gives it back;
    // with none left the code is not even looked at. No code is no guess.
    if (!l.empty() && !state.codeTries.Take(r.client)) {
      RenderTooManyTries(w, r);
      return;
    }
    // Drawn before the code is spent: a phone that cannot be given its token keeps the
    // code for another try.
    auto token = NewPhoneToken();
    if (!token) {
      state.codeTries.Refund(r.client);
      const auto message =
          platform::Wrap("GetParticipantData: NewPhoneToken(): %v", token.error()).message;
      platform::log::Print(message);
      http::Error(w, message, 500);
      return;
    }
    bool accepted = false;
    auto gate = CodeBudget::Gate::kOpen;
    {
      std::lock_guard lock(state.mu);
      const auto now = CodeBudget::Clock::now();
      OpenBriefing* briefing = BriefingOfCode(state, l);
      if (briefing) gate = briefing->wrongCodes.Check(now);
      if (gate == CodeBudget::Gate::kOpen) {
        accepted = loginIsCorrect(l, state.pendingLogins);
        if (!accepted && briefing) briefing->wrongCodes.Wrong(now);
      }
    }
    if (gate != CodeBudget::Gate::kOpen) {
      // Not looked at, so no guess: the code stays pending for when its briefing takes
      // typed codes again.
      state.codeTries.Refund(r.client);
      RenderCodesHeld(w, r, gate);
      return;
    }
    if (!accepted) {
      // Fetched to sign in with another code, the area is no refusal.
      RenderSignIn(w, r, r.method == "GET" ? Refusal::kNone : Refusal::kParticipant);
      return;
    }
    state.codeTries.Refund(r.client);
    // A fresh code for a participant whose quiz exists moves it to this phone.
    if (MoveToPhone(state, w, r, l, *token)) return;
    const std::int64_t id = UseCode(state, queue, w, r, l, *token);
    if (id == 0) return;
    RenderView(w, r, PhoneFiles(r, {"participant.html"}), "content", Value(id));
  };
}
}  // namespace server
