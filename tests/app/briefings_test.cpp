// Open briefings owned by instructor sessions, through the real binary and database:
// several instructors on one account at the same time, a page of a briefing this process
// does not hold (after a restart), a form without the briefing field, the roster of one
// briefing in step across its pages, and taking up a briefing whose session ended.
#include "tests/app/app_support.hpp"

#include <regex>

namespace app {
namespace {

using support::http::Client;
using support::http::Fields;

const Fields kHtmx = {{"HX-Request", "true"}};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// One instructor's browser: its session, its page of the open briefing and the codes it
// issued.
struct Instructor {
  Client c;
  std::string briefing;  // the id the page's form carries
  std::vector<long long> numbers;

  void Open() {
    ASSERT_TRUE(SignIn(c)) << "sign-in";
    auto form = c.Get("/new-briefing/", kHtmx);
    ASSERT_TRUE(form);
    briefing = AttrOfId(form->body, "briefing", "data-briefing");
    ASSERT_TRUE(std::regex_match(briefing, std::regex("[0-9a-f]{32}"))) << form->body;
  }
  long long Add() {
    auto code = AddParticipant(c, {{"briefing", briefing}});
    EXPECT_TRUE(code) << code.error().message;
    if (!code) return -1;
    const long long n = std::stoll(code->substr(0, code->find('-')));
    numbers.push_back(n);
    return n;
  }
  // The form as this page holds it: its briefing, its fields and its participants.
  Fields Form(const std::string& location, const std::string& prefix) const {
    Fields f = BriefingFields("Ina", "Lehr", "2026-12-20", "09:00", "Bayern", location);
    if (!briefing.empty()) f.push_back({"briefing", briefing});
    for (const long long n : numbers) {
      for (auto& p : ParticipantFields(n, prefix + std::to_string(n), "Teil", "Firma")) {
        f.push_back(p);
      }
    }
    return f;
  }
};

class Briefings : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  }
  std::vector<Row> stored() {
    auto rows = admin_->Query(
        "SELECT location, participant_first FROM quendral.quendral WHERE id > 41 ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<Row>{};
  }
  void restart() {
    server_.reset();
    ASSERT_TRUE(WaitForFreePort());
    auto s = Server::Start({StandardEnv(accounts_), false, true, {}});
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
  }
};

TEST_F(Briefings, TwoInstructorsOnOneAccountEachStoreExactlyTheirOwn) {
  Instructor a, b;
  ASSERT_NO_FATAL_FAILURE(a.Open());
  ASSERT_NO_FATAL_FAILURE(b.Open());
  EXPECT_NE(a.briefing, b.briefing);
  // Interleaved, as two rooms at once: one rising counter for the whole process.
  EXPECT_EQ(a.Add(), 42);
  EXPECT_EQ(b.Add(), 43);
  EXPECT_EQ(a.Add(), 44);
  EXPECT_EQ(b.Add(), 45);

  // Neither page shows the other's participants.
  auto formA = a.c.Get("/new-briefing/", kHtmx);
  ASSERT_TRUE(formA);
  EXPECT_TRUE(HasId(formA->body, "participant-42"));
  EXPECT_FALSE(HasId(formA->body, "participant-43")) << formA->body;
  auto rosterB = b.c.Get("/briefing-roster/?briefing=" + b.briefing, kHtmx);
  ASSERT_TRUE(rosterB);
  EXPECT_TRUE(contains(rosterB->body, "data-number=\"43\""));
  EXPECT_FALSE(contains(rosterB->body, "data-number=\"42\"")) << rosterB->body;

  // A's form with B's numbers smuggled in stores only A's.
  Fields smuggled = a.Form("Halle A", "A");
  for (auto& p : ParticipantFields(43, "Fremd", "Teil", "Firma")) smuggled.push_back(p);
  auto sa = a.c.Post("/submit-form/", smuggled);
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->status, 200);
  auto sb = b.c.Post("/submit-form/", b.Form("Halle B", "B"));
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->status, 200);
  EXPECT_FALSE(contains(sb->body, "bereits gespeichert")) << sb->body;
  EXPECT_EQ(stored(),
            (std::vector<Row>{
                {"Halle A", "A42"}, {"Halle A", "A44"}, {"Halle B", "B43"}, {"Halle B", "B45"}}));
}

TEST_F(Briefings, AStalePageAfterARestartIsRefusedWithItsNamesWhileTheLiveOneStores) {
  Instructor before;
  ASSERT_NO_FATAL_FAILURE(before.Open());
  before.Add();
  before.Add();
  ASSERT_EQ(before.numbers, (std::vector<long long>{42, 43}));
  ASSERT_NO_FATAL_FAILURE(restart());

  // After the restart the numbers are issued again, to a new briefing.
  Instructor live;
  ASSERT_NO_FATAL_FAILURE(live.Open());
  live.Add();
  live.Add();
  ASSERT_EQ(live.numbers, (std::vector<long long>{42, 43}));

  // The page from before the restart, sent by a session signed in again.
  Client again;
  ASSERT_TRUE(SignIn(again));
  auto refused = again.Post("/submit-form/", before.Form("Alt", "Vorher"), kHtmx);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_TRUE(HasId(refused->body, "briefing-refused")) << refused->body;
  EXPECT_TRUE(contains(refused->body, "neu gestartet")) << refused->body;
  EXPECT_TRUE(contains(refused->body, "Nr. 42: Vorher42 Teil, Firma")) << refused->body;
  EXPECT_TRUE(contains(refused->body, "Nr. 43: Vorher43 Teil, Firma")) << refused->body;
  EXPECT_FALSE(contains(refused->body, "bereits gespeichert")) << refused->body;
  EXPECT_TRUE(stored().empty());
  // Its roster says so too, and its typing is kept nowhere.
  auto roster = again.Get("/briefing-roster/?briefing=" + before.briefing, kHtmx);
  ASSERT_TRUE(roster);
  EXPECT_TRUE(contains(roster->body, "data-stale=\"unknown\"")) << roster->body;

  auto ok = live.c.Post("/submit-form/", live.Form("Neu", "Live"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(stored(), (std::vector<Row>{{"Neu", "Live42"}, {"Neu", "Live43"}}));
  // Sent once more it is this briefing's own numbers that are said to be stored.
  auto twice = live.c.Post("/submit-form/", live.Form("Neu", "Live"), kHtmx);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(contains(twice->body, "Die Teilnehmer Nr. 42, 43 sind bereits gespeichert"))
      << twice->body;
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Briefings, APhoneAfterARestartIsToldItsSignInWasLostInItsLanguage) {
  Instructor a;
  ASSERT_NO_FATAL_FAILURE(a.Open());
  auto code = AddParticipant(a.c, {{"briefing", a.briefing}});
  ASSERT_TRUE(code);
  Client phone;
  auto in = phone.Post("/external-login/", {{"login", *code}});
  ASSERT_TRUE(in);
  ASSERT_TRUE(phone.Cookies().contains("participant"));
  auto fresh = phone.Get("/");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(contains(fresh->body, "data-lost"));
  ASSERT_NO_FATAL_FAILURE(restart());

  struct Case {
    std::string language, path, text;
  } cases[] = {
      {"de", "/", "weil der Server neu gestartet wurde"},
      {"de", "/display-question-42-1/", "weil der Server neu gestartet wurde"},
      {"pl", "/", "ponieważ serwer został uruchomiony ponownie"},
      {"en", "/", "because the server was restarted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + " " + c.path);
    auto r = phone.Post(c.path, {{"answer", "1"}}, {{"Accept-Language", c.language}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(contains(r->body, "data-lost")) << r->body;
    EXPECT_TRUE(contains(r->body, c.text)) << r->body;
    EXPECT_TRUE(IsLandingPage(r->body) || c.language != "de") << r->body;
  }
  // A phone that never signed in gets the plain sign-in.
  Client other;
  auto plain = other.Get("/");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(contains(plain->body, "data-lost"));
}

TEST_F(Briefings, AFormWithoutTheFieldIsTakenForItsSessionsBriefing) {
  Instructor a, b;
  ASSERT_NO_FATAL_FAILURE(a.Open());
  ASSERT_NO_FATAL_FAILURE(b.Open());
  a.Add();
  b.Add();
  // An older page sends no briefing field.
  Fields old = BriefingFields("Ina", "Lehr", "2026-12-20", "09:00", "Bayern", "Ohne");
  for (const long long n : {42, 43}) {
    for (auto& p : ParticipantFields(n, "Alt" + std::to_string(n), "Teil", "Firma")) {
      old.push_back(p);
    }
  }
  auto r = b.c.Post("/submit-form/", old);
  ASSERT_TRUE(r);
  EXPECT_EQ(stored(), (std::vector<Row>{{"Ohne", "Alt43"}})) << "43 is b's, 42 stays a's";
  auto ra = a.c.Post("/submit-form/", a.Form("Mit", "A"));
  ASSERT_TRUE(ra);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Briefings, FieldsTypedInOnePageReachTheRosterOfItsOtherPages) {
  Instructor a;
  ASSERT_NO_FATAL_FAILURE(a.Open());
  a.Add();
  auto kept = a.c.Post("/keep-fields/", {{"briefing", a.briefing},
                                         {"location", "Werk 2, Halle 4"},
                                         {"participant-last-42", "Nowak"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 204);
  auto roster = a.c.Get("/briefing-roster/?briefing=" + a.briefing, kHtmx);
  ASSERT_TRUE(roster);
  EXPECT_TRUE(contains(roster->body, R"(data-field="location" data-value="Werk 2, Halle 4")"))
      << roster->body;
  EXPECT_TRUE(contains(roster->body, R"(data-last="Nowak" data-last-from="instructor")"))
      << roster->body;

  // Fields kept for a briefing the session does not hold go nowhere.
  auto stray = a.c.Post("/keep-fields/", {{"briefing", std::string(32, 'a')}, {"location", "X"}});
  ASSERT_TRUE(stray);
  auto form = a.c.Get("/new-briefing/", kHtmx);
  ASSERT_TRUE(form);
  EXPECT_TRUE(contains(form->body, "Werk 2, Halle 4")) << form->body;
}

TEST_F(Briefings, ABriefingWhoseSessionEndedIsListedAndTakenUp) {
  Instructor a;
  ASSERT_NO_FATAL_FAILURE(a.Open());
  a.Add();
  a.Add();
  ASSERT_TRUE(a.c.Post("/keep-fields/", {{"briefing", a.briefing},
                                         {"instructor-first", "Ina"},
                                         {"instructor-last", "Lehr"},
                                         {"location", "Halle 3"}}));
  Instructor b;
  ASSERT_NO_FATAL_FAILURE(b.Open());
  auto none = b.c.Get("/open-briefings/", kHtmx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(contains(none->body, "Offene Unterweisungen")) << "a's session is live";

  ASSERT_TRUE(a.c.Post("/logout/", {}));
  auto listed = b.c.Get("/open-briefings/", kHtmx);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(contains(listed->body, "Offene Unterweisungen")) << listed->body;
  EXPECT_TRUE(contains(listed->body, "Ina Lehr")) << listed->body;
  EXPECT_TRUE(contains(listed->body, "Ort: Halle 3")) << listed->body;
  EXPECT_TRUE(contains(listed->body, "2 Teilnehmer")) << listed->body;
  EXPECT_TRUE(contains(listed->body, a.briefing)) << listed->body;

  auto taken = b.c.Post("/take-up-briefing/", {{"briefing", a.briefing}}, kHtmx);
  ASSERT_TRUE(taken);
  EXPECT_EQ(AttrOfId(taken->body, "briefing", "data-briefing"), a.briefing) << taken->body;
  EXPECT_TRUE(HasId(taken->body, "participant-42"));
  EXPECT_TRUE(HasId(taken->body, "participant-43"));

  // A signs in again; the page that held the briefing before stores nothing and says so.
  ASSERT_TRUE(SignIn(a.c));
  auto stale = a.c.Post("/submit-form/", a.Form("Halle 3", "A"), kHtmx);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(contains(stale->body, "übernommen")) << stale->body;
  EXPECT_TRUE(stored().empty());
  auto roster = a.c.Get("/briefing-roster/?briefing=" + a.briefing, kHtmx);
  ASSERT_TRUE(roster);
  EXPECT_TRUE(contains(roster->body, "data-stale=\"taken-up\"")) << roster->body;

  b.briefing = a.briefing;
  b.numbers = a.numbers;
  ASSERT_TRUE(b.c.Post("/submit-form/", b.Form("Halle 3", "B")));
  EXPECT_EQ(stored(), (std::vector<Row>{{"Halle 3", "B42"}, {"Halle 3", "B43"}}));
  auto gone = b.c.Get("/open-briefings/", kHtmx);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(contains(gone->body, "Offene Unterweisungen"));
}

// A participant stored, one withdrawn, and a code stored without being used: with the delay
// shortened to nothing they are forgotten: their quiz pages answer as an unknown page does,
// their phones' seats are free (the phone is told its sign-in was lost) and the unused code
// signs no one in. With the day as it is everything stays as it was.
TEST_F(Briefings, StoredAndWithdrawnParticipantsAreForgottenADayLater) {
  struct Case {
    std::string after;
    bool forgotten;
  } cases[] = {{"86400", false}, {"0", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE("QUENDRAL_FORGET_AFTER_S=" + tc.after);
    server_.reset();
    ASSERT_TRUE(WaitForFreePort());
    ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41, {{"QUENDRAL_FORGET_AFTER_S", tc.after}}));
    Instructor a;
    ASSERT_NO_FATAL_FAILURE(a.Open());
    std::vector<std::string> codes;
    for (int i = 0; i < 3; ++i) {
      auto code = AddParticipant(a.c, {{"briefing", a.briefing}});
      ASSERT_TRUE(code) << code.error().message;
      codes.push_back(*code);
      a.numbers.push_back(std::stoll(code->substr(0, code->find('-'))));
    }
    ASSERT_EQ(a.numbers, (std::vector<long long>{42, 43, 44}));
    // 42 is stored, 43 withdrawn, 44 stored without its code being used.
    Client storedPhone, withdrawnPhone;
    for (auto [phone, n] : {std::pair{&storedPhone, 0}, std::pair{&withdrawnPhone, 1}}) {
      ASSERT_TRUE(phone->Post("/external-login/", {{"login", codes[n]}}));
      const std::string number = std::to_string(a.numbers[n]);
      auto named = phone->Post("/display-question-" + number + "-0/",
                               {{"participant-first-" + number, "Ann"}});
      ASSERT_TRUE(named);
      ASSERT_TRUE(HasId(named->body, "question")) << named->body;
    }
    ASSERT_TRUE(
        a.c.Post("/withdraw-participant/", {{"briefing", a.briefing}, {"participant", "43"}}));
    auto sent = a.c.Post("/submit-form/", a.Form("Halle 5", "P"));
    ASSERT_TRUE(sent);
    ASSERT_EQ(stored().size(), 2u);

    struct Phone {
      Client* c;
      std::string quiz, before;  // a quiz route, and what it shows until it is forgotten
    } phones[] = {{&storedPhone, "/display-question-42-1/", "results"},
                  {&withdrawnPhone, "/display-question-43-1/", "removed"}};
    const auto isForgotten = [&](Phone& p) {
      auto seat = p.c->Get("/phone-stored/");
      auto quiz = p.c->Post(p.quiz, {{"answer", "1"}});
      auto unknown = p.c->Post("/display-question-42-9/", {{"answer", "1"}});
      if (!seat || !quiz || !unknown) return false;
      return seat->status == 204 && quiz->body == unknown->body &&
             contains(quiz->body, "data-lost");
    };
    for (auto& p : phones) {
      SCOPED_TRACE(p.quiz);
      if (!tc.forgotten) {
        auto quiz = p.c->Post(p.quiz, {{"answer", "1"}});
        ASSERT_TRUE(quiz);
        EXPECT_TRUE(HasId(quiz->body, p.before)) << quiz->body;
        EXPECT_FALSE(isForgotten(p));
        continue;
      }
      // Forgotten by a thread of the server's own: asked until it is, within a deadline.
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while (!isForgotten(p) && std::chrono::steady_clock::now() < deadline) {
      }
      EXPECT_TRUE(isForgotten(p));
    }
    auto seat = storedPhone.Get("/phone-stored/");
    ASSERT_TRUE(seat);
    EXPECT_EQ(seat->status, tc.forgotten ? 204 : 200);
    // The code stored unused signs no one in once forgotten; until then it does.
    Client late;
    auto in = late.Post("/external-login/", {{"login", codes[2]}});
    ASSERT_TRUE(in);
    EXPECT_EQ(late.Cookies().contains("participant"), !tc.forgotten) << in->body;
    // The other roads go on: the next briefing stores as ever.
    a.numbers = {};
    ASSERT_TRUE(AddParticipant(a.c, {}));
  }
}

}  // namespace
}  // namespace app
