// Question catalogues through the real binary: the briefing form offers them, the first
// code of a briefing fixes its choice, every phone of that briefing takes that catalogue's
// questions in its own language, and a briefing that chooses nothing takes the built-in one.
#include "tests/app/app_support.hpp"

#include <regex>

namespace app {
namespace {

using support::http::Client;
using support::http::Fields;

// Four questions; the right answers' IDs are 1, 0, 2 and 1.
constexpr const char* kFour =
    "Thema: Vier Fragen zur Leiter\n"
    "Frage: Wann prüfen Sie die Leiter?\n- Einmal im Jahr\n+ Vor jeder Benutzung\n"
    "Frage: Welcher Anstellwinkel?\n+ 65 bis 75 Grad\n- 85 bis 90 Grad\n"
    "Frage: Wie weit über die Austrittsstelle?\n- Gar nicht\n- 20 Zentimeter\n+ 1 Meter\n"
    "Frage: Was tun Sie vor der Stehleiter?\n- Nichts\n+ Die Spreizsicherung spannen\n";
constexpr const char* kFourPolish =
    "Thema: Cztery pytania o drabinę\n"
    "Frage: Kiedy sprawdzasz drabinę?\n- Raz w roku\n+ Przed każdym użyciem\n"
    "Frage: Jaki kąt ustawienia?\n+ Od 65 do 75 stopni\n- Od 85 do 90 stopni\n"
    "Frage: Ile ponad miejsce zejścia?\n- Wcale\n- 20 centymetrów\n+ 1 metr\n"
    "Frage: Co robisz przed wejściem na drabinę rozstawną?\n- Nic\n+ Napinam zabezpieczenie\n";

std::string route(long long n, int k) {
  return "/display-question-" + std::to_string(n) + "-" + std::to_string(k) + "/";
}

bool contains(const std::string& body, std::string_view text) {
  return body.find(text) != std::string::npos;
}

class Catalogue : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(
        StartWith({SeedRow{.id = 41}}, {},
                  {{"catalogues/vier.txt", kFour}, {"catalogues/vier.pl.txt", kFourPolish}}));
    ASSERT_TRUE(SignIn(instructor_));
  }

  // Signs the phone in with the code and enters its names; returns the participant's number.
  long long join(Client& phone, const std::string& code, const Fields& headers = {}) {
    auto r = phone.Post("/external-login/", {{"login", code}}, headers);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return -1;
    const std::string number = AttrOfId(r->body, "participant-form", "data-participant");
    EXPECT_FALSE(number.empty()) << r->body;
    return number.empty() ? -1 : std::stoll(number);
  }

  // Posts the answers to routes 1 … n and returns the last page.
  std::string answerAll(Client& phone, long long n, const std::vector<std::string>& answers,
                        const Fields& headers = {}) {
    std::string last;
    for (std::size_t k = 0; k < answers.size(); ++k) {
      auto r = phone.Post(route(n, static_cast<int>(k + 1)), {{"answer", answers[k]}}, headers);
      EXPECT_TRUE(r) << r.error().message;
      if (!r) return "";
      EXPECT_EQ(r->status, 200) << r->body;
      last = r->body;
    }
    return last;
  }

  // Whether routes 1 … n of participant n exist (each answers 500 without an answer) and
  // route n + 1 does not (it shows what "/" shows the phone).
  static bool routesEnd(Client& phone, long long id, int n, const Fields& headers = {}) {
    bool ok = true;
    for (int k = 1; k <= n; ++k) {
      auto r = phone.Post(route(id, k), {}, headers);
      ok = ok && r && r->status == 500;
      EXPECT_TRUE(r && r->status == 500) << "route " << k;
    }
    auto beyond = phone.Post(route(id, n + 1), {}, headers);
    auto landing = phone.Get("/", headers);
    EXPECT_TRUE(beyond && landing && beyond->status == 200 && beyond->body == landing->body)
        << "route " << n + 1;
    return ok && beyond && landing && beyond->body == landing->body;
  }

  static bool passed(const std::string& page) {
    return HasId(page, "results") && !HasId(page, "question");
  }
  static bool repeated(const std::string& page) {
    return HasId(page, "results") && AttrOfId(page, "question", "data-index") == "0";
  }

  Client instructor_;
};

// Every option of the form's topic choice: "name*=Title [languages]", * for the selected one.
std::vector<std::string> offeredTopics(const std::string& body) {
  static const std::regex option(
      R"re(<option value="([^"]*)"( selected)?(?: data-languages="([^"]*)")?>([^<]*)</option>)re");
  std::vector<std::string> offered;
  for (std::sregex_iterator it(body.begin(), body.end(), option), e; it != e; ++it) {
    offered.push_back((*it)[1].str() + ((*it)[2].matched ? "*" : "") + "=" + (*it)[4].str() +
                      ((*it)[3].matched ? " [" + (*it)[3].str() + "]" : ""));
  }
  return offered;
}

// With nothing taught yet the form asks for a choice before the first code: every topic by
// title with the languages its questions come in, the built-in sums last.
TEST_F(Catalogue, TheFormAsksForATopicAndOffersTheBuiltInOneLast) {
  auto form = instructor_.Get("/new-briefing/");
  ASSERT_TRUE(form) << form.error().message;
  ASSERT_EQ(form->status, 200);
  const std::string all = "Deutsch, Englisch, Polnisch, Türkisch, Rumänisch, Ukrainisch, Arabisch";
  EXPECT_EQ(offeredTopics(form->body), (std::vector<std::string>{
                                           ".*=Bitte Thema wählen",
                                           "bildschirmarbeit=Arbeiten am Bildschirm [" + all + "]",
                                           "brandschutz=Feuerlöscher und Fluchtwege [" + all + "]",
                                           "leitern=Sicherer Umgang mit Leitern [" + all + "]",
                                           "vier=Vier Fragen zur Leiter [Deutsch, Polnisch]",
                                           "=Beispiel: Rechenfragen [Deutsch]",
                                       }))
      << form->body;
  EXPECT_TRUE(contains(form->body, "name=\"catalogue\"")) << form->body;
  // Nothing chosen, no languages to name yet.
  EXPECT_TRUE(
      contains(form->body, "<p id=\"catalogue-languages\" class=\"hint topic-languages\" hidden>"))
      << form->body;
}

// A code asked for before a topic is chosen is refused with a notice and issues nothing:
// beside the choice for htmx, above the whole form for a browser without scripts, which
// keeps what was typed. A request without the field still takes the built-in topic.
TEST_F(Catalogue, ACodeBeforeATopicIsChosenGetsANoticeAndNoNumber) {
  const std::string notice = "Bitte wählen Sie zuerst unter „Fragen zum Thema“ ein Thema.";
  auto htmx =
      instructor_.Form("POST", "/add-participant/", {{"catalogue", "."}}, {{"HX-Request", "true"}});
  ASSERT_TRUE(htmx) << htmx.error().message;
  EXPECT_EQ(htmx->status, 200);
  EXPECT_EQ(htmx->Header("HX-Retarget"), "#catalogue-note");
  EXPECT_EQ(htmx->Header("HX-Reswap"), "innerHTML");
  EXPECT_TRUE(contains(htmx->body, notice)) << htmx->body;
  EXPECT_FALSE(contains(htmx->body, "data-code")) << htmx->body;

  Fields whole = BriefingFields("Ina", "Lehr", "2026-12-20", "09:00", "Bayern", "Halle 3");
  whole.push_back({"catalogue", "."});
  auto plain = instructor_.Post("/add-participant/", whole);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 200);
  EXPECT_TRUE(HasId(plain->body, "topic-refused")) << plain->body;
  EXPECT_TRUE(contains(plain->body, notice)) << plain->body;
  EXPECT_TRUE(HasId(plain->body, "briefing")) << "the form again, below the notice";
  EXPECT_TRUE(contains(plain->body, "value=\"Halle 3\"")) << "what was typed is kept";
  EXPECT_TRUE(contains(plain->body, "<option value=\".\" selected>Bitte Thema wählen</option>"))
      << plain->body;
  EXPECT_FALSE(contains(plain->body, "data-code")) << plain->body;

  // Neither took a number, and a room link does not open either.
  auto room = instructor_.Form("POST", "/room-join/", {{"catalogue", "."}, {"limit", "20"}},
                               {{"HX-Request", "true"}});
  ASSERT_TRUE(room);
  EXPECT_TRUE(contains(room->body, "Bitte wählen Sie zuerst unter „Fragen zum Thema“ ein Thema"))
      << room->body;
  EXPECT_FALSE(contains(room->body, "/join/")) << room->body;

  auto code = AddParticipant(instructor_);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_TRUE(code->starts_with("42-")) << *code;
  Client phone;
  const long long n = join(phone, *code);
  ASSERT_EQ(n, 42);
  auto q0 = phone.Post(route(n, 0), ParticipantFields(n, "Mia", "Muster", "Acme"));
  ASSERT_TRUE(q0);
  EXPECT_TRUE(contains(q0->body, "Beispiel: Rechenfragen")) << q0->body;
}

// The topic a briefing's first code took is the one every later form preselects, with its
// languages named; the built-in sums never are. A restart reads it from the stored topics.
TEST_F(Catalogue, TheFormPreselectsTheTopicTakenLastAlsoAfterARestart) {
  const std::string ladders = "leitern*=Sicherer Umgang mit Leitern";
  const auto preselected = [](const std::string& body) {
    for (const auto& o : offeredTopics(body)) {
      if (o.find("*=") != std::string::npos) return o.substr(0, o.find(" ["));
    }
    return std::string("(none)");
  };
  auto first = AddParticipant(instructor_, {{"catalogue", "leitern"}});
  ASSERT_TRUE(first);
  // Another instructor session's new briefing starts on it.
  Client other;
  ASSERT_TRUE(SignIn(other));
  auto form = other.Get("/new-briefing/");
  ASSERT_TRUE(form);
  EXPECT_EQ(preselected(form->body), ladders) << form->body;
  EXPECT_FALSE(contains(form->body, "Bitte Thema wählen")) << form->body;
  EXPECT_TRUE(contains(form->body,
                       "<p id=\"catalogue-languages\" class=\"hint topic-languages\">Fragen "
                       "auf: <span>Deutsch, Englisch, Polnisch, Türkisch, Rumänisch, Ukrainisch, "
                       "Arabisch</span></p>"))
      << form->body;
  // The sums taken by the other session leave the preselection as it was.
  ASSERT_TRUE(AddParticipant(other, {{"catalogue", ""}}));
  Client third;
  ASSERT_TRUE(SignIn(third));
  form = third.Get("/new-briefing/");
  ASSERT_TRUE(form);
  EXPECT_EQ(preselected(form->body), ladders) << form->body;

  // Stored, then Quendral restarts: the stored topic is the one taken last.
  Client phone;
  const long long n = join(phone, *first);
  ASSERT_GT(n, 0);
  Fields submission = BriefingFields("Ina", "Lehr", "2026-12-20", "09:00", "Bayern", "Hof");
  for (auto& f : ParticipantFields(n, "Mia", "Muster", "Acme")) submission.push_back(f);
  auto stored = instructor_.Post("/submit-form/", submission);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200);
  server_.reset();
  auto restarted =
      Server::Start({StandardEnv(accounts_),
                     false,
                     true,
                     {{"catalogues/vier.txt", kFour}, {"catalogues/vier.pl.txt", kFourPolish}}});
  ASSERT_TRUE(restarted) << restarted.error().message;
  server_ = std::move(*restarted);
  Client after;
  ASSERT_TRUE(SignIn(after));
  form = after.Get("/new-briefing/");
  ASSERT_TRUE(form);
  EXPECT_EQ(preselected(form->body), ladders) << form->body;
}

// The first code fixes four questions for the whole briefing: routes 0 … 4, the page counts
// to 4, all right passes, one wrong repeats; a Polish phone reads the Polish texts and
// passes with the same answer IDs.
TEST_F(Catalogue, TheFirstCodeFixesTheBriefingsCatalogue) {
  auto first = AddParticipant(instructor_, {{"catalogue", "vier"}});
  auto second = AddParticipant(instructor_, {{"catalogue", "leitern"}});
  auto third = AddParticipant(instructor_);
  ASSERT_TRUE(first && second && third);
  // The roster names the topic the first code fixed, on the form and as it follows the phones.
  const Fields htmx = {{"HX-Request", "true"}};
  auto form = instructor_.Get("/new-briefing/", htmx);
  ASSERT_TRUE(form);
  EXPECT_TRUE(contains(form->body, "Thema: <span>Vier Fragen zur Leiter</span>")) << form->body;
  auto roster = instructor_.Get("/briefing-roster/", htmx);
  ASSERT_TRUE(roster);
  EXPECT_TRUE(contains(roster->body, "data-topic=\"Vier Fragen zur Leiter\"")) << roster->body;

  Client german;
  const Fields de = {{"Accept-Language", "de-DE,de;q=0.9"}};
  const long long a = join(german, *first, de);
  ASSERT_GT(a, 0);
  auto names = german.Post(route(a, 0), ParticipantFields(a, "Jan", "Nowak", "Bau AG"), de);
  ASSERT_TRUE(names);
  EXPECT_TRUE(contains(names->body, "Frage 1 von 4")) << names->body;
  EXPECT_TRUE(contains(names->body, "Vier Fragen zur Leiter")) << names->body;
  EXPECT_TRUE(contains(names->body, "Wann prüfen Sie die Leiter?")) << names->body;
  // Routes 1 … 4 exist and want an answer; route 5 is none: this phone's step, as at "/".
  EXPECT_TRUE(routesEnd(german, a, 4, de));

  EXPECT_TRUE(CheckedAnswers(names->body).empty()) << "nothing chosen yet";
  const std::string again = answerAll(german, a, {"1", "0", "1", "1"}, de);
  EXPECT_TRUE(repeated(again)) << "one wrong repeats";
  EXPECT_EQ(CheckedAnswers(again), std::vector<std::string>{"1"}) << again;
  // The first answer, ID 0, is a choice like any other: the repeat shows it chosen.
  const std::string zero = answerAll(german, a, {"0", "0", "2", "1"}, de);
  EXPECT_TRUE(repeated(zero)) << zero;
  EXPECT_EQ(CheckedAnswers(zero), std::vector<std::string>{"0"}) << zero;
  EXPECT_TRUE(passed(answerAll(german, a, {"1", "0", "2", "1"}, de)));

  Client polish;
  const Fields pl = {{"Accept-Language", "pl-PL,pl;q=0.9,en;q=0.5"}};
  const long long b = join(polish, *second, pl);
  ASSERT_GT(b, 0);
  auto q0 = polish.Post(route(b, 0), ParticipantFields(b, "Ewa", "Kowalska", "Bau AG"), pl);
  ASSERT_TRUE(q0);
  EXPECT_TRUE(contains(q0->body, "Cztery pytania o drabinę")) << q0->body;
  EXPECT_TRUE(contains(q0->body, "Kiedy sprawdzasz drabinę?")) << q0->body;
  EXPECT_TRUE(contains(q0->body, "Przed każdym użyciem")) << q0->body;
  EXPECT_TRUE(contains(q0->body, "lang=\"pl\"")) << q0->body;
  EXPECT_FALSE(contains(q0->body, "Wann prüfen")) << q0->body;
  auto q3 = polish.Post(route(b, 3), {{"answer", "2"}}, pl);
  ASSERT_TRUE(q3);
  EXPECT_TRUE(contains(q3->body, "Co robisz przed wejściem na drabinę rozstawną?")) << q3->body;
  const std::string wrong = answerAll(polish, b, {"1", "1", "2", "1"}, pl);
  EXPECT_TRUE(repeated(wrong)) << wrong;
  EXPECT_TRUE(contains(wrong, "Kiedy sprawdzasz drabinę?")) << "question 0 again, in Polish";
  EXPECT_TRUE(passed(answerAll(polish, b, {"1", "0", "2", "1"}, pl)));

  // The third code posted no choice: it belongs to the same briefing all the same.
  Client third_phone;
  const long long c = join(third_phone, *third);
  ASSERT_GT(c, 0);
  EXPECT_TRUE(routesEnd(third_phone, c, 4));
  EXPECT_TRUE(passed(answerAll(third_phone, c, {"1", "0", "2", "1"})));
}

// A briefing that chooses nothing takes the built-in catalogue as it always was; once it is
// stored, the next briefing chooses afresh.
TEST_F(Catalogue, NothingChosenIsTheBuiltInCatalogueAndAStoredBriefingEndsTheChoice) {
  auto code = AddParticipant(instructor_, {{"catalogue", ""}});
  ASSERT_TRUE(code);
  Client phone;
  const long long n = join(phone, *code);
  ASSERT_GT(n, 0);
  auto q0 = phone.Post(route(n, 0), ParticipantFields(n, "Mia", "Muster", "Acme"));
  ASSERT_TRUE(q0);
  EXPECT_TRUE(contains(q0->body, "Frage 1 von 3")) << q0->body;
  EXPECT_TRUE(contains(q0->body, "Beispiel: Rechenfragen")) << q0->body;
  EXPECT_TRUE(routesEnd(phone, n, 3));
  EXPECT_TRUE(repeated(answerAll(phone, n, {"1", "3", "1"})));
  EXPECT_TRUE(passed(answerAll(phone, n, {"1", "3", "2"})));

  Fields submission = BriefingFields("Ina", "Lehr", "2026-12-20", "09:00", "Bayern", "Hof");
  for (auto& f : ParticipantFields(n, "Mia", "Muster", "Acme")) submission.push_back(f);
  auto stored = instructor_.Post("/submit-form/", submission);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200);
  auto rows = admin_->Rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u) << "the seeded row and the stored one";
  EXPECT_EQ(rows->back().size(), 10u) << "the table keeps its ten columns";

  auto next = AddParticipant(instructor_, {{"catalogue", "vier"}});
  ASSERT_TRUE(next);
  Client other;
  const long long m = join(other, *next);
  ASSERT_GT(m, 0);
  auto first = other.Get(route(m, 0));
  ASSERT_TRUE(first);
  EXPECT_TRUE(contains(first->body, "Frage 1 von 4")) << first->body;
  EXPECT_TRUE(routesEnd(other, m, 4));
}

// A briefing whose codes were all withdrawn has not chosen: its next code chooses afresh,
// and the form and the roster say so.
TEST_F(Catalogue, ABriefingWithEveryCodeWithdrawnChoosesAfresh) {
  const Fields htmx = {{"HX-Request", "true"}};
  auto wrong = AddParticipant(instructor_, {{"catalogue", "vier"}});
  ASSERT_TRUE(wrong);
  auto roster = instructor_.Get("/briefing-roster/", htmx);
  ASSERT_TRUE(roster);
  EXPECT_TRUE(contains(roster->body, "data-topic-fixed=\"1\"")) << roster->body;
  auto withdrawn = instructor_.Post("/withdraw-participant/", {{"participant", "42"}}, htmx);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->status, 200);
  roster = instructor_.Get("/briefing-roster/", htmx);
  ASSERT_TRUE(roster);
  EXPECT_TRUE(contains(roster->body, "data-topic=\"\" data-topic-fixed=\"\"")) << roster->body;
  auto form = instructor_.Get("/new-briefing/", htmx);
  ASSERT_TRUE(form);
  EXPECT_FALSE(contains(form->body, " disabled>")) << form->body;

  auto right = AddParticipant(instructor_, {{"catalogue", ""}});
  ASSERT_TRUE(right);
  Client phone;
  const long long n = join(phone, *right);
  ASSERT_EQ(n, 43);
  auto q0 = phone.Post(route(n, 0), ParticipantFields(n, "Mia", "Muster", "Acme"));
  ASSERT_TRUE(q0);
  EXPECT_TRUE(contains(q0->body, "Beispiel: Rechenfragen")) << q0->body;
  EXPECT_TRUE(routesEnd(phone, n, 3));
  // From now on the built-in catalogue is fixed.
  auto later = AddParticipant(instructor_, {{"catalogue", "vier"}});
  ASSERT_TRUE(later);
  Client other;
  const long long m = join(other, *later);
  ASSERT_GT(m, 0);
  EXPECT_TRUE(routesEnd(other, m, 3));
}

// A first choice that names no topic (a form from before a restart that removed the file)
// is refused: no code is issued, and the briefing has not chosen yet.
TEST_F(Catalogue, AnUnknownFirstChoiceIssuesNoCode) {
  auto refused = instructor_.Post("/add-participant/", {{"catalogue", "gibt-es-nicht"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_FALSE(contains(refused->body, "data-code")) << refused->body;
  auto code = AddParticipant(instructor_, {{"catalogue", "vier"}});
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->starts_with("42-")) << *code;
  Client phone;
  const long long n = join(phone, *code);
  ASSERT_EQ(n, 42);
  EXPECT_TRUE(routesEnd(phone, n, 4));
}

// A room link opened on a topic hands out codes on it: the phone that opens the link reads
// that topic's questions, the briefing's topic is fixed by it, and it is the one taught last.
TEST_F(Catalogue, ARoomLinkHandsOutTheBriefingsTopic) {
  auto room = instructor_.Form("POST", "/room-join/", {{"catalogue", "leitern"}, {"limit", "3"}},
                               {{"HX-Request", "true"}});
  ASSERT_TRUE(room) << room.error().message;
  static const std::regex link(R"re(href="(/join/[0-9a-f]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(room->body, m, link)) << room->body;
  Client phone;
  auto joined = phone.Get(m[1].str());
  ASSERT_TRUE(joined) << joined.error().message;
  ASSERT_EQ(joined->status, 303) << joined->body;
  auto names = phone.Get("/");
  ASSERT_TRUE(names);
  const std::string number = AttrOfId(names->body, "participant-form", "data-participant");
  ASSERT_EQ(number, "42") << names->body;
  auto q0 = phone.Post(route(42, 0), ParticipantFields(42, "Ewa", "Nowak", "Bau AG"));
  ASSERT_TRUE(q0);
  EXPECT_TRUE(contains(q0->body, "Sicherer Umgang mit Leitern")) << q0->body;
  EXPECT_TRUE(routesEnd(phone, 42, 5));

  auto roster = instructor_.Get("/briefing-roster/", {{"HX-Request", "true"}});
  ASSERT_TRUE(roster);
  EXPECT_TRUE(contains(roster->body, "data-topic=\"Sicherer Umgang mit Leitern\"")) << roster->body;
  Client other;
  ASSERT_TRUE(SignIn(other));
  auto form = other.Get("/new-briefing/");
  ASSERT_TRUE(form);
  EXPECT_TRUE(contains(form->body, "<option value=\"leitern\" selected")) << form->body;
}

// The choice the page shows before the first code is kept like a typed field: the form
// shows it again (a reload, Back, another tab), "Bitte Thema wählen" included, and the
// phones of a room link opened earlier take it.
TEST_F(Catalogue, TheChoiceBeforeTheFirstCodeIsKeptAndTheRoomLinkFollowsIt) {
  const Fields htmx = {{"HX-Request", "true"}};
  const auto shown = [&] {
    auto form = instructor_.Get("/new-briefing/", htmx);
    EXPECT_TRUE(form);
    static const std::regex selected(R"re(<option value="([^"]*)" selected)re");
    std::smatch m;
    return form && std::regex_search(form->body, m, selected) ? m[1].str() : "(none)";
  };
  ASSERT_EQ(shown(), ".");
  auto kept = instructor_.Post("/keep-fields/", {{"catalogue", "brandschutz"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 204);
  EXPECT_EQ(shown(), "brandschutz");
  ASSERT_TRUE(instructor_.Post("/keep-fields/", {{"catalogue", "."}}));
  EXPECT_EQ(shown(), ".");
  // A name that is no topic (any more) is not shown: the form asks again.
  ASSERT_TRUE(instructor_.Post("/keep-fields/", {{"catalogue", "gibt-es-nicht"}}));
  EXPECT_EQ(shown(), ".");

  // Opened on the ladders, then the page changes to fire safety before any phone joins.
  auto room =
      instructor_.Form("POST", "/room-join/", {{"catalogue", "leitern"}, {"limit", "3"}}, htmx);
  ASSERT_TRUE(room);
  static const std::regex link(R"re(href="(/join/[0-9a-f]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(room->body, m, link)) << room->body;
  const std::string path = m[1].str();
  ASSERT_TRUE(instructor_.Post("/keep-fields/", {{"catalogue", "brandschutz"}}));
  Client phone;
  auto joined = phone.Get(path);
  ASSERT_TRUE(joined && joined->status == 303);
  auto q0 = phone.Post(route(42, 0), ParticipantFields(42, "Ewa", "Nowak", "Bau AG"));
  ASSERT_TRUE(q0);
  EXPECT_TRUE(contains(q0->body, "Feuerlöscher und Fluchtwege")) << q0->body;
  // Fixed now: what the page sends no longer changes it.
  ASSERT_TRUE(instructor_.Post("/keep-fields/", {{"catalogue", "leitern"}}));
  EXPECT_EQ(shown(), "brandschutz");
}

// Without catalogue files the form is what it always was: the built-in topic alone and
// chosen, no choice to make, no languages named.
TEST_F(AppTest, WithoutCatalogueFilesTheFormOffersTheBuiltInTopicAsEver) {
  auto reset = admin_->Reset({SeedRow{.id = 41}});
  ASSERT_TRUE(reset) << reset.error().message;
  auto started = Server::Start({StandardEnv(accounts_), false, true, {}, {"catalogues"}});
  ASSERT_TRUE(started) << started.error().message;
  server_ = std::move(*started);
  Client instructor;
  ASSERT_TRUE(SignIn(instructor));
  auto form = instructor.Get("/new-briefing/");
  ASSERT_TRUE(form) << form.error().message;
  ASSERT_EQ(form->status, 200);
  EXPECT_TRUE(contains(
      form->body,
      "<div class=\"topic-choice\"><label for=\"catalogue\">Fragen zum Thema</label>\n"
      "        <select id=\"catalogue\" name=\"catalogue\" aria-describedby=\"catalogue-note\">\n"
      "          <option value=\"\" selected>Beispiel: Rechenfragen</option>\n"
      "        </select>\n"
      "        <p id=\"catalogue-note\" class=\"hint\">Gilt für alle Teilnehmer; der erste Code "
      "legt es fest.</p></div>"))
      << form->body;
  EXPECT_FALSE(contains(form->body, "Bitte Thema wählen")) << form->body;
  EXPECT_FALSE(contains(form->body, "data-languages")) << form->body;
  // A code is issued at once, on the built-in topic, the form's choice sent or not.
  auto sent = AddParticipant(instructor, {{"catalogue", ""}});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_TRUE(sent->starts_with("42-")) << *sent;
}

}  // namespace
}  // namespace app
