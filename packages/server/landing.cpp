// The landing page, which shows a phone that holds a participant its current step, and the
// files below static/.
#include "packages/server/landing.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "packages/server/language.hpp"
#include "packages/server/question_views.hpp"
#include "packages/server/render.hpp"
#include "platform/http/files.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// The templates of every participant view, phone.html after the views (its "content",
// which shows the step it is given, wins), then the shell.
const std::vector<std::string>& stepFiles() {
  static const std::vector<std::string> files = {"index.html",    "participant.html",
                                                 "question.html", "results.html",
                                                 "phone.html",    "layout.html"};
  return files;
}

// What phone.html shows for the seat's step: Step names it, ID is the participant's
// number and Question the question page's data where the step has one.
Value stepValue(State& state, const ParticipantPhones::Seat& seat, const http::Request& request) {
  const auto& step = seat.step;
  const char* kind = seat.stored ? "stored" : "names";
  questionData d;
  Value results;
  d.ID = seat.id;
  bool withQuestion = false;
  {
    std::lock_guard lock(state.mu);
    const auto& questions = seat.participant->Questions;
    d.N = static_cast<std::int64_t>(questions.size());
    results = ResultsView(*seat.participant);
    switch (seat.stored ? QuizStep::Kind::Names : step.kind) {
      case QuizStep::Kind::Names:
        break;
      case QuizStep::Kind::Question:
        if (step.question < questions.size()) {
          kind = "question";
          d.Q = questions[step.question];
          d.I = static_cast<std::int64_t>(step.question);
          withQuestion = true;
        }
        break;
      case QuizStep::Kind::Retry:
        if (!questions.empty()) {
          kind = "retry";
          d.Q = questions.front();
          withQuestion = true;
        }
        break;
      case QuizStep::Kind::Passed:
        kind = "passed";
        break;
    }
  }
  d.J = d.I + 1;
  TranslateQuestion(seat.topic ? *seat.topic : *data::BuiltInCatalogue(), request,
                    static_cast<std::size_t>(d.I), d);
  Value::Record r;
  r.emplace_back("Step", Value(kind));
  r.emplace_back("ID", Value(seat.id));
  r.emplace_back("Question", withQuestion ? ToValue(d) : Value());
  r.emplace_back("Results", std::move(results));
  return Value(std::move(r));
}

}  // namespace

http::Handler LandingPage(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    // On the event loop only the page without a participant, the same bytes for every phone
    // of a language, is answered, and only while its rendering is kept.
    if (w.AtOnce()) {
      if (!r.Cookie(kParticipantCookie).empty() ||
          !RenderKept(w, PhoneFiles(r, {"index.html", "login.html", "layout.html"}), "")) {
        w.Decline();
      }
      return;
    }
    if (auto seat = state.phones.Holder(r)) {
      bool withdrawn = false;
      {
        std::lock_guard lock(state.mu);
        withdrawn = state.briefings.Withdrawn(seat->id);
      }
      if (withdrawn) {
        Render(w, r, PhoneFiles(r, {"index.html", "removed.html", "layout.html"}), "");
        return;
      }
      Render(w, r, PhoneFiles(r, stepFiles()), "", stepValue(state, *seat, r));
      return;
    }
    // The participant went on on another phone ("Neues Gerät"): this one is told so.
    if (state.phones.Moved(r)) {
      Render(w, r, PhoneFiles(r, {"index.html", "moved.html", "layout.html"}), "");
      return;
    }
    // A phone whose cookie names a participant this process does not hold signed in
    // before the server restarted: its quiz is gone, and it is told so, not asked for a
    // code as if it had mistyped one.
    const bool lost = !r.Cookie(kParticipantCookie).empty();
    Render(w, r, PhoneFiles(r, {"index.html", "login.html", "layout.html"}), "",
           lost ? Value(std::string(kSignInLost)) : Value());
  };
}

http::Handler StaticFiles() { return http::FileServerUnder("/static/", "static"); }

}  // namespace server
