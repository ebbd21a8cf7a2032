// The instructor's side over HTTP: sign-in and sessions, the closed instructor routes,
// submissions with their log line and rows, the table and the search.
#include "tests/app/app_support.hpp"

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <thread>

namespace app {
namespace {

using support::http::Client;
using support::http::Fields;
using support::http::Request;
using support::http::Response;

Fields concat(std::initializer_list<Fields> parts) {
  Fields out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The log lines, prefix removed, of those standard error lines that carry the prefix.
std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : Lines(err)) {
    if (StartsWithLogPrefix(line)) out.push_back(line.substr(20));
  }
  return out;
}

bool isDescending(const std::vector<long long>& ids) {
  return std::is_sorted(ids.begin(), ids.end(), std::greater<>());
}

class Instructor : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWith({SeedRow{.id = 39}, SeedRow{.id = 40}, SeedRow{.id = 41}}));
  }
  long long count() {
    auto n = admin_->Count();
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  }
};

TEST_F(Instructor, SignInChecksTheAccount) {
  const std::string user(kInstructorUser), pass(kInstructorPass);
  const Fields wrong[] = {
      {{"username", user}, {"password", pass + "x"}},
      {{"username", user}, {"password", pass.substr(0, pass.size() - 1)}},
      {{"username", user + "x"}, {"password", pass}},
      {{"username", user}, {"password", ""}},
      {{"username", ""}, {"password", ""}},
      {{"password", pass}},
      {},
      {{"username", user}, {"password", " " + pass}},
  };
  int n = 0;
  for (const auto& form : wrong) {
    SCOPED_TRACE(support::http::FormEncode(form));
    Client c;
    // Each from an address of its own: more than five wrong passwords from one are
    // throttled, which the guessing tests check.
    c.SetSource("127.0.2." + std::to_string(++n));
    auto r = c.Post("/internal-login/", form);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(IsSignInArea(r->body)) << r->body;
    EXPECT_FALSE(HasId(r->body, "table"));
    EXPECT_TRUE(r->Headers("Set-Cookie").empty());
    EXPECT_FALSE(c.Cookies().contains("session"));
  }
  // The account in the query string is not read.
  Client q;
  auto viaQuery = q.Get("/internal-login/?" +
                        support::http::FormEncode({{"username", user}, {"password", pass}}));
  ASSERT_TRUE(viaQuery);
  EXPECT_TRUE(IsSignInArea(viaQuery->body));
  EXPECT_FALSE(q.Cookies().contains("session"));

  Client c;
  auto r = SignIn(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(HasId(r->body, "table")) << r->body;
  EXPECT_EQ(RowIds(r->body), (std::vector<long long>{41, 40, 39}));
  EXPECT_EQ(r->body.find(pass), std::string::npos);
  const auto cookies = r->Headers("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::regex form(R"re(session=([0-9a-f]{64})(; .*)?)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(cookies[0], m, form)) << cookies[0];
  for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(cookies[0].find(attr), std::string::npos) << attr << " in " << cookies[0];
  }
  const std::string first = c.Cookies().at("session");

  // With the session, the sign-in route shows the table by any method.
  for (const char* method : {"GET", "POST", "HEAD"}) {
    auto t = c.Send(Request{method, "/internal-login/", {}, ""});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 200);
    if (std::string(method) != "HEAD") {
      EXPECT_TRUE(HasId(t->body, "table")) << method;
    }
  }

  // Every sign-in makes a new session id.
  Client other;
  ASSERT_TRUE(SignIn(other));
  EXPECT_NE(other.Cookies().at("session"), first);

  EXPECT_EQ(server_->Proc().Stderr().find(pass), std::string::npos);
  EXPECT_EQ(server_->Proc().Stdout(), "");
}

TEST_F(Instructor, LogoutEndsTheSession) {
  Client c;
  ASSERT_TRUE(SignIn(c));
  const std::string id = c.Cookies().at("session");
  auto out = c.Get("/logout/");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, 200);
  EXPECT_TRUE(IsLandingPage(out->body)) << out->body;
  EXPECT_FALSE(c.Cookies().contains("session")) << "the cookie is not cleared";
  bool cleared = false;
  for (const auto& h : out->Headers("Set-Cookie")) cleared = cleared || h.starts_with("session=");
  EXPECT_TRUE(cleared);

  // The old id is dead on the server too, not only in this browser.
  Client replay;
  replay.SetCookie("session", id);
  for (const char* target : {"/internal-login/", "/new-briefing/"}) {
    auto r = replay.Get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(IsSignInArea(r->body)) << target << "\n" << r->body;
  }
}

// Without a session every instructor route shows the sign-in area and nothing happens: no
// code issued, no row written, neither counter moved.
TEST_F(Instructor, RoutesRefusedWithoutSessionChangeNothing) {
  Client instructor;
  ASSERT_TRUE(SignIn(instructor));
  auto code = AddParticipant(instructor);
  ASSERT_TRUE(code);
  ASSERT_TRUE(code->starts_with("42-"));
  const long long rows = count();

  const Fields submission =
      concat({BriefingFields("A", "B", "D", "T", "S", "L"), ParticipantFields(42, "C", "D", "E"),
              ParticipantFields(43, "F", "G", "H")});
  struct Case {
    std::string method, target;
    Fields form;
  };
  const Case cases[] = {
      {"GET", "/internal-login/", {}},
      {"POST", "/internal-login/", {{"username", std::string(kInstructorUser)}}},
      {"POST", "/search/", {{"search", ""}}},
      {"GET", "/search/", {}},
      {"POST", "/submit-form/", submission},
      {"GET", "/new-briefing/", {}},
      {"POST", "/add-participant/", {}},
      {"GET", "/add-participant/", {}},
      {"PUT", "/add-participant/", {}},
  };
  const std::string cookies[] = {"", "session=", "session=" + std::string(64, '0'),
                                 "session=" + instructor.Cookies().at("session") + "0"};
  for (const auto& cookie : cookies) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.method + " " + tc.target + " with cookie '" + cookie + "'");
      Client anyone;
      Fields headers;
      if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
      auto r = anyone.Form(tc.method, tc.target, tc.form, headers);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(IsSignInArea(r->body)) << r->body;
      for (const char* view : {"table", "rows", "briefing", "not-stored"}) {
        EXPECT_FALSE(HasId(r->body, view)) << view;
      }
      EXPECT_EQ(r->body.find("data-code="), std::string::npos);
      EXPECT_TRUE(RowIds(r->body).empty());
      EXPECT_FALSE(anyone.Cookies().contains("session"));
    }
  }
  EXPECT_EQ(count(), rows) << "a refused submission wrote rows";

  // The counters stand where the instructor left them.
  auto form = instructor.Get("/new-briefing/");
  ASSERT_TRUE(form);
  EXPECT_EQ(AttrOfId(form->body, "briefing", "data-counter"), "42");
  auto next = AddParticipant(instructor);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with("43-")) << *next;
  auto r = instructor.Post("/submit-form/", submission);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto stored = admin_->Rows();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), static_cast<std::size_t>(rows + 2));
  EXPECT_EQ((*stored)[rows][7], "C");
  EXPECT_EQ((*stored)[rows + 1][7], "F");
}

// The refusals the sign-in area shows, by their data-refused name: the ones not hidden.
std::vector<std::string> shownRefusals(std::string_view body) {
  std::vector<std::string> out;
  static const std::regex refused(R"re(<p class="refused" data-refused="([a-z-]+)"([^>]*)>)re");
  const std::string text(body);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), refused);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[2].str().find("hidden") == std::string::npos) out.push_back((*it)[1].str());
  }
  return out;
}

// An instructor action refused says why in its own words, for a whole page and for htmx
// alike: no session, a session that has ended, a request from another site (whatever the
// session). The phones' "Dieser Code wurde nicht angenommen" is never what it shows.
TEST_F(Instructor, RefusedActionsSayWhyTheyWereRefused) {
  Client live;
  ASSERT_TRUE(SignIn(live));
  Client ended;
  ASSERT_TRUE(SignIn(ended));
  const std::string endedId = ended.Cookies().at("session");
  ASSERT_TRUE(ended.Get("/logout/"));
  const Fields crossSite = {{"Sec-Fetch-Site", "cross-site"}};
  const Fields otherOrigin = {{"Origin", "http://evil.example"}};
  struct Case {
    std::string name, method, target;
    std::string session;  // the cookie sent; empty for none
    Fields headers;
    Fields form;
    std::string want;
  };
  const std::string liveId = live.Cookies().at("session");
  const Case cases[] = {
      {"no session", "POST", "/add-participant/", "", {}, {}, "session"},
      {"no session, the table", "GET", "/internal-login/", "", {}, {}, "session"},
      {"ended, a new code", "POST", "/add-participant/", endedId, {}, {}, "ended"},
      {"ended, saving",
       "POST",
       "/submit-form/",
       endedId,
       {},
       ParticipantFields(42, "A", "B", "C"),
       "ended"},
      {"ended, the form", "GET", "/new-briefing/", endedId, {}, {}, "ended"},
      {"ended, back to the list", "POST", "/internal-login/", endedId, {}, {}, "ended"},
      {"ended, the roster", "GET", "/briefing-roster/", endedId, {}, {}, "ended"},
      {"another site, a new code",
       "POST",
       "/add-participant/",
       liveId,
       crossSite,
       {},
       "other-site"},
      {"another origin, saving", "POST", "/submit-form/", liveId, otherOrigin,
       ParticipantFields(42, "A", "B", "C"), "other-site"},
      {"another site, ended too",
       "POST",
       "/add-participant/",
       endedId,
       crossSite,
       {},
       "other-site"},
      {"another site, signing out", "POST", "/logout/", liveId, crossSite, {}, "other-site"},
      {"another site, signing in",
       "POST",
       "/internal-login/",
       "",
       crossSite,
       {{"username", std::string(kInstructorUser)}, {"password", std::string(kInstructorPass)}},
       "other-site"},
      {"a wrong password",
       "POST",
       "/internal-login/",
       "",
       {},
       {{"username", std::string(kInstructorUser)}, {"password", "falsch"}},
       "instructor"},
  };
  for (const auto& tc : cases) {
    for (const bool htmx : {false, true}) {
      SCOPED_TRACE(tc.name + (htmx ? " (htmx)" : ""));
      Client c;
      if (!tc.session.empty()) c.SetCookie("session", tc.session);
      Fields headers = tc.headers;
      if (htmx) headers.emplace_back("HX-Request", "true");
      auto r = c.Form(tc.method, tc.target, tc.form, headers);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      ASSERT_TRUE(IsSignInArea(r->body)) << r->body;
      EXPECT_EQ(shownRefusals(r->body), std::vector<std::string>{tc.want}) << r->body;
      // The instructor's area is open where the refusal stands.
      EXPECT_NE(r->body.find("id=\"instructor-area\" lang=\"de\" dir=\"ltr\" open"),
                std::string::npos)
          << r->body;
    }
  }
  // Nothing happened: no code issued, nothing stored, the live session still live.
  auto form = live.Get("/new-briefing/");
  ASSERT_TRUE(form);
  EXPECT_EQ(AttrOfId(form->body, "briefing", "data-counter"), "41");
  EXPECT_EQ(count(), 3);
  // The phones' refusal stays theirs, as it was.
  Client phone;
  auto wrong = phone.Post("/external-login/", {{"login", "99-abcd"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(shownRefusals(wrong->body), std::vector<std::string>{"participant"});
  EXPECT_NE(wrong->body.find("Dieser Code wurde nicht angenommen. Code prüfen oder beim "
                             "Unterweisenden einen neuen holen."),
            std::string::npos);
}

// The steps below name only the members that differ from the defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// One instructor's submissions in turn through one server, a step a row: what each stores
// (every issued number the form carries once, never a number twice, names as typed, empty
// fields as empty rows), the page it answers with and the briefing line it logs; a store
// the database refuses, or that fails on its second row, stores nothing and is stored once
// when sent again.
TEST_F(Instructor, SubmissionsStoreEachIssuedNumberOnceAndSayWhatHappened) {
  Client c;
  ASSERT_TRUE(SignIn(c));
  using Stored = std::vector<std::vector<std::string>>;
  struct Step {
    std::string name;
    int codes;  // issued before the form is sent, the next numbers in turn
    Fields form;
    Stored stored;       // the rows the step adds, the nine written columns
    std::string page;    // an id the answer holds: "table", "nothing-stored", "not-stored"
    std::string logged;  // the whole briefing line the step logs, once; "" for none checked
    bool refuseInsert = false;
    std::function<void(const Response&)> more;  // what only this step shows
  };
  const std::vector<std::string> anke = {"Anke",  "Brandt",  "2026-12-20",
                                         "10:30", "Sachsen", "Werk 2"};
  const auto row = [](const std::vector<std::string>& briefing, std::vector<std::string> person) {
    std::vector<std::string> r = briefing;
    r.insert(r.end(), person.begin(), person.end());
    return r;
  };
  const std::vector<std::string> abc = {"A", "B", "D", "T", "S", "L"};
  const Fields briefingA = BriefingFields("A", "B", "D", "T", "S", "L");
  // Numbers 42 and 43 issued; 41 (a stored row's) and 44 (not issued yet) are read as no one.
  const Fields ankeForm = concat(
      {BriefingFields("Anke", "Brandt", "2026-12-20", "10:30", "Sachsen", "Werk 2"),
       ParticipantFields(41, "X", "X", "X"), ParticipantFields(42, "Carla", "Dietz", "Elbe GmbH"),
       ParticipantFields(43, "Finn", "Gabel", "Hafen AG"), ParticipantFields(44, "Y", "Y", "Y")});
  const std::string script = "<script>alert(1)</script>";
  const std::string bold = "<b>Fett</b> & \"Co\" 'x'";
  const std::string plus = "A+B <i> Größe 😀";
  const Fields refusedForm = concat(
      {briefingA, ParticipantFields(48, "C", "D", "E"), ParticipantFields(49, "F", "G", "H")});
  const std::vector<Step> steps = {
      {.name = "each issued number once",
       .codes = 2,
       .form = ankeForm,
       .stored = {row(anke, {"Carla", "Dietz", "Elbe GmbH"}),
                  row(anke, {"Finn", "Gabel", "Hafen AG"})},
       .page = "table",
       .logged = "&{{Anke Brandt} 2026-12-20 10:30 Sachsen Werk 2 [{42 {Carla Dietz} Elbe GmbH "
                 "[]} {43 {Finn Gabel} Hafen AG []}]}",
       .more =
           [&](const Response& r) {
             // The whole table page, newest rows first.
             EXPECT_NE(r.body.find("<html"), std::string::npos);
             EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
             auto rows = admin_->Rows();
             ASSERT_TRUE(rows);
             const auto ids = RowIds(r.body);
             ASSERT_EQ(ids.size(), rows->size());
             EXPECT_TRUE(isDescending(ids));
             EXPECT_EQ(std::to_string(ids.front()), *rows->back()[0]);
           }},
      // Said plainly, never a success page: the form again with the notice above it.
      {.name = "the same form again",
       .codes = 0,
       .form = ankeForm,
       .page = "nothing-stored",
       .logged = "&{{Anke Brandt} 2026-12-20 10:30 Sachsen Werk 2 []}",
       .more =
           [](const Response& r) {
             EXPECT_TRUE(HasId(r.body, "briefing"));
             EXPECT_FALSE(HasId(r.body, "table"));
           }},
      {.name = "the log line",
       .codes = 1,
       .form = concat({briefingA, ParticipantFields(44, "C", "D", "E")}),
       .stored = {row(abc, {"C", "D", "E"})},
       .page = "table",
       .logged = "&{{A B} D T S L [{44 {C D} E []}]}"},
      // A number is carried by any of its fields, even empty: its row has empty names.
      {.name = "empty participant fields",
       .codes = 2,
       .form =
           concat({briefingA, ParticipantFields(45, "", "", ""), {{"participant-company-46", ""}}}),
       .stored = {row(abc, {"", "", ""}), row(abc, {"", "", ""})},
       .page = "table"},
      // A field sent twice counts with its first value.
      {.name = "names as typed, shown escaped",
       .codes = 1,
       .form = concat({BriefingFields(script, "Lehr", "D", "T", "S", "L"),
                       ParticipantFields(47, bold, "Nach", plus),
                       {{"participant-last-47", "Zweit"}}}),
       .stored = {{script, "Lehr", "D", "T", "S", "L", bold, "Nach", plus}},
       .page = "table",
       .more =
           [&](const Response& r) {
             auto search = c.Post("/search/", {{"search", "Fett"}});
             ASSERT_TRUE(search);
             for (const Response* page : {&r, static_cast<const Response*>(&*search)}) {
               EXPECT_EQ(page->body.find(script), std::string::npos) << page->body;
               EXPECT_EQ(page->body.find("<b>Fett"), std::string::npos) << page->body;
               EXPECT_EQ(page->body.find("<i>"), std::string::npos) << page->body;
               EXPECT_NE(page->body.find("&lt;b&gt;Fett&lt;/b&gt; &amp; &#34;Co&#34; &#39;x&#39;"),
                         std::string::npos)
                   << page->body;
             }
             EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
             EXPECT_NE(r.body.find("A&#43;B &lt;i&gt; Größe 😀"), std::string::npos) << r.body;
           }},
      {.name = "INSERT refused",
       .codes = 2,
       .form = refusedForm,
       .page = "not-stored",
       .refuseInsert = true,
       .more =
           [&](const Response& r) {
             EXPECT_EQ(r.Header("HX-Retarget"), "#submit-status");
             EXPECT_EQ(r.Header("HX-Reswap"), "innerHTML");
             EXPECT_TRUE(server_->Proc().WaitForStderr("*DB.WriteBriefing: ", kDeadline))
                 << server_->Proc().Stderr();
           }},
      {.name = "sent again once the database takes it",
       .codes = 0,
       .form = refusedForm,
       .stored = {row(abc, {"C", "D", "E"}), row(abc, {"F", "G", "H"})},
       .page = "table"},
      {.name = "and a third time", .codes = 0, .form = refusedForm, .page = "nothing-stored"},
      // More than a TEXT column holds: the database refuses the second insert.
      {.name = "failing on the second row",
       .codes = 2,
       .form = concat({briefingA, ParticipantFields(50, "C", "D", "E"),
                       ParticipantFields(51, "F", "G", std::string(70000, 'x'))}),
       .page = "not-stored"},
      {.name = "then within the column",
       .codes = 0,
       .form = concat(
           {briefingA, ParticipantFields(50, "C", "D", "E"), ParticipantFields(51, "F", "G", "H")}),
       .stored = {row(abc, {"C", "D", "E"}), row(abc, {"F", "G", "H"})},
       .page = "table"},
  };

  long long next = 42;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (int i = 0; i < step.codes; ++i, ++next) {
      auto code = AddParticipant(c);
      ASSERT_TRUE(code) << code.error().message;
      ASSERT_TRUE(code->starts_with(std::to_string(next) + "-")) << *code;
    }
    const long long before = count();
    const std::size_t logged = server_->Proc().Stderr().size();
    if (step.refuseInsert) {
      ASSERT_TRUE(admin_->Revoke("INSERT"));
    }
    const Fields headers = step.refuseInsert ? Fields{{"HX-Request", "true"}} : Fields{};
    auto r = c.Post("/submit-form/", step.form, headers);
    if (step.refuseInsert) {
      ASSERT_TRUE(admin_->RestoreGrants());
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(HasId(r->body, step.page)) << r->body.substr(0, 2000);
    if (step.page != "not-stored") {
      EXPECT_FALSE(HasId(r->body, "not-stored"));
    }
    auto rows = admin_->Rows();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), before + step.stored.size()) << "rows stored";
    for (std::size_t i = 0; i < step.stored.size(); ++i) {
      const auto& stored = (*rows)[before + i];
      for (std::size_t col = 0; col < step.stored[i].size(); ++col) {
        EXPECT_EQ(stored[col + 1], step.stored[i][col]) << "row " << i << ", column " << col + 1;
      }
    }
    if (!step.logged.empty()) {
      // The log reaches us through a pipe, possibly after the answer did; the line starts
      // with the log's prefix.
      EXPECT_TRUE(server_->Proc().WaitForStderr(step.logged + "\n", kDeadline));
      const std::string tail = server_->Proc().Stderr().substr(logged);
      int found = 0;
      for (const auto& line : Lines(tail)) {
        if (line.size() > 20 && line.substr(20) == step.logged) {
          EXPECT_TRUE(StartsWithLogPrefix(line)) << line;
          ++found;
        }
      }
      EXPECT_EQ(found, 1) << tail;
    }
    if (step.more) step.more(*r);
  }
}

#pragma GCC diagnostic pop

// A form beyond the field cap arrives without its fields: it answers 413 and is neither
// logged as a briefing nor stored; the open participant stays open for the next form.
TEST_F(Instructor, SubmissionOverTheFieldCapAnswers413AndLogsNothing) {
  Client c;
  ASSERT_TRUE(SignIn(c));
  ASSERT_TRUE(AddParticipant(c));
  const long long before = count();
  const std::size_t logged = server_->Proc().Stderr().size();
  auto fields =
      concat({BriefingFields("A", "B", "D", "T", "S", "L"), ParticipantFields(42, "C", "D", "E")});
  for (int i = 0; i < 10001; ++i) fields.emplace_back("x" + std::to_string(i), "");
  auto r = c.Post("/submit-form/", fields);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(r->body.starts_with("413: Das Formular ist zu groß")) << r->body;
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(count(), before);

  // The same briefing within the caps is stored and is the only one logged.
  auto ok = c.Post("/submit-form/", concat({BriefingFields("A", "B", "D", "T", "S", "L"),
                                            ParticipantFields(42, "C", "D", "E")}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  ASSERT_TRUE(server_->Proc().WaitForStderr("[{42 {C D} E []}]}\n", kDeadline));
  EXPECT_EQ(count(), before + 1);
  const auto messages = logMessages(server_->Proc().Stderr().substr(logged));
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("&{"); }),
            1)
      << server_->Proc().Stderr().substr(logged);
}

// Codes issued and submissions sent at the same time: every number is issued once, and
// every issued number is read by exactly one submission.
TEST_F(Instructor, ParallelCodesAndSubmissionsShareNoNumber) {
  Client c;
  ASSERT_TRUE(SignIn(c));
  const std::string session = c.Cookies().at("session");
  constexpr int kCodes = 100, kSubmissions = 8;
  std::vector<std::string> codes(kCodes);
  std::vector<std::thread> workers;
  for (int i = 0; i < kCodes; ++i) {
    workers.emplace_back([&, i] {
      Client own;
      own.SetCookie("session", session);
      if (auto code = AddParticipant(own)) codes[i] = *code;
    });
  }
  for (auto& w : workers) w.join();
  workers.clear();
  std::set<long long> numbers;
  for (const auto& code : codes) {
    ASSERT_FALSE(code.empty()) << "a code was not issued";
    numbers.insert(std::stoll(code.substr(0, code.find('-'))));
  }
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kCodes)) << "a number was issued twice";
  EXPECT_EQ(*numbers.begin(), 42);
  EXPECT_EQ(*numbers.rbegin(), 41 + kCodes);

  const long long before = count();
  Fields form = BriefingFields("A", "B", "D", "T", "S", "L");
  for (long long n : numbers) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // a GCC 12 false positive (its bug 105651)
    const auto f = ParticipantFields(n, "P" + std::to_string(n), "Q", "R");
#pragma GCC diagnostic pop
    form.insert(form.end(), f.begin(), f.end());
  }
  for (int i = 0; i < kSubmissions; ++i) {
    workers.emplace_back([&] {
      Client own;
      own.SetCookie("session", session);
      EXPECT_TRUE(own.Post("/submit-form/", form));
    });
  }
  for (auto& w : workers) w.join();
  auto rows = admin_->Rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(before + kCodes));
  std::set<std::string> stored;
  for (long long i = before; i < before + kCodes; ++i) stored.insert(*(*rows)[i][7]);
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kCodes)) << "a number was stored twice";
}

// A list that cannot be read is said to be unreadable, with status 200.
TEST_F(Instructor, UnreadableTableIsSaidSo) {
  Client c;
  ASSERT_TRUE(SignIn(c));
  ASSERT_TRUE(AddParticipant(c));
  ASSERT_TRUE(admin_->Revoke("SELECT"));
  struct Case {
    std::string target;
    Fields form;
    std::string logged;
  };
  const Case cases[] = {
      {"/internal-login/", {}, "DisplayTable: "},
      {"/search/", {{"search", "a"}}, "DisplayResults: db.ReadByName(r.PostFormValue()): "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = c.Post(tc.target, tc.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("class=\"read-failed\""), std::string::npos) << r->body;
    EXPECT_TRUE(RowIds(r->body).empty());
    EXPECT_TRUE(server_->Proc().WaitForStderr(tc.logged, kDeadline)) << server_->Proc().Stderr();
  }
  // A store is sealed from the rows it reads back: one that cannot read stores nothing
  // (never a row without its seal), says why, and keeps the form's number open.
  auto refused = c.Post("/submit-form/", concat({BriefingFields("A", "B", "D", "T", "S", "L"),
                                                 ParticipantFields(42, "C", "D", "E")}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_TRUE(HasId(refused->body, "not-stored")) << refused->body;
  EXPECT_NE(refused->body.find("SELECT command denied"), std::string::npos);
  ASSERT_TRUE(admin_->RestoreGrants());
  EXPECT_EQ(count(), 3) << "nothing was stored";
}

class Search : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWith({
        {1, "Ina", "Lehr", "Anna", "Meier", "Nord"},
        {2, "Meike", "Schulz", "Tom", "Berg", "Ost"},
        {3, "Ina", "Lehr", "aXn", "Roth", "Sued"},
        {4, "Ina", "Lehr", "Sean", "O'Brien", "West"},
        {5, "Karl", "Stein", "Jo", "Ohmeier", "Mitte"},
        {6, "Ina", "Lehr", "Udo", "Rot", "Meierei"},
    }));
  }
};

TEST_F(Search, MatchesNamesInReverseDeliveryOrder) {
  struct Case {
    std::string search;
    std::vector<long long> want;
  };
  const Case cases[] = {
      {"mei", {5, 2, 1}},       {"MEI", {5, 2, 1}},
      {"a_n", {3, 1}},          {"'", {4}},
      {"' OR '1'='1", {}},      {"\"", {}},
      {"", {6, 5, 4, 3, 2, 1}}, {"%", {6, 5, 4, 3, 2, 1}},
      {"Meierei", {}},  // the company is not searched
      {"Lehr", {6, 4, 3, 1}},   {"nobody", {}},
  };
  Client c;
  ASSERT_TRUE(SignIn(c));
  for (const auto& tc : cases) {
    SCOPED_TRACE("search '" + tc.search + "'");
    auto r = c.Post("/search/", {{"search", tc.search}}, {{"HX-Request", "true"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(RowIds(r->body), tc.want) << r->body;
    EXPECT_FALSE(HasId(r->body, "table")) << "rows alone, not the table view";
    if (tc.want.empty()) {
      EXPECT_NE(r->body.find("class=\"empty\""), std::string::npos) << r->body;
    }
  }
  // Without a field the search lists every row; the query string is no field.
  for (const char* target : {"/search/", "/search/?search=Meike"}) {
    SCOPED_TRACE(target);
    auto all = c.Post(target, {}, {{"HX-Request", "true"}});
    ASSERT_TRUE(all);
    EXPECT_EQ(RowIds(all->body), (std::vector<long long>{6, 5, 4, 3, 2, 1}));
  }
  // A search without scripts gets the whole page: the table view with the rows found.
  auto whole = c.Post("/search/", {{"search", "mei"}});
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->body.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_TRUE(HasId(whole->body, "table"));
  EXPECT_EQ(RowIds(whole->body), (std::vector<long long>{5, 2, 1}));
}

}  // namespace
}  // namespace app
