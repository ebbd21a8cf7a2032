#include "packages/server/pause_sign_in.hpp"

#include <mutex>

#include "packages/server/briefing_page.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

http::Handler PauseSignIn(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    if (r.method != "POST") {
      w.SetHeader("Allow", "POST");
      http::Error(w, "Nur mit der Schaltfläche auf der Seite der Unterweisung.", 405);
      return;
    }
    const bool resume = !r.FormValue("resume").empty();
    Value view;
    {
      std::lock_guard lock(state.mu);
      Briefings::Lookup found;
      // Only the session's own briefing: a page of another pauses nothing.
      if (OpenBriefing* open = OwnBriefing(state, r, found)) {
        // Without scripts the button sends the whole form: what was typed is kept.
        open->Keep(r, false);
        open->wrongCodes.paused = !resume;
        view = CodeBudgetView(open->wrongCodes, CodeBudget::Clock::now());
      }
    }
    ShowBriefingPiece(w, r, !view.IsAbsent(), "code-budget", view, "code-budget");
  };
}

}  // namespace server
