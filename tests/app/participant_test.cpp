// The participant's road over HTTP: a code issued by the instructor, the sign-in, the
// participant's own quiz routes and rounds of the quiz until every answer is right.
#include "tests/app/app_support.hpp"

#include <atomic>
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

TEST_F(Participant, QuizRepeatsUntilEveryAnswerIsRight) {
  Client phone;
  const long long n = signIn(phone);
  ASSERT_EQ(n, 42);
  auto names = phone.Post(route(n, 0), ParticipantFields(n, "Mia", "Muster", "Acme"));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->status, 200);
  EXPECT_EQ(AttrOfId(names->body, "question", "data-index"), "0");
  EXPECT_NE(names->body.find(quotedRoute(n, 1)), std::string::npos) << names->body;

  struct Case {
    std::string name;
    std::string answers[3];  // posted to routes 1, 2 and 3; empty: not posted
    bool wantRepeat;
  };
  const Case cases[] = {
      {"first wrong", {"0", "3", "2"}, true},
      {"all right", {"1", "3", "2"}, false},
      {"last wrong", {"1", "3", "1"}, true},
      {"no such answer", {"7", "3", "2"}, true},
      {"all right again", {"1", "3", "2"}, false},
      // Only the last answer sent: the earlier ones stay as they were (right).
      {"earlier answers kept", {"", "", "2"}, false},
      {"negative number", {"-1", "3", "2"}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string last;
    for (int k = 1; k <= 3; ++k) {
      if (tc.answers[k - 1].empty()) continue;
      auto r = phone.Post(route(n, k), {{"answer", tc.answers[k - 1]}});
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->status, 200) << k << "\n" << r->body;
      if (k < 3) {
        EXPECT_EQ(AttrOfId(r->body, "question", "data-index"), std::to_string(k)) << r->body;
        EXPECT_NE(r->body.find(quotedRoute(n, k + 1)), std::string::npos);
      }
      last = r->body;
    }
    const auto question = last.find("id=\"question\"");
    const auto results = last.find("id=\"results\"");
    ASSERT_NE(results, std::string::npos) << last;
    if (tc.wantRepeat) {
      ASSERT_NE(question, std::string::npos) << last;
      EXPECT_LT(question, results) << "question 0 comes before the results";
      EXPECT_EQ(AttrOfId(last, "question", "data-index"), "0");
      EXPECT_NE(last.find(quotedRoute(n, 1)), std::string::npos) << last;
    } else {
      EXPECT_EQ(question, std::string::npos) << last;
    }
  }
}

TEST_F(Participant, LastChosenAnswerIsPreselected) {
  Client phone;
  const long long n = signIn(phone);
  ASSERT_GT(n, 0);
  auto first = phone.Post(route(n, 0), ParticipantFields(n, "A", "B", "C"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(CheckedAnswers(first->body).empty()) << "nothing chosen yet";
  for (auto [k, a] : {std::pair{1, "2"}, {2, "3"}}) {
    ASSERT_TRUE(phone.Post(route(n, k), {{"answer", a}}));
  }
  auto again = phone.Post(route(n, 3), {{"answer", "1"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(CheckedAnswers(again->body), std::vector<std::string>{"2"}) << again->body;
  auto second = phone.Post(route(n, 1), {{"answer", "1"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(CheckedAnswers(second->body), std::vector<std::string>{"3"}) << second->body;
}

TEST_F(Participant, NamesOnlyThenLastAnswerSendsBack) {
  Client phone;
  const long long n = signIn(phone);
  ASSERT_GT(n, 0);
  ASSERT_TRUE(phone.Post(route(n, 0), ParticipantFields(n, "A", "B", "C")));
  auto r = phone.Post(route(n, 3), {{"answer", "2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(HasId(r->body, "question")) << r->body;
  EXPECT_TRUE(HasId(r->body, "results")) << r->body;
}

TEST_F(Participant, MissingAnswerAnswers500AndChangesNothing) {
  Client phone;
  const long long n = signIn(phone);
  ASSERT_GT(n, 0);
  struct Case {
    int route;
    Fields form;
    std::string prefix;
  };
  const std::string atoi = "readAnswer: strconv.Atoi(r.PostFormValue(\"answer\")): ";
  const Case cases[] = {
      {2, {}, "DisplayQuestion: readAnswer(r, p, i): " + atoi},
      {1, {{"answer", "eins"}}, "DisplayQuestion: readAnswer(r, p, i): " + atoi},
      {2, {{"answer", ""}}, "DisplayQuestion: readAnswer(r, p, i): " + atoi},
      {3, {}, "DisplayTestResults: readAnswer(r, p, i): " + atoi},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route);
    auto r = phone.Post(route(n, tc.route), tc.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(r->body.starts_with(tc.prefix)) << r->body;
    EXPECT_TRUE(r->body.ends_with("\n\n")) << r->body;
  }
  // The failures stored nothing: a right round still ends in the results alone.
  for (auto [k, a] : {std::pair{1, "1"}, {2, "3"}})
    ASSERT_TRUE(phone.Post(route(n, k), {{"answer", a}}));
  auto r = phone.Post(route(n, 3), {{"answer", "2"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(HasId(r->body, "question")) << r->body;
  EXPECT_TRUE(HasId(r->body, "results"));
}

TEST_F(Participant, TwoParticipantsNeverShareAnswers) {
  Client first, second;
  const long long a = signIn(first);
  const long long b = signIn(second);
  ASSERT_EQ(a, 42);
  ASSERT_EQ(b, 43);
  for (auto [k, v] : {std::pair{1, "1"}, {2, "3"}}) {
    ASSERT_TRUE(first.Post(route(a, k), {{"answer", v}}));
    ASSERT_TRUE(second.Post(route(b, k), {{"answer", "0"}}));
  }
  auto ra = first.Post(route(a, 3), {{"answer", "2"}});
  auto rb = second.Post(route(b, 3), {{"answer", "2"}});
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_FALSE(HasId(ra->body, "question")) << ra->body;
  EXPECT_TRUE(HasId(rb->body, "question")) << rb->body;
  EXPECT_EQ(AttrOfId(rb->body, "question", "data-participant"), "43");
}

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
