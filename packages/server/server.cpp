#include "packages/server/server.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "packages/server/language.hpp"
#include "packages/server/random.hpp"
#include "packages/server/records.hpp"
#include "packages/types/fields.hpp"
#include "platform/http/files.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// A participant's fields from the form, each named by the field and the number.
void readParticipantFields(const http::Request& r, std::string_view number, types::Participant& p) {
  for (const auto& f : types::kParticipantFields) {
    p.*f.member = r.FormValue(std::string(f.form) + "-" + std::string(number));
  }
}

std::string questionRoute(std::int64_t id, std::size_t k) {
  return "/display-question-" + std::to_string(id) + "-" + std::to_string(k) + "/";
}

// The part of a storage error the instructor can act on: the database's own words,
// which the wrapping messages around them only name the calls of.
std::string storageReason(const platform::Error& error) {
  return std::string(platform::text::WithoutTrailingLineFeeds(error.Cause()));
}

// Shown after "Die Unterweisung wurde nicht gespeichert: " when nothing was stored: what
// is known of why, in plain words, then the database's own. "Abgelehnt" only when the
// database did refuse.
std::string failedStoreText(const platform::Error& error) {
  using platform::ErrorKind;
  const std::string cause = " (" + storageReason(error) + ").";
  switch (error.kind) {
    case ErrorKind::kRefused:
      return "Die Datenbank hat das Speichern abgelehnt" + cause;
    case ErrorKind::kConflict:
      return "Die Datenbank hat das Speichern abgelehnt, weil zugleich andere Änderungen "
             "liefen, auch bei mehreren neuen Versuchen" +
             cause;
    case ErrorKind::kNotReady:
      return "Der Datenbankserver nimmt gerade nichts an (er startet noch oder hat die "
             "Verbindung zu den anderen Servern des Verbunds verloren), auch bei mehreren "
             "neuen Versuchen" +
             cause;
    case ErrorKind::kConnectionLost:
      return "Die Datenbank ist nicht erreichbar" + cause;
    default:
      return "Das Speichern ist fehlgeschlagen" + cause;
  }
}

// Renders a template of the table page with the rows read; when reading failed, logs the
// message built from failedFormat and renders it with the list absent, which the page
// tells apart from an empty one.
void renderRows(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                const platform::Result<std::vector<types::Briefing>>& list,
                std::string_view failedFormat) {
  if (!list) {
    platform::log::Print(platform::text::WithoutTrailingLineFeeds(
        platform::Wrap(failedFormat, list.error()).message));
  }
  const Value data = list ? ToValue(*list) : Value();
  // The file's top level is a whole page already.
  if (name.empty()) {
    Render(w, r, TableFiles(), name, data);
  } else {
    RenderView(w, r, TableFiles(), name, data, Viewer::Instructor);
  }
}

}  // namespace

void TranslateQuestion(const data::Catalogue& topic, const http::Request& r, std::size_t k,
                       questionData& d) {
  const std::string language = PhoneLanguage(r);
  const bool translated = topic.Translations.contains(language);
  topic.Translate(language, k, d.Q);
  d.Topic = topic.TitleIn(language);
  d.Lang = translated ? language : "de";
  d.OnlyGerman = !translated && language != "de";
  // A choice differs from the catalogue's starting value once an answer was sent: -1 for
  // a file's questions, so their first answer (ID 0) shows as chosen too; 0 for the
  // built-in ones, whose answer ID 0 therefore never shows (it is never the right one).
  d.Picked = k < topic.Questions.size() && d.Q.Chosen != topic.Questions[k].Chosen;
}

http::Handler StaticFiles() { return http::StripPrefix("/static/", http::FileServer("static")); }

// ---- briefing form and login codes ----

namespace {
// The session's open briefing as the form shows it, with the catalogues to choose from.
Value openBriefingView(State& state, const http::Request& r) {
  std::string chosenName;
  std::string topicTitle;
  bool fixed = false;
  Value view;
  Value room;
  {
    std::lock_guard lock(state.mu);
    OpenBriefing* open = state.briefings.Open(SessionOf(r));
    open->Prefill(state.lastStored);
    view = BriefingView(*open, state.participantCounter);
    fixed = open->TopicFixed();
    chosenName = open->catalogue;
    topicTitle = OpenTopicTitle(state, *open);
    room = RoomView(state.rooms.OfBriefing(open->id), "");
  }
  Value::List topics;
  const auto offer = [&](const data::Catalogue& c) {
    topics.push_back(Value(Value::Record{{"Name", Value(c.Name)},
                                         {"Title", Value(c.Title)},
                                         {"Selected", Value(c.Name == chosenName)}}));
  };
  offer(*data::BuiltInCatalogue());
  for (const auto& c : state.catalogues.Topics()) offer(*c);
  Value::Record record;
  for (const auto& e : view.AsRecord()) record.emplace_back(std::string(e.name), e.value);
  record.emplace_back("Topics", Value(std::move(topics)));
  record.emplace_back("TopicFixed", Value(fixed));
  record.emplace_back("TopicTitle", Value(std::move(topicTitle)));
  record.emplace_back("Room", std::move(room));
  return Value(std::move(record));
}

// A page of a briefing that is not the session's: htmx puts the notice beside the save
// button; a whole load gets the session's own form with the notice above it.
void showStale(http::ResponseWriter& w, const http::Request& r, State& state, const Value& stale);
}  // namespace

http::Handler DisplayForm(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    RenderView(w, r, {"briefing.html"}, "content", openBriefingView(state, r), Viewer::Instructor);
  };
}

std::int64_t IssueCode(State& state, OpenBriefing& open,
                       std::shared_ptr<const data::Catalogue> topic, const std::string& suffix) {
  if (!open.TopicFixed()) open.catalogue = topic->Name;
  const std::int64_t number = ++state.participantCounter;
  std::string code = std::to_string(number) + "-" + suffix;
  state.pendingLogins.push_back(code);
  open.Issue(number, std::move(code));
  state.briefings.Issued(open, number);
  state.codeTopics[number] = std::move(topic);
  return number;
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
        std::shared_ptr<const data::Catalogue> topic =
            state.catalogues.Find(fixed ? open->catalogue : choice);
        if (topic) {
          // The button sends the form along, so what was typed is kept even without scripts.
          open->Keep(r, false);
          number = IssueCode(state, *open, std::move(topic), suffix);
          piece = ParticipantView(open->Participants().back());
        }
      }
    }
    if (!stale.IsAbsent()) {
      showStale(w, r, state, stale);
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
    page.Add({"briefing.html"}, "content", openBriefingView(state, r));
    SendView(page, w, r, Viewer::Instructor);
  };
}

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

std::string generateUUID() {
  std::array<unsigned char, 2> bs{};
  if (auto read = ReadRandom(bs); !read) {
    const auto message = platform::Wrap("GenerateUUID: rand.Read(bs): %v\n", read.error());
    platform::log::Print(platform::text::WithoutTrailingLineFeeds(message.message));
    return "";
  }
  return Hex(bs);
}

// ---- participant sign-in ----

void RenderTooManyTries(http::ResponseWriter& w, const http::Request& r) {
  RenderView(w, r, PhoneFiles(r, {"login.html"}), "content", Value("throttled"));
}

bool loginIsCorrect(std::string_view l, std::vector<std::string>& logins) {
  for (auto it = logins.begin(); it != logins.end(); ++it) {
    if (*it == l) {
      logins.erase(it);
      return true;
    }
  }
  return false;
}

platform::Result<types::Participant> newParticipant(std::string_view l) {
  const std::string_view idString = l.substr(0, l.find('-'));
  auto id = Atoi(idString);
  if (!id) return platform::FailWrap("newParticipant: strconv.Atoi(idString): %v\n", id.error());
  types::Participant p;
  p.ID = *id;
  return p;
}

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
    {
      std::lock_guard lock(state.mu);
      accepted = loginIsCorrect(l, state.pendingLogins);
    }
    if (!accepted) {
      // Fetched to sign in with another code, the area is no refusal.
      RenderSignIn(w, r, r.method == "GET" ? Refusal::kNone : Refusal::kParticipant);
      return;
    }
    state.codeTries.Refund(r.client);
    const std::int64_t id = UseCode(state, queue, w, r, l, *token);
    if (id == 0) return;
    RenderView(w, r, PhoneFiles(r, {"participant.html"}), "content", Value(id));
  };
}

std::int64_t UseCode(State& state, Queue& queue, http::ResponseWriter& w, const http::Request& r,
                     const std::string& l, const std::string& token) {
  auto made = newParticipant(l);
  if (!made) {
    http::Error(
        w, platform::Wrap("GetParticipantData: newParticipant(l): %v", made.error()).message, 500);
    return 0;
  }
  const std::int64_t id = made->ID;
  auto p = std::make_shared<types::Participant>(std::move(*made));
  // Bound before the routes exist, so they never serve anyone but this phone.
  state.phones.Bind(r, token, p, id);
  // Outside the lock: Send returns once the loop has registered the quiz routes, so
  // the page sent next never points to a route that does not exist yet.
  if (!queue.Send(p)) {
    http::Error(w, "GetParticipantData: the registration of the quiz has stopped", 500);
    return 0;
  }
  {
    std::lock_guard lock(state.mu);
    if (OpenBriefing* open = state.briefings.OfNumber(id)) open->SignedIn(id);
  }
  w.AddHeader("Set-Cookie", ParticipantCookie(token, r.secure));
  return id;
}

// ---- registration loop and quiz ----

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
      topic = std::move(at->second);
      state.codeTopics.erase(at);
    }
    if (!topic) topic = data::BuiltInCatalogue();
    p->Questions = topic->Questions;
    id = p->ID;
    n = p->Questions.size();
  }
  // The phone's landing page shows the question pages with the topic's title.
  state.phones.SetTopic(id, topic);
  // Added as one step: a lookup sees all of the quiz or none of it.
  std::vector<std::pair<std::string, http::Handler>> routes;
  for (std::size_t k = 0; k < n; ++k) {
    routes.emplace_back(questionRoute(id, k),
                        ParticipantOnly(state, p, id, k, DisplayQuestion(state, k, p, topic)));
  }
  routes.emplace_back(questionRoute(id, n),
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
  p.Questions[idx].Chosen = *answer;
  return {};
}

http::Handler DisplayQuestion(State& state, std::size_t k, std::shared_ptr<types::Participant> p,
                              std::shared_ptr<const data::Catalogue> topic) {
  return [&state, k, p = std::move(p), topic = std::move(topic)](http::ResponseWriter& w,
                                                                 const http::Request& r) {
    questionData d;
    {
      std::lock_guard lock(state.mu);
      if (state.briefings.Withdrawn(p->ID)) {
        RenderView(w, r, PhoneFiles(r, {"removed.html"}), "content");
        return;
      }
      const std::string n = std::to_string(p->ID);
      OpenBriefing* open = state.briefings.OfNumber(p->ID);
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

Value ResultsView(const types::Participant& p) {
  std::string wrong;
  int count = 0;
  for (std::size_t i = 0; i < p.Questions.size(); ++i) {
    if (p.Questions[i].Chosen == p.Questions[i].Correct) continue;
    if (count++ > 0) wrong += ", ";
    wrong += std::to_string(i + 1);
  }
  return Value(Value::Record{{"Wrong", Value(std::move(wrong))},
                             {"Many", Value(count > 1)},
                             {"Waiting", Value(count == 0 && !p.Questions.empty())}});
}

http::Handler PhoneStored(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    const auto seat = state.phones.Holder(r);
    if (!seat || !seat->stored) {
      w.WriteHeader(204);
      return;
    }
    Render(w, r, PhoneFiles(r, {"results.html"}), "stored-notice");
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
      for (const auto& q : p->Questions) wrong = wrong || q.Chosen != q.Correct;
      results = ResultsView(*p);
      OpenBriefing* open = state.briefings.OfNumber(p->ID);
      if (open) open->RoundFinished(p->ID, !wrong);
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

// ---- submission, table and search ----

namespace {

// Stores whose commit answer was lost are settled first, so a resend never stores their
// participants twice; each is settled for the briefing that sent it. A database that
// does not answer yet leaves them as they are.
void settleUnsettled(State& state, const data::DB& db) {
  std::vector<std::pair<std::string, OpenBriefing::Pending>> pending;
  {
    std::lock_guard lock(state.mu);
    for (const OpenBriefing* open : state.briefings.All()) {
      for (const auto& p : open->Unsettled()) pending.emplace_back(open->id, p);
    }
  }
  for (const auto& [id, p] : pending) {
    auto found = db.Settle(p.store);
    if (!found) continue;
    if (*found) state.phones.MarkStored(p.numbers);
    std::lock_guard lock(state.mu);
    if (OpenBriefing* open = state.briefings.Find(id)) {
      open->Settled(p.id, *found);
      state.briefings.CloseIfDone(*open);
    }
  }
}

std::string numberList(const std::vector<std::int64_t>& numbers) {
  std::string out;
  for (const std::int64_t n : numbers) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n);
  }
  return out;
}

// Why a submission that carried no open number stored nothing, shown after "Es wurde
// nichts gespeichert: ". A number still being stored is not called stored: its store may
// yet turn out to have failed, and then the same form stores it.
std::string nothingStoredText(const OpenBriefing::Taken& taken) {
  std::string out;
  if (!taken.storedElsewhere.empty()) {
    out = "Die Teilnehmer Nr. " + numberList(taken.storedElsewhere) +
          " sind bereits gespeichert, von einer anderen Seite oder einem früheren Senden.";
  }
  if (!taken.beingStored.empty()) {
    if (!out.empty()) out += ' ';
    out += "Die Teilnehmer Nr. " + numberList(taken.beingStored) +
           " werden gerade gespeichert, von einer anderen Seite oder einem früheren Senden, "
           "dessen Ausgang noch nicht feststeht. Senden Sie das Formular in einem Moment "
           "noch einmal: Was dann noch offen ist, wird gespeichert.";
  }
  if (out.empty()) return "Das Formular enthält keinen offenen Teilnehmer.";
  return out + " Nichts wurde doppelt gespeichert.";
}

// The answer to a submission that stored nothing: htmx puts the notice beside the
// button; a whole load gets the form again with the notice above it.
void showNotice(http::ResponseWriter& w, const http::Request& r, State& state,
                std::string_view notice, const Value& data,
                const std::vector<std::string>& files = TableFiles()) {
  if (FromHtmx(r)) {
    w.SetHeader("HX-Retarget", "#submit-status");
    w.SetHeader("HX-Reswap", "innerHTML");
    Render(w, r, files, notice, data);
    return;
  }
  Page page;
  page.Add(files, notice, data);
  page.Add({"briefing.html"}, "content", openBriefingView(state, r));
  SendView(page, w, r, Viewer::Instructor);
}

void showStale(http::ResponseWriter& w, const http::Request& r, State& state, const Value& stale) {
  showNotice(w, r, state, "briefing-refused", stale, {"briefing.html"});
}

// The stale page's notice with the names its form carried, so the instructor can run them
// again.
Value refusedView(const Value& stale, const std::vector<types::Participant>& carried) {
  Value::List names;
  for (const auto& p : carried) {
    names.push_back(Value(Value::Record{{"Number", Value(p.ID)},
                                        {"FirstName", Value(p.FirstName)},
                                        {"LastName", Value(p.LastName)},
                                        {"Company", Value(p.Company)}}));
  }
  Value::Record r;
  for (const auto& e : stale.AsRecord()) r.emplace_back(std::string(e.name), e.value);
  r.emplace_back("Names", Value(std::move(names)));
  return Value(std::move(r));
}

}  // namespace

http::Handler SubmitForm(State& state, std::shared_ptr<const data::DB> db) {
  return [&state, db = std::move(db)](http::ResponseWriter& w, const http::Request& r) {
    // A form beyond the caps arrives without its fields: it is no briefing, not even an
    // empty one, and is neither logged nor stored.
    if (r.form.OverCap()) {
      http::Error(w, kFormTooLarge, 413);
      return;
    }
    settleUnsettled(state, *db);
    types::Briefing b;
    for (const auto& f : types::kBriefingFields) b.*f.member = r.FormValue(f.form);
    OpenBriefing::Taken taken;
    std::string id;  // the briefing the numbers are taken from
    Value refused;
    {
      std::lock_guard lock(state.mu);
      const auto found = state.briefings.Resolve(BriefingIdOf(r), SessionOf(r));
      using S = Briefings::Standing;
      switch (found.standing) {
        case S::kOwn:
          id = found.open->id;
          taken = found.open->Take(r);
          // Every participant of the briefing took the topic its first code fixed.
          b.Topic = OpenTopicTitle(state, *found.open);
          // What the form holds is kept for the page shown if the store fails; a form that
          // carries nothing open (an old page) leaves the open briefing as it is.
          if (!taken.numbers.empty()) found.open->Keep(r, false);
          break;
        case S::kNone:
          break;
        case S::kClosed:
          // Said of this briefing's own numbers only.
          for (const auto& p : CarriedParticipants(r)) {
            if (found.closed->stored.contains(p.ID)) taken.storedElsewhere.push_back(p.ID);
          }
          break;
        default:
          // Another briefing's page stores nothing, not even under numbers that happen to
          // be open here: they belong to whichever briefing issued them.
          refused = refusedView(StaleBriefingView(found), CarriedParticipants(r));
          break;
      }
    }
    b.Participants = std::move(taken.participants);

    platform::log::Print(BriefingLogText(b));

    if (!refused.IsAbsent()) {
      showStale(w, r, state, refused);
      return;
    }
    if (taken.numbers.empty()) {
      showNotice(w, r, state, "nothing-stored", Value(nothingStoredText(taken)));
      return;
    }

    data::UnsettledStore unsettled;
    if (auto stored = db->WriteBriefing(b, &unsettled); !stored) {
      platform::log::Print(platform::text::WithoutTrailingLineFeeds(stored.error().message));
      const bool unknown = !unsettled.ids.empty();
      {
        // Exactly these numbers go back to their briefing, whatever happened meanwhile, so
        // sending the same form again stores them; an unsettled store keeps them held
        // until it is settled. A briefing holding numbers being stored is never closed,
        // so it is still there.
        std::lock_guard lock(state.mu);
        if (OpenBriefing* open = state.briefings.Find(id)) {
          if (unknown) {
            open->HoldUnsettled(taken.numbers, std::move(unsettled));
          } else {
            open->GiveBack(taken.numbers);
          }
        }
      }
      // Shown after "Die Unterweisung wurde nicht gespeichert: ".
      const std::string reason =
          unknown ? std::string(
                        "Die Verbindung zur Datenbank ist beim Speichern abgerissen, "
                        "ob die Zeilen angekommen sind, wird geprüft, sobald sie "
                        "wieder antwortet. Doppelt gespeichert wird nichts.")
                  : failedStoreText(stored.error());
      showNotice(w, r, state, "not-stored", Value(reason));
      return;
    }
    {
      std::lock_guard lock(state.mu);
      state.lastStored = b;
      state.lastStored.Participants.clear();
      if (OpenBriefing* open = state.briefings.Find(id)) {
        open->Stored(taken.numbers);
        // Once nothing of it is open the next briefing starts with an empty form.
        state.briefings.CloseIfDone(*open);
      }
    }
    state.phones.MarkStored(taken.numbers);
    // The address follows the view: a reload shows the table, not a new briefing.
    if (FromHtmx(r)) w.SetHeader("HX-Push-Url", "/internal-login/");

    if (!ShowNewestRows(w, r, *db, "", "")) {
      renderRows(w, r, "", db->ReadAll(), "SubmitForm: db.ReadAll(): %v\n");
    }
  };
}

namespace {
// The table view, for a signed-in instructor.
void showTable(http::ResponseWriter& w, const http::Request& r, const data::DB& db) {
  if (!ShowNewestRows(w, r, db, "content", "")) {
    renderRows(w, r, "content", db.ReadAll(), "DisplayTable: %v\n");
  }
}
}  // namespace

http::Handler DisplayTable(std::shared_ptr<const data::DB> db, InstructorAccess& access) {
  return [db = std::move(db), &access](http::ResponseWriter& w, const http::Request& r) {
    // Credentials count only when posted; a sign-in replaces any earlier session.
    if (r.method == "POST") {
      // Another origin's page must not sign this browser in, to its account or any.
      if (!FromThisOrigin(r)) {
        RenderSignIn(w, r, Refusal::kSession);
        return;
      }
      const std::string user = r.FormValue("username");
      const std::string password = r.FormValue("password");
      if (!user.empty() || !password.empty()) {
        if (!access.PasswordTries().Take(r.client)) {
          RenderTooManyTries(w, r);
          return;
        }
        if (auto id = access.SignIn(user, password)) {
          access.PasswordTries().Refund(r.client);
          access.SignOut(r);
          w.AddHeader("Set-Cookie", SessionCookie(*id, r.secure));
          showTable(w, r, *db);
          return;
        }
      }
    }
    if (access.SignedIn(r)) {
      showTable(w, r, *db);
      return;
    }
    const bool tried = r.method == "POST" && !r.FormValue("username").empty();
    RenderSignIn(w, r, tried ? Refusal::kInstructor : Refusal::kSession);
  };
}

http::Handler DisplaySearchResults(std::shared_ptr<const data::DB> db) {
  return [db = std::move(db)](http::ResponseWriter& w, const http::Request& r) {
    const std::string search = r.FormValue("search");
    // A whole load gets the table view with the rows found, not the rows alone.
    const std::string_view view = FromHtmx(r) ? "rows" : "content";
    if (!ShowNewestRows(w, r, *db, view, search)) {
      renderRows(w, r, view, db->ReadByName(search),
                 "DisplayResults: db.ReadByName(r.PostFormValue()): %v\n");
    }
  };
}

}  // namespace server
