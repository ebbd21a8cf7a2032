#include "packages/server/roster.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "packages/server/number.hpp"
#include "packages/server/render.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

http::Handler KeepFields(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    {
      std::lock_guard lock(state.mu);
      Briefings::Lookup found;
      // A page of another briefing keeps nothing: it would write into one it does not show.
      if (OpenBriefing* open = OwnBriefing(state, r, found)) open->Keep(r, true);
    }
    w.WriteHeader(204);
  };
}

http::Handler DisplayRoster(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    Value::Record view;
    Value stale;
    {
      std::lock_guard lock(state.mu);
      Briefings::Lookup found;
      if (OpenBriefing* open = OwnBriefing(state, r, found)) {
        const Value briefing = BriefingView(*open, state.participantCounter);
        for (const auto& e : briefing.AsRecord()) view.emplace_back(std::string(e.name), e.value);
        view.emplace_back("TopicTitle", Value(OpenTopicTitle(state, *open)));
        view.emplace_back("TopicFixed", Value(open->TopicFixed()));
        view.emplace_back("Room", RoomView(state.rooms.OfBriefing(open->id), ""));
      } else {
        stale = StaleBriefingView(found);
      }
    }
    // Followed every second: never kept by a cache.
    w.SetHeader("Cache-Control", "no-store");
    if (!stale.IsAbsent()) {
      Render(w, r, {"briefing.html"}, "roster-stale", stale);
      return;
    }
    Render(w, r, {"briefing.html"}, "roster", Value(std::move(view)));
  };
}

http::Handler WithdrawParticipant(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    const auto number = Atoi(r.FormValue("participant"));
    Value view;
    {
      std::lock_guard lock(state.mu);
      Briefings::Lookup found;
      // Only a number of the session's own briefing can be withdrawn.
      if (OpenBriefing* open = OwnBriefing(state, r, found)) {
        // Without scripts the button sends the whole form: what was typed is kept.
        open->Keep(r, false);
        if (number) {
          const std::string code = open->Withdraw(*number);
          // The code stops working at once.
          if (!code.empty()) {
            std::erase(state.pendingLogins, code);
            state.forgetting.Schedule({*number});
          }
          for (const auto& p : open->Participants()) {
            if (p.number == *number) view = ParticipantView(p);
          }
        }
      }
    }
    if (!FromHtmx(r) || view.IsAbsent()) {
      // A whole load (or a number that is no longer open) goes back to the whole form.
      w.SetHeader("Location", "/new-briefing/");
      w.WriteHeader(303);
      return;
    }
    Render(w, r, {"briefing.html"}, "new", view);
  };
}

}  // namespace server
