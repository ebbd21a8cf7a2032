#include "packages/server/form.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "packages/server/briefing_page.hpp"
#include "packages/server/codes.hpp"
#include "packages/server/instructor.hpp"
#include "packages/server/render.hpp"
#include "packages/server/room.hpp"
#include "packages/types/fields.hpp"
#include "platform/http/files.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// "20.12.2026, 09:30 Uhr", or "09:30 Uhr" for today.
std::string sinceText(std::chrono::system_clock::time_point at) {
  const auto day = [](std::chrono::system_clock::time_point t) {
    const std::time_t c = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&c, &local);
    std::array<char, 16> text{};
    std::strftime(text.data(), text.size(), "%d.%m.%Y", &local);
    return std::string(text.data());
  };
  const std::string date = day(at);
  const std::string clock = ClockText(at) + " Uhr";
  return date == day(std::chrono::system_clock::now()) ? clock : date + ", " + clock;
}

}  // namespace

http::Handler DisplayForm(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    RenderView(w, r, {"briefing.html"}, "content", BriefingFormView(state, r), Viewer::Instructor);
  };
}
http::Handler AddParticipant(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    // Drawn before the lock, which then covers only the counter, the list and the
    // open briefing.
    const std::string suffix = generateUUID();
    const std::string choice = r.FormValue("catalogue");
    Value piece;
    Value stale;
    std::int64_t number = 0;
    bool unchosen = false;
    {
      std::lock_guard lock(state.mu);
      Briefings::Lookup found;
      OpenBriefing* open = OwnBriefing(state, r, found);
      if (open == nullptr) {
        // A page of a briefing that is not the session's issues no code into another.
        stale = StaleBriefingView(found);
      } else {
        // The first code of the open briefing fixes its catalogue; later choices are ignored.
        const bool fixed = open->TopicFixed();
        // A form on which no topic is chosen yet issues nothing (a request without the
        // field still takes the built-in catalogue).
        unchosen = !fixed && choice == kNoTopicChosen;
        std::shared_ptr<const data::Catalogue> topic =
            unchosen ? nullptr : state.catalogues.Find(fixed ? open->catalogue : choice);
        if (unchosen) open->Keep(r, false);
        if (topic) {
          // The button sends the form along, so what was typed is kept even without scripts.
          open->Keep(r, false);
          number = IssueCode(state, *open, std::move(topic), suffix);
          piece = ParticipantView(open->Participants().back());
        }
      }
    }
    if (!stale.IsAbsent()) {
      ShowStaleBriefing(w, r, state, stale);
      return;
    }
    if (unchosen) {
      // Said beside the choice, which the script then focuses; a whole load gets the form
      // again with the notice above it.
      if (FromHtmx(r)) {
        w.SetHeader("HX-Retarget", "#catalogue-note");
        w.SetHeader("HX-Reswap", "innerHTML");
        Render(w, r, {"briefing.html"}, "topic-needed");
        return;
      }
      Page page;
      page.Add({"briefing.html"}, "topic-refused");
      page.Add({"briefing.html"}, "content", BriefingFormView(state, r));
      SendView(page, w, r, Viewer::Instructor);
      return;
    }
    if (number == 0) {
      http::Error(w, "Das gewählte Thema gibt es nicht (mehr). Bitte laden Sie die Seite neu.",
                  400);
      return;
    }
    if (!FromHtmx(r)) {
      // A whole load goes to the whole form, so a reload does not issue another code.
      w.SetHeader("Location", "/new-briefing/#participant-" + std::to_string(number));
      w.WriteHeader(303);
      return;
    }
    Render(w, r, {"briefing.html"}, "new", piece);
  };
}
http::Handler TakeUpBriefing(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    std::string refusal;
    {
      std::lock_guard lock(state.mu);
      using T = Briefings::TakeUpResult;
      switch (state.briefings.TakeUp(BriefingIdOf(r), SessionOf(r))) {
        case T::kTaken:
          break;
        case T::kGone:
          refusal =
              "Diese Unterweisung ist nicht mehr offen: Sie wurde inzwischen gespeichert, oder "
              "Quendral wurde neu gestartet.";
          break;
        case T::kNotStranded:
          refusal =
              "Diese Unterweisung wird gerade auf einer anderen Seite weitergeführt und kann "
              "nicht übernommen werden.";
          break;
        case T::kOwnInUse:
          refusal =
              "Sie haben selbst eine offene Unterweisung mit Teilnehmern (unten). Speichern Sie "
              "sie zuerst, oder entfernen Sie ihre Teilnehmer; dann können Sie eine andere "
              "übernehmen.";
          break;
      }
    }
    Page page;
    if (!refusal.empty()) page.Add({"briefing.html"}, "take-up-refused", Value(refusal));
    page.Add({"briefing.html"}, "content", BriefingFormView(state, r));
    SendView(page, w, r, Viewer::Instructor);
  };
}
http::Handler DisplayOpenBriefings(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    Value::List list;
    {
      std::lock_guard lock(state.mu);
      for (const OpenBriefing* b : state.briefings.Stranded(SessionOf(r))) {
        const auto& d = b->Draft();
        std::int64_t total = 0, passed = 0;
        for (const auto& p : b->Participants()) {
          if (p.withdrawn) continue;
          ++total;
          if (p.passed) ++passed;
        }
        std::string instructor = d.FirstName;
        if (!d.LastName.empty()) instructor += (instructor.empty() ? "" : " ") + d.LastName;
        const bool ended = !state.briefings.sessionLive(b->owner);
        list.push_back(Value(Value::Record{
            {"Briefing", Value(b->id)},
            {"Instructor", Value(instructor)},
            {"Location", Value(d.Location)},
            {"Participants", Value(total == 1 ? std::string("1 Teilnehmer")
                                              : std::to_string(total) + " Teilnehmer")},
            {"Passed", Value(std::to_string(passed) + " bestanden")},
            {"Since", Value(sinceText(b->opened))},
            {"Why", Value(ended ? std::string("Anmeldung beendet")
                                : "Seite seit " + ClockText(b->seen) + " Uhr geschlossen")},
        }));
      }
    }
    w.SetHeader("Cache-Control", "no-store");
    RenderView(w, r, {"briefing.html"}, "open-briefings", Value(std::move(list)),
               Viewer::Instructor);
  };
}
}  // namespace server
