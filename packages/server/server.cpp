#include "packages/server/server.hpp"

#include <array>
#include <charconv>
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

// Messages end with a line feed of their own; a log line needs just one.
std::string_view withoutLineFeeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// The number parser's messages show the input in double quotes, with quotes, backslashes
// and control bytes escaped, so the text stays one readable line.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      platform::text::AppendHex(out, u, platform::text::kHexLower);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Text for the log line: control bytes as \xHH, everything else as typed.
void appendLogText(std::string& out, std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      platform::text::AppendHex(out, u, platform::text::kHexLower);
    } else {
      out.push_back(c);
    }
  }
}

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
  return std::string(withoutLineFeeds(error.Cause()));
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
    platform::log::Print(withoutLineFeeds(platform::Wrap(failedFormat, list.error()).message));
    Render(w, r, {"table.html"}, name, Value());
    return;
  }
  Render(w, r, {"table.html"}, name, ToValue(*list));
}

}  // namespace

void TranslateQuestion(const data::Catalogue& topic, const http::Request& r, std::size_t k,
                       questionData& d) {
  const std::string language = PhoneLanguage(r);
  const bool translated = topic.Translations.contains(language);
  topic.Translate(language, k, d.Q);
  d.Topic = topic.TitleIn(language);
  d.Lang = translated ? language : "de";
}

http::Handler StaticFiles() { return http::StripPrefix("/static/", http::FileServer("static")); }

// ---- briefing form and login codes ----

http::Handler DisplayForm(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    std::int64_t counter = 0;
    {
      std::lock_guard lock(state.mu);
      counter = state.participantCounter;
    }
    Render(w, r, {"briefing.html"}, "content", Value(counter));
  };
}

http::Handler AddParticipant(State& state) {
  return [&state](http::ResponseWriter& w, const http::Request& r) {
    // Drawn before the lock, which then covers only the counter and the list.
    const std::string suffix = generateUUID();
    std::string code;
    {
      std::lock_guard lock(state.mu);
      ++state.participantCounter;
      code = std::to_string(state.participantCounter) + "-" + suffix;
      state.pendingLogins.push_back(code);
    }
    Render(w, r, {"briefing.html"}, "new", Value(code));
  };
}

std::string generateUUID() {
  std::array<unsigned char, 2> bs{};
  if (auto read = ReadRandom(bs); !read) {
    const auto message = platform::Wrap("GenerateUUID: rand.Read(bs): %v\n", read.error());
    platform::log::Print(withoutLineFeeds(message.message));
    return "";
  }
  return Hex(bs);
}

// ---- participant sign-in ----

void RenderTooManyTries(http::ResponseWriter& w, const http::Request& r) {
  Render(w, r, PhoneFiles(r, {"login.html"}), "content", Value(std::string(kTooManyTries)));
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

platform::Result<std::int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const auto syntax = [&] {
    return platform::Fail("strconv.Atoi: parsing " + quote(s) + ": invalid syntax");
  };
  if (digits.empty()) return syntax();
  for (const char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  // Parsed with the sign in place, so the most negative value stays in range.
  std::string signedDigits = negative ? "-" : "";
  signedDigits.append(digits);
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return platform::Fail("strconv.Atoi: parsing " + quote(s) + ": value out of range");
  }
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return syntax();
  return value;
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
      Render(w, r, PhoneFiles(r, {"login.html"}), "content");
      return;
    }
    state.codeTries.Refund(r.client);
    auto made = newParticipant(l);
    if (!made) {
      http::Error(w,
                  platform::Wrap("GetParticipantData: newParticipant(l): %v", made.error()).message,
                  500);
      return;
    }
    const std::int64_t id = made->ID;
    auto p = std::make_shared<types::Participant>(std::move(*made));
    // Bound before the routes exist, so they never serve anyone but this phone.
    state.phones.Bind(r, *token, p, id);
    // Outside the lock: Send returns once the loop has registered the quiz routes, so
    // the page below never points to a route that does not exist yet.
    if (!queue.Send(p)) {
      http::Error(w, "GetParticipantData: the registration of the quiz has stopped", 500);
      return;
    }
    w.AddHeader("Set-Cookie", ParticipantCookie(*token));
    Render(w, r, PhoneFiles(r, {"participant.html"}), "content", Value(id));
  };
}

// ---- registration loop and quiz ----

void RegisterQuiz(http::Router& router, State& state,
                  const std::shared_ptr<types::Participant>& p) {
  const std::shared_ptr<const data::Catalogue> topic = data::BuiltInCatalogue();
  std::int64_t id = 0;
  std::size_t n = 0;
  {
    std::lock_guard lock(state.mu);
    p->Questions = topic->Questions;
    id = p->ID;
    n = p->Questions.size();
  }
  // The phone's landing page shows the question pages with the topic's title.
  state.phones.SetTopic(id, topic);
  // Added as one step: the router copies its table once per participant.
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
      const std::string n = std::to_string(p->ID);
      if (k == 0) {
        readParticipantFields(r, n, *p);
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
    }
    d.I = static_cast<std::int64_t>(k);
    d.J = d.I + 1;
    TranslateQuestion(*topic, r, k, d);
    Render(w, r, PhoneFiles(r, {"question.html"}), "content", ToValue(d));
  };
}

http::Handler DisplayTestResults(State& state, std::shared_ptr<types::Participant> p,
                                 std::shared_ptr<const data::Catalogue> topic) {
  return [&state, p = std::move(p), topic = std::move(topic)](http::ResponseWriter& w,
                                                              const http::Request& r) {
    bool wrong = false;
    questionData first;
    {
      std::lock_guard lock(state.mu);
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
      if (wrong) {
        first.ID = p->ID;
        first.Q = p->Questions.front();
        first.I = 0;
        first.J = 1;
        first.N = static_cast<std::int64_t>(p->Questions.size());
      }
    }
    if (wrong) TranslateQuestion(*topic, r, 0, first);
    Page page;
    if (wrong) page.Add(PhoneFiles(r, {"question.html"}), "content", ToValue(first));
    page.Add(PhoneFiles(r, {"results.html"}), "content");
    page.Send(w, r);
  };
}

// ---- submission, table and search ----

namespace {
// A record's stored fields as the log prints a struct: separated by spaces, those of its
// embedded record in braces of their own.
template <class Record, std::size_t N>
void appendLogFields(std::string& out, const Record& record,
                     const types::Field<Record> (&fields)[N]) {
  bool inEmbedded = false;
  for (std::size_t i = 0; i < N; ++i) {
    const bool embedded = types::Embedded(fields[i].part);
    if (inEmbedded && !embedded) out += '}';
    if (i > 0) out += ' ';
    if (embedded && !inEmbedded) out += '{';
    inEmbedded = embedded;
    appendLogText(out, record.*fields[i].member);
  }
  if (inEmbedded) out += '}';
}
}  // namespace

std::string BriefingLogText(const types::Briefing& b) {
  std::string out = "&{";
  appendLogFields(out, b, types::kBriefingFields);
  out += " [";
  for (std::size_t i = 0; i < b.Participants.size(); ++i) {
    const auto& p = b.Participants[i];
    if (i > 0) out += ' ';
    out += '{';
    out += std::to_string(p.ID);
    out += ' ';
    appendLogFields(out, p, types::kParticipantFields);
    out += " []}";  // the questions, which are not logged
  }
  out += "]}";
  return out;
}

http::Handler SubmitForm(State& state, std::shared_ptr<const data::DB> db) {
  return [&state, db = std::move(db)](http::ResponseWriter& w, const http::Request& r) {
    types::Briefing b;
    for (const auto& f : types::kBriefingFields) b.*f.member = r.FormValue(f.form);

    std::int64_t started = 0;
    std::int64_t ended = 0;
    {
      std::lock_guard lock(state.mu);
      started = state.submissionCounter;
      while (state.submissionCounter <= state.participantCounter) {
        const std::int64_t n = state.submissionCounter;
        const std::string suffix = std::to_string(n);
        types::Participant p;
        p.ID = n;
        readParticipantFields(r, suffix, p);
        b.Participants.push_back(std::move(p));
        ++state.submissionCounter;
      }
      ended = state.submissionCounter;
    }

    platform::log::Print(BriefingLogText(b));

    if (auto stored = db->WriteBriefing(b); !stored) {
      platform::log::Print(withoutLineFeeds(stored.error().message));
      {
        // The numbers go back to this submission, so sending the same form again stores
        // it; unless another submission has moved on meanwhile, which then owns them.
        std::lock_guard lock(state.mu);
        if (state.submissionCounter == ended) state.submissionCounter = started;
      }
      // Shown after "Die Unterweisung wurde nicht gespeichert: ".
      const std::string reason = failedStoreText(stored.error());
      w.SetHeader("HX-Retarget", "#submit-status");
      w.SetHeader("HX-Reswap", "innerHTML");
      Render(w, r, {"table.html"}, "not-stored", Value(reason));
      return;
    }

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
        Render(w, r, PhoneFiles(r, {"login.html"}), "content");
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
    Render(w, r, PhoneFiles(r, {"login.html"}), "content");
  };
}

http::Handler DisplaySearchResults(std::shared_ptr<const data::DB> db) {
  return [db = std::move(db)](http::ResponseWriter& w, const http::Request& r) {
    const std::string search = r.FormValue("search");
    if (!ShowNewestRows(w, r, *db, "rows", search)) {
      renderRows(w, r, "rows", db->ReadByName(search),
                 "DisplayResults: db.ReadByName(r.PostFormValue()): %v\n");
    }
  };
}

}  // namespace server
