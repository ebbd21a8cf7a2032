/*
 * Runs a participant's quiz as a chain of routes, where a request to route k brings the answer to
 * question k-1 and gets question k back. RegisterQuiz copies the catalogue's questions into the
 * participant and adds the routes; the last one grades the round. ParticipantOnly wraps them: it
 * checks the phone's token, lets the inner handler answer, then records the step shown. The
 * participant's answers and the open briefings are read and changed under state.mu, while
 * state.phones is called without it. PhoneStored and PhoneTyping answer side requests that leave
 * the participant's answers alone.
 */
#include "packages/server/quiz.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/server/landing.hpp"
#include "packages/server/language.hpp"
#include "packages/server/number.hpp"
#include "packages/server/question_views.hpp"
#include "packages/server/render.hpp"
#include "packages/types/fields.hpp"
#include "platform/http/files.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// Passes everything through and notes the status the handler answered with.
class StatusWriter : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view name, std::string_view value) override {
    w_.SetHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    w_.AddHeader(name, value);
  }
  void DeleteHeader(std::string_view name) override { w_.DeleteHeader(name); }
  void WriteHeader(int status) override {
    // The first status counts; a later one is passed on but not noted.
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  void Write(std::string_view bytes) override {
    // A body written without a status before it counts as a 200.
    if (status_ == 0) status_ = 200;
    w_.Write(bytes);
  }
  bool WriteFile(int fd, std::int64_t offset, std::int64_t length) override {
    return w_.WriteFile(fd, offset, length);
  }
  // Stays 0 while neither WriteHeader nor Write was called, which ParticipantOnly treats like a
  // failure: no step is recorded.
  int Status() const { return status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

// A participant's fields from the form, each named by the field and the number.
void readParticipantFields(const http::Request& r, std::string_view number, types::Participant& p) {
  for (const auto& f : types::kParticipantFields) {
    p.*f.member = r.FormValue(std::string(f.form) + "-" + std::string(number));
  }
}

}  // namespace

std::string QuestionRoute(std::int64_t id, std::size_t k) {
  return "/display-question-" + std::to_string(id) + "-" + std::to_string(k) + "/";
}
void RegisterQuiz(http::Router& router, State& state,
                  const std::shared_ptr<types::Participant>& p) {
  std::shared_ptr<const data::Catalogue> topic;
  std::int64_t id = 0;
  std::size_t n = 0;
  {
    std::lock_guard lock(state.mu);
    // The catalogue of the briefing the code was issued for; the built-in one for a
    // participant no code of which is known (handed over by other means).
    if (auto at = state.codeTopics.find(p->ID); at != state.codeTopics.end()) {
      // The entry is used up here, so registering the same number again without a new entry gives
      // the built-in catalogue.
      topic = std::move(at->second);
      state.codeTopics.erase(at);
    }
    if (!topic) topic = data::BuiltInCatalogue();
    // A copy, because answers are written into Chosen and the catalogue is shared.
    p->Questions = topic->Questions;
    id = p->ID;
    n = p->Questions.size();
  }
  // The phone's landing page shows the question pages with the topic's title.
  state.phones.SetTopic(id, topic);
  // Added as one step: a lookup sees all of the quiz or none of it.
  std::vector<std::pair<std::string, http::Handler>> routes;
  // With n = 3, routes 0 to 2 show the questions and route 3 takes the third answer and shows the
  // result. With n = 0 the results route alone is added, as route 0.
  for (std::size_t k = 0; k < n; ++k) {
    routes.emplace_back(QuestionRoute(id, k),
                        ParticipantOnly(state, p, id, k, DisplayQuestion(state, k, p, topic)));
  }
  routes.emplace_back(QuestionRoute(id, n),
                      ParticipantOnly(state, p, id, n, DisplayTestResults(state, p, topic)));
  router.HandleAll(std::move(routes));
}
platform::Result<void> readAnswer(const http::Request& r, types::Participant& p, std::size_t idx) {
  auto answer = Atoi(r.FormValue("answer"));
  if (!answer) {
    return platform::FailWrap("readAnswer: strconv.Atoi(r.PostFormValue(\"answer\")): %v\n",
                              answer.error());
  }
  if (idx >= p.Questions.size()) {
    return platform::Fail("readAnswer: no question " + std::to_string(idx) + "\n");
  }
  // The number is not compared with the answers on offer; one that differs from Correct counts as
  // wrong when the round is graded.
  p.Questions[idx].Chosen = *answer;
  return {};
}
http::Handler DisplayQuestion(State& state, std::size_t k, std::shared_ptr<types::Participant> p,
                              std::shared_ptr<const data::Catalogue> topic) {
  return [&state, k, p = std::move(p), topic = std::move(topic)](http::ResponseWriter& w,
                                                                 const http::Request& r) {
    questionData d;
    {
      // Held until what the page needs has been copied into d, so translating and rendering the
      // question run without the lock.
      std::lock_guard lock(state.mu);
      if (state.briefings.Withdrawn(p->ID)) {
        RenderView(w, r, PhoneFiles(r, {"removed.html"}), "content");
        return;
      }
      const std::string n = std::to_string(p->ID);
      // May be null; the quiz then goes on without reporting names or progress.
      OpenBriefing* open = state.briefings.OfNumber(p->ID);
      // Route 0 follows the name form and has no answer to read; route 2, for example, stores the
      // answer to question 1.
      if (k == 0) {
        readParticipantFields(r, n, *p);
        if (open) open->NamesEntered(p->ID, p->FirstName, p->LastName, p->Company);
      } else if (auto read = readAnswer(r, *p, k - 1); !read) {
        http::Error(
            w, platform::Wrap("DisplayQuestion: readAnswer(r, p, i): %v", read.error()).message,
            500);
        return;
      }
      if (k >= p->Questions.size()) {
        http::Error(w, "DisplayQuestion: no question " + std::to_string(k), 500);
        return;
      }
      d.ID = p->ID;
      d.Q = p->Questions[k];
      d.N = static_cast<std::int64_t>(p->Questions.size());
      if (open) open->AtQuestion(p->ID, k, p->Questions.size());
    }
    d.I = static_cast<std::int64_t>(k);
    d.J = d.I + 1;
    TranslateQuestion(*topic, r, k, d);
    RenderView(w, r, PhoneFiles(r, {"question.html"}), "content", ToValue(d));
  };
}
http::Handler PhoneStored(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    const auto seat = state.phones.Holder(r);
    // Asked only without a seat: a phone whose token names a participant again is not told that an
    // earlier one moved.
    if (!seat && state.phones.Moved(r)) {
      Render(w, r, PhoneFiles(r, {"moved.html"}), "moved-notice");
      return;
    }
    if (!seat || !seat->stored) {
      w.WriteHeader(204);
      return;
    }
    Render(w, r, PhoneFiles(r, {"results.html"}), "stored-notice");
  };
}
http::Handler PhoneTyping(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    const auto seat = state.phones.Holder(r);
    // Only while the phone shows its name form: once sent, the first route has the names.
    if (seat && !seat->stored && seat->step.kind == QuizStep::Kind::Names) {
      // A scratch participant: half-typed names reach the open briefing but not the participant,
      // whose fields are set when route 0 receives the form.
      types::Participant typed;
      readParticipantFields(r, std::to_string(seat->id), typed);
      std::lock_guard lock(state.mu);
      OpenBriefing* open = state.briefings.OfNumber(seat->id);
      if (open && !open->Withdrawn(seat->id)) {
        open->NamesEntered(seat->id, typed.FirstName, typed.LastName, typed.Company);
      }
    }
    w.WriteHeader(204);
  };
}
http::Handler DisplayTestResults(State& state, std::shared_ptr<types::Participant> p,
                                 std::shared_ptr<const data::Catalogue> topic) {
  return [&state, p = std::move(p), topic = std::move(topic)](http::ResponseWriter& w,
                                                              const http::Request& r) {
    bool wrong = false;
    questionData first;
    Value results;
    {
      std::lock_guard lock(state.mu);
      if (state.briefings.Withdrawn(p->ID)) {
        RenderView(w, r, PhoneFiles(r, {"removed.html"}), "content");
        return;
      }
      // Must come before the answer is read: size() - 1 on an empty list would wrap around to a
      // huge index.
      if (p->Questions.empty()) {
        http::Error(w, "DisplayTestResults: the participant has no questions", 500);
        return;
      }
      if (auto read = readAnswer(r, *p, p->Questions.size() - 1); !read) {
        http::Error(
            w, platform::Wrap("DisplayTestResults: readAnswer(r, p, i): %v", read.error()).message,
            500);
        return;
      }
      // Looks at the whole round, not just the answer that came in, so a mistake at question 1
      // still fails it here.
      for (const auto& q : p->Questions) wrong = wrong || q.Chosen != q.Correct;
      results = ResultsView(*p);
      OpenBriefing* open = state.briefings.OfNumber(p->ID);
      if (open) open->RoundFinished(p->ID, !wrong);
      // A failed round starts over at the first question, sent together with the results. The
      // choices are kept, so a question answered right stays right unless it is answered anew.
      if (wrong) {
        first.ID = p->ID;
        first.Q = p->Questions.front();
        first.I = 0;
        first.J = 1;
        first.N = static_cast<std::int64_t>(p->Questions.size());
        if (open) open->AtQuestion(p->ID, 0, p->Questions.size());
      }
    }
    if (wrong) TranslateQuestion(*topic, r, 0, first);
    Page page;
    if (wrong) page.Add(PhoneFiles(r, {"question.html"}), "content", ToValue(first));
    page.Add(PhoneFiles(r, {"results.html"}), "content", results);
    SendView(page, w, r);
  };
}

http::Handler ParticipantOnly(State& state, std::shared_ptr<types::Participant> p, std::int64_t id,
                              std::size_t k, http::Handler next) {
  return [&state, p = std::move(p), id, k, next = std::move(next), landing = LandingPage(state)](
             http::ResponseWriter& w, const http::Request& r) {
    // Checked before Stored, so a phone without this participant's token gets the landing page
    // whether or not the quiz is over.
    if (!state.phones.Holds(r, id)) {
      landing(w, r);
      return;
    }
    // Stored, the quiz is over: the phone says so instead of going on.
    if (state.phones.Stored(id)) {
      RenderView(w, r, PhoneFiles(r, {"results.html"}), "stored");
      return;
    }
    StatusWriter sw(w);
    next(sw, r);
    // After a refused answer the step stays as it was, and a reload shows the page from before.
    if (sw.Status() != 200) return;
    QuizStep step;
    {
      // Taken only after next has returned: the quiz handlers lock state.mu themselves, and a
      // std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(state.mu);
      // With three questions, route 1 records Question 1, while route 3 records Retry or Passed,
      // judged from the answers just stored.
      if (k < p->Questions.size()) {
        step = {QuizStep::Kind::Question, k};
      } else {
        bool wrong = false;
        for (const auto& q : p->Questions) wrong = wrong || q.Chosen != q.Correct;
        step = {wrong ? QuizStep::Kind::Retry : QuizStep::Kind::Passed, 0};
      }
    }
    state.phones.SetStep(id, step);
  };
}

}  // namespace server
