// The participant's road over HTTP: a code issued by the instructor, the sign-in, the
// participant's own quiz routes and rounds of the quiz until every answer is right.
#include "tests/app/app_support.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <regex>
#include <thread>

namespace app {
namespace {

using support::http::Client;
using support::http::Fields;

std::string route(long long n, int k) {
  return "/display-question-" + std::to_string(n) + "-" + std::to_string(k) + "/";
}

// The route as it stands in a page, between double quotes.
std::string quotedRoute(long long n, int k) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // a GCC 12 false positive (its bug 105651)
  return "\"" + route(n, k) + "\"";
#pragma GCC diagnostic pop
}

class Participant : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
    ASSERT_TRUE(SignIn(instructor_));
  }

  // Issues a code and signs in with it; returns the participant's number.
  long long signIn(Client& phone) {
    auto code = AddParticipant(instructor_);
    EXPECT_TRUE(code) << code.error().message;
    if (!code) return -1;
    auto r = phone.Post("/external-login/", {{"login", *code}});
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return -1;
    EXPECT_EQ(r->status, 200);
    const std::string number = AttrOfId(r->body, "participant-form", "data-participant");
    EXPECT_FALSE(number.empty()) << r->body;
    return number.empty() ? -1 : std::stoll(number);
  }

  Client instructor_;
};

TEST_F(Participant, IssuedCodeSignsInOnceAndOpensOwnRoutes) {
  auto code = AddParticipant(instructor_);
  ASSERT_TRUE(code) << code.error().message;
  ASSERT_TRUE(code->starts_with("42-")) << *code;

  Client phone;
  // A code that differs only in letter case is no code.
  std::string upper = *code;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper != *code) {
    auto wrongCase = phone.Post("/external-login/", {{"login", upper}});
    ASSERT_TRUE(wrongCase);
    EXPECT_EQ(wrongCase->status, 200);
    EXPECT_TRUE(IsSignInArea(wrongCase->body)) << wrongCase->body;
    EXPECT_FALSE(HasId(wrongCase->body, "participant-form"));
  }

  auto r = phone.Post("/external-login/", {{"login", *code}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(AttrOfId(r->body, "participant-form", "data-participant"), "42") << r->body;
  EXPECT_FALSE(IsLandingPage(r->body));

  // The routes exist as soon as the page is there: route 0 shows question 0, routes 1 and 2
  // want an answer, route 3 checks; route 4 is no route of this participant.
  auto q0 = phone.Get(route(42, 0));
  ASSERT_TRUE(q0);
  EXPECT_EQ(q0->status, 200);
  EXPECT_EQ(AttrOfId(q0->body, "question", "data-index"), "0") << q0->body;
  EXPECT_EQ(AttrOfId(q0->body, "question", "data-participant"), "42");
  for (int k = 1; k <= 3; ++k) {
    auto q = phone.Post(route(42, k), {{"answer", "0"}});
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 200) << k;
    EXPECT_FALSE(IsLandingPage(q->body)) << k;
  }
  // It falls through to the landing page, which shows this phone its quiz.
  auto beyond = phone.Get(route(42, 4));
  auto landing = phone.Get("/");
  ASSERT_TRUE(beyond && landing);
  EXPECT_EQ(beyond->status, 200);
  EXPECT_EQ(beyond->body, landing->body);
  Client stranger;
  auto elsewhere = stranger.Get(route(42, 4));
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(IsLandingPage(elsewhere->body)) << elsewhere->body;

  // Used once, gone: the second attempt gets the sign-in area again.
  auto twice = phone.Post("/external-login/", {{"login", *code}});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 200);
  EXPECT_TRUE(IsSignInArea(twice->body)) << twice->body;
  EXPECT_FALSE(HasId(twice->body, "participant-form"));

  // Codes never issued, and no code at all.
  const Fields refused[] = {{{"login", ""}}, {{"login", "43-0000"}}, {{"login", "42"}}, {}};
  for (const auto& f : refused) {
    auto x = phone.Post("/external-login/", f);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->status, 200);
    EXPECT_TRUE(IsSignInArea(x->body)) << x->body;
  }
}

// The code is read from a form body only: not from the query string, not from a body over
// 10 MiB, but from URL-encoded and multipart bodies alike.
TEST_F(Participant, CodeIsReadFromFormBodiesOnly) {
  auto code = AddParticipant(instructor_);
  ASSERT_TRUE(code);
  Client phone;
  auto viaQuery = phone.Get("/external-login/?login=" + *code);
  ASSERT_TRUE(viaQuery);
  EXPECT_TRUE(IsSignInArea(viaQuery->body)) << viaQuery->body;
  auto postQuery = phone.Post("/external-login/?login=" + *code, {});
  ASSERT_TRUE(postQuery);
  EXPECT_TRUE(IsSignInArea(postQuery->body)) << postQuery->body;

  auto huge = phone.Post("/external-login/",
                         {{"login", *code}, {"padding", std::string((10u << 20) + 1, 'x')}});
  ASSERT_TRUE(huge) << huge.error().message;
  EXPECT_EQ(huge->status, 200);
  EXPECT_TRUE(IsSignInArea(huge->body)) << "a body over 10 MiB yields no fields";

  // Still pending, so a proper sign-in works, here as multipart.
  const std::string boundary = "----quendral-test-boundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"login\"\r\n\r\n" + *code +
                           "\r\n--" + boundary + "--\r\n";
  auto r = phone.Send({"POST",
                       "/external-login/",
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                       body});
  ASSERT_TRUE(r);
  EXPECT_EQ(AttrOfId(r->body, "participant-form", "data-participant"), "42") << r->body;
}

// The steps below name only the members that differ from the defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// One walk through the quiz routes of two phones, a step a row: the question pages in
// turn, a round sent back to question 0 until every answer is right, the answer chosen
// last preselected, a missing answer answered 500 without changing anything, and two
// participants that never share answers.
TEST_F(Participant, TheQuizGoesRoundUntilEveryAnswerIsRight) {
  Client phones[2];
  const long long numbers[2] = {signIn(phones[0]), signIn(phones[1])};
  ASSERT_EQ(numbers[0], 42);
  ASSERT_EQ(numbers[1], 43);

  enum class Want {
    kQuestion,  // question `question`, with the link to the next route
    kRepeat,    // question 0 again, before the results
    kResults,   // the results alone
    kFailure,   // 500 with the text `failure` begins with
  };
  struct Step {
    std::string name;
    int phone = 0;
    int route = 0;
    Fields form;
    Want want = Want::kQuestion;
    int question = 0;
    std::optional<std::vector<std::string>> checked;  // the preselected answers, when given
    std::string failure;
  };
  const std::string atoi = "readAnswer: strconv.Atoi(r.PostFormValue(\"answer\")): ";
  const std::string question = "DisplayQuestion: readAnswer(r, p, i): " + atoi;
  const std::string results = "DisplayTestResults: readAnswer(r, p, i): " + atoi;
  std::vector<Step> steps = {
      {.name = "names", .form = ParticipantFields(42, "Mia", "Muster", "Acme"), .checked = {{}}},
      // Names only, then the last answer: the unanswered questions send the phone back.
      {.name = "names only, then the last answer",
       .route = 3,
       .form = {{"answer", "2"}},
       .want = Want::kRepeat},
  };
  // Rounds of answers to routes 1, 2 and 3; an empty answer is not posted.
  const auto round = [&](const std::string& name, int phone, std::array<std::string, 3> answers,
                         Want last) {
    for (int k = 1; k <= 3; ++k) {
      if (answers[k - 1].empty()) continue;
      steps.push_back({.name = name,
                       .phone = phone,
                       .route = k,
                       .form = {{"answer", answers[k - 1]}},
                       .want = k < 3 ? Want::kQuestion : last,
                       .question = k});
    }
  };
  round("first wrong", 0, {"0", "3", "2"}, Want::kRepeat);
  round("all right", 0, {"1", "3", "2"}, Want::kResults);
  round("last wrong", 0, {"1", "3", "1"}, Want::kRepeat);
  round("no such answer", 0, {"7", "3", "2"}, Want::kRepeat);
  round("all right again", 0, {"1", "3", "2"}, Want::kResults);
  // Only the last answer sent: the earlier ones stay as they were (right).
  round("earlier answers kept", 0, {"", "", "2"}, Want::kResults);
  // A missing or malformed answer changes nothing.
  for (const auto& [k, form] : std::vector<std::pair<int, Fields>>{
           {2, {}}, {1, {{"answer", "eins"}}}, {2, {{"answer", ""}}}, {3, {}}}) {
    steps.push_back({.name = "missing answer at route " + std::to_string(k),
                     .route = k,
                     .form = form,
                     .want = Want::kFailure,
                     .failure = k < 3 ? question : results});
  }
  round("the failures stored nothing", 0, {"", "", "2"}, Want::kResults);
  round("a right round after the failures", 0, {"1", "3", "2"}, Want::kResults);
  round("negative number", 0, {"-1", "3", "2"}, Want::kRepeat);
  // The answer chosen last is preselected when the question comes again.
  round("preselected", 0, {"2", "3", "1"}, Want::kRepeat);
  steps.back().checked = std::vector<std::string>{"2"};
  steps.push_back({.name = "preselected at question 1",
                   .route = 1,
                   .form = {{"answer", "1"}},
                   .question = 1,
                   .checked = std::vector<std::string>{"3"}});
  // Two participants at once: the second's wrong answers are its own.
  for (int k = 1; k <= 2; ++k) {
    steps.push_back({.name = "two at once",
                     .phone = 0,
                     .route = k,
                     .form = {{"answer", k == 1 ? "1" : "3"}},
                     .question = k});
    steps.push_back(
        {.name = "two at once", .phone = 1, .route = k, .form = {{"answer", "0"}}, .question = k});
  }
  steps.push_back({.name = "two at once",
                   .phone = 0,
                   .route = 3,
                   .form = {{"answer", "2"}},
                   .want = Want::kResults});
  steps.push_back({.name = "two at once",
                   .phone = 1,
                   .route = 3,
                   .form = {{"answer", "2"}},
                   .want = Want::kRepeat});

  for (const auto& step : steps) {
    const long long n = numbers[step.phone];
    SCOPED_TRACE(step.name + ": participant " + std::to_string(n) + ", route " +
                 std::to_string(step.route));
    auto r = phones[step.phone].Post(route(n, step.route), step.form);
    ASSERT_TRUE(r) << r.error().message;
    if (step.want == Want::kFailure) {
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
      EXPECT_TRUE(r->body.starts_with(step.failure)) << r->body;
      EXPECT_TRUE(r->body.ends_with("\n\n")) << r->body;
      continue;
    }
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_FALSE(IsLandingPage(r->body)) << r->body;
    const auto questionAt = r->body.find("id=\"question\"");
    const auto resultsAt = r->body.find("id=\"results\"");
    if (questionAt != std::string::npos) {
      EXPECT_EQ(AttrOfId(r->body, "question", "data-participant"), std::to_string(n));
    }
    switch (step.want) {
      case Want::kQuestion:
        EXPECT_EQ(AttrOfId(r->body, "question", "data-index"), std::to_string(step.question))
            << r->body;
        EXPECT_NE(r->body.find(quotedRoute(n, step.question + 1)), std::string::npos) << r->body;
        EXPECT_EQ(resultsAt, std::string::npos) << r->body;
        break;
      case Want::kRepeat:
        ASSERT_NE(resultsAt, std::string::npos) << r->body;
        ASSERT_NE(questionAt, std::string::npos) << r->body;
        EXPECT_LT(questionAt, resultsAt) << "question 0 comes before the results";
        EXPECT_EQ(AttrOfId(r->body, "question", "data-index"), "0");
        EXPECT_NE(r->body.find(quotedRoute(n, 1)), std::string::npos) << r->body;
        break;
      case Want::kResults:
        EXPECT_NE(resultsAt, std::string::npos) << r->body;
        EXPECT_EQ(questionAt, std::string::npos) << r->body;
        break;
      case Want::kFailure:
        break;
    }
    if (step.checked) {
      EXPECT_EQ(CheckedAnswers(r->body), *step.checked) << r->body;
    }
  }
}

#pragma GCC diagnostic pop

// The quiz routes answer only the phone that signed in; another device, with no cookie or
// a made-up one, gets the landing page and changes nothing. That phone finds its quiz
// again at "/".
TEST_F(Participant, OnlyThePhoneThatSignedInReachesItsQuiz) {
  auto code = AddParticipant(instructor_);
  ASSERT_TRUE(code);
  Client phone;
  auto in = phone.Post("/external-login/", {{"login", *code}});
  ASSERT_TRUE(in);
  const std::string cookie = in->Header("Set-Cookie");
  EXPECT_TRUE(std::regex_search(cookie, std::regex("^participant=[0-9a-f]{64}; "))) << cookie;
  for (const char* attribute : {"; Path=/", "; HttpOnly", "; SameSite=Lax"})
    EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute;
  const long long n = 42;
  ASSERT_TRUE(phone.Post(route(n, 0), ParticipantFields(n, "Mia", "Muster", "Acme")));
  ASSERT_TRUE(phone.Post(route(n, 1), {{"answer", "1"}}));

  Client other, forger;
  forger.SetCookie("participant", std::string(64, '7'));
  for (Client* c : {&other, &forger}) {
    for (int k = 0; k <= 3; ++k) {
      const Fields form = k == 0 ? ParticipantFields(n, "Eve", "X", "Y") : Fields{{"answer", "0"}};
      auto r = c->Post(route(n, k), form);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << k;
      EXPECT_TRUE(IsLandingPage(r->body)) << k << "\n" << r->body;
      EXPECT_FALSE(HasId(r->body, "question")) << k;
    }
    auto missing = c->Post(route(n, 2), {});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 200) << "the 500 of a missing answer is the phone's own";
  }

  auto back = phone.Get("/");
  ASSERT_TRUE(back);
  EXPECT_TRUE(HasId(back->body, "main")) << "a whole page";
  EXPECT_EQ(AttrOfId(back->body, "question", "data-index"), "1") << back->body;
  EXPECT_FALSE(HasId(back->body, "sign-in"));
  ASSERT_TRUE(phone.Post(route(n, 2), {{"answer", "3"}}));
  auto done = phone.Post(route(n, 3), {{"answer", "2"}});
  ASSERT_TRUE(done);
  EXPECT_FALSE(HasId(done->body, "question")) << "question 1 kept the phone's right answer";
  EXPECT_TRUE(HasId(done->body, "results"));
}

// "Neues Gerät": a fresh code for the same number moves the participant, names and answers,
// to the phone that uses it; the phone it left is told so; a fresh code asked for again
// replaces the one before, and no code of the number signs in twice.
TEST_F(Participant, AFreshCodeMovesTheParticipantToTheNewPhone) {
  const Fields htmx = {{"HX-Request", "true"}};
  const auto freshCode = [&](long long n) -> std::string {
    auto r = instructor_.Post("/new-device/", {{"participant", std::to_string(n)}}, htmx);
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return "";
    return AttrOfId(r->body, "participant-" + std::to_string(n), "data-code");
  };
  auto code = AddParticipant(instructor_);
  ASSERT_TRUE(code);
  // A number whose code no phone has used yet gets no fresh code: its own still works.
  EXPECT_EQ(freshCode(42), *code);

  Client old;
  auto in = old.Post("/external-login/", {{"login", *code}});
  ASSERT_TRUE(in);
  const long long n = 42;
  ASSERT_TRUE(old.Post(route(n, 0), ParticipantFields(n, "Mia", "Muster", "Acme")));
  ASSERT_TRUE(old.Post(route(n, 1), {{"answer", "1"}}));  // right

  const std::string first = freshCode(n);
  const std::string second = freshCode(n);
  for (const std::string& c : {first, second}) {
    EXPECT_TRUE(std::regex_match(c, std::regex("42-[0-9a-f]{4}"))) << c;
    EXPECT_NE(c, *code);
  }
  Client newer, stranger;
  if (first != second) {
    // Asked for again, the fresh code before it stops working.
    auto replaced = stranger.Post("/external-login/", {{"login", first}});
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(IsSignInArea(replaced->body)) << replaced->body;
  }
  auto moved = newer.Post("/external-login/", {{"login", second}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 303);
  EXPECT_EQ(moved->Header("Location"), "/");
  auto there = newer.Get("/");
  ASSERT_TRUE(there);
  EXPECT_EQ(AttrOfId(there->body, "question", "data-index"), "1") << there->body;

  // The old phone: its next page, its finished page's question, and "/" say it was moved.
  for (const std::string& target : {route(n, 2), std::string("/phone-stored/"), std::string("/")}) {
    auto r = target == route(n, 2) ? old.Post(target, {{"answer", "3"}}) : old.Get(target, htmx);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_NE(r->body.find("Auf ein anderes Gerät umgezogen"), std::string::npos) << target << "\n"
                                                                                  << r->body;
    EXPECT_FALSE(HasId(r->body, "question")) << target;
  }
  // No code of the number signs in again: not the first one, not the used fresh one.
  for (const std::string& c : {*code, second}) {
    auto again = stranger.Post("/external-login/", {{"login", c}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(IsSignInArea(again->body)) << c;
  }

  // The new phone goes on with the answer the old one gave: the round passes.
  ASSERT_TRUE(newer.Post(route(n, 2), {{"answer", "3"}}));
  auto done = newer.Post(route(n, 3), {{"answer", "2"}});
  ASSERT_TRUE(done);
  EXPECT_FALSE(HasId(done->body, "question")) << done->body;
  EXPECT_TRUE(HasId(done->body, "results"));
  auto roster = instructor_.Get("/briefing-roster/", htmx);
  ASSERT_TRUE(roster);
  EXPECT_NE(roster->body.find("data-stage=\"passed\" data-moving=\"\""), std::string::npos)
      << roster->body;
  EXPECT_NE(roster->body.find("data-last=\"Muster\""), std::string::npos) << roster->body;
}

// The name form's fields reach the instructor's roster as the phone types them, until
// the form is sent; nobody else's typing reaches it.
TEST_F(Participant, NamesTypedOnThePhoneReachTheRosterUntilTheFormIsSent) {
  const Fields htmx = {{"HX-Request", "true"}};
  const auto roster = [&] {
    auto r = instructor_.Get("/briefing-roster/", htmx);
    return r ? r->body : std::string();
  };
  Client phone, stranger;
  const long long n = signIn(phone);
  ASSERT_EQ(n, 42);
  auto typed = phone.Post("/phone-typing/", ParticipantFields(n, "Mi", "", ""));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->status, 204);
  EXPECT_NE(roster().find("data-first=\"Mi\" data-first-from=\"phone\""), std::string::npos)
      << roster();
  (void)stranger.Post("/phone-typing/", ParticipantFields(n, "Eve", "", ""));
  ASSERT_TRUE(phone.Post(route(n, 0), ParticipantFields(n, "Mia", "Muster", "Acme")));
  // Once sent, the form's names stand; typing that arrives late changes nothing.
  (void)phone.Post("/phone-typing/", ParticipantFields(n, "X", "Y", "Z"));
  const std::string after = roster();
  EXPECT_NE(after.find("data-first=\"Mia\""), std::string::npos) << after;
  EXPECT_EQ(after.find("Eve"), std::string::npos) << after;
  EXPECT_EQ(after.find("data-first=\"X\""), std::string::npos) << after;
}

// One numbering: the attendance sheet numbers each person as the briefing page did (the
// code's number), not from 1, and not by the row's id either.
TEST_F(Participant, TheSheetNumbersPeopleAsTheBriefingPageDid) {
  const Fields htmx = {{"HX-Request", "true"}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddParticipant(instructor_));  // 42, 43, 44
  ASSERT_TRUE(instructor_.Post("/withdraw-participant/", {{"participant", "43"}}, htmx));
  auto stored = instructor_.Post("/submit-form/",
                                 {{"instructor-first", "Ina"},
                                  {"instructor-last", "Lehr"},
                                  {"date", "2026-12-21"},
                                  {"time", "09:30"},
                                  {"state", "Bayern"},
                                  {"location", "Werk 2"},
                                  {"participant-first-42", "Mia"},
                                  {"participant-last-42", "Muster"},
                                  {"participant-first-44", "Udo"},
                                  {"participant-last-44", "Ost"}},
                                 htmx);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200);
  static const std::regex link(R"re(href="/attendance/\?id=([0-9]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stored->body, m, link)) << stored->body;
  auto sheet = instructor_.Get("/attendance/?id=" + m[1].str());
  ASSERT_TRUE(sheet);
  static const std::regex nr(R"re(<td class="nr">([0-9]+)</td>\s*<td>([^<]*)</td>)re");
  std::vector<std::string> numbered;
  for (std::sregex_iterator it(sheet->body.begin(), sheet->body.end(), nr), end; it != end; ++it) {
    numbered.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  EXPECT_EQ(numbered, (std::vector<std::string>{"42 Mia", "44 Udo"})) << sheet->body;
}

TEST_F(Participant, ParallelSignInsWithOneCodeAdmitOne) {
  auto code = AddParticipant(instructor_);
  ASSERT_TRUE(code);
  constexpr int kPhones = 50;
  std::atomic<int> admitted{0}, refused{0}, failed{0};
  std::vector<std::thread> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.emplace_back([&] {
      Client phone;
      auto r = phone.Post("/external-login/", {{"login", *code}});
      if (!r || r->status != 200) {
        ++failed;
      } else if (HasId(r->body, "participant-form")) {
        ++admitted;
      } else if (IsSignInArea(r->body)) {
        ++refused;
      } else {
        ++failed;
      }
    });
  }
  for (auto& t : phones) t.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(refused.load(), kPhones - 1);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace app
