// Sign-in, the registration loop and the quiz, served through a real router with the
// loop running on a thread of its own as at start-up.
#include "packages/server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "packages/data/catalogues.hpp"
#include "packages/server/random.hpp"
#include "tests/server/fixture.hpp"

namespace {

namespace http = platform::http;

class Quiz : public ::testing::Test {
 protected:
  void SetUp() override {
    servertest::UseTemplates();
    router.Handle("/", server::LandingPage(state));
    router.Handle("/external-login/", server::DisplayParticipantForm(state, queue));
    loop = std::thread([this] {
      while (queue.Receive([this](std::shared_ptr<types::Participant>& p) {
        ++taken;
        // A test holding the loop wedges it here, with the participant taken.
        { std::lock_guard wait(holdMu); }
        server::RegisterQuiz(router, state, p);
        std::lock_guard lock(registeredMu);
        registered.push_back(p);
      })) {
      }
    });
  }
  void TearDown() override {
    if (hold.owns_lock()) hold.unlock();
    queue.Close();
    loop.join();
  }

  // Serves a request carrying the participant cookie's token, if one is given, and the
  // headers.
  http::ResponseRecorder Serve(std::string method, std::string target, std::string_view body = {},
                               const std::string& token = {}, http::Fields headers = {}) {
    auto r = http::MakeRequest(std::move(method), std::move(target), body);
    r.remoteAddr = "192.0.2.7:40000";
    if (!token.empty()) r.headers.emplace_back("Cookie", "participant=" + token);
    for (auto& h : headers) r.headers.push_back(std::move(h));
    http::ResponseRecorder w;
    router.Serve(w, r);
    return w;
  }

  // The token of a participant cookie the response hands out; empty when it sets none.
  static std::string TokenOf(const http::ResponseRecorder& w) {
    const std::string_view cookie = w.Header("Set-Cookie");
    const std::string_view prefix = "participant=";
    if (!cookie.starts_with(prefix)) return "";
    const auto end = cookie.find(';');
    return std::string(cookie.substr(prefix.size(), end - prefix.size()));
  }

  // Signs in with a pending code and returns the participant the loop registered; the
  // phone's token is kept for the participant's number.
  std::shared_ptr<types::Participant> SignIn(const std::string& code) {
    {
      std::lock_guard lock(state.mu);
      state.pendingLogins.push_back(code);
    }
    const auto w = Serve("POST", "/external-login/", "login=" + code);
    EXPECT_EQ(w.body.rfind("PARTICIPANT ", 0), 0u) << w.body;
    std::lock_guard lock(registeredMu);
    if (registered.empty()) return nullptr;
    tokens[registered.back()->ID] = TokenOf(w);
    return registered.back();
  }

  // Posts body to route k of participant id from the phone that holds it.
  std::string Answer(long long id, int route, const std::string& body) {
    const auto w = Serve("POST", Route(id, route), body, tokens[id]);
    EXPECT_EQ(w.status, 200) << w.body;
    return w.body;
  }

  static std::string Route(long long id, int k) {
    return "/display-question-" + std::to_string(id) + "-" + std::to_string(k) + "/";
  }

  server::State state;
  server::Queue queue;
  http::Router router;
  std::thread loop;
  std::atomic<int> taken = 0;  // participants the loop took
  std::mutex holdMu;
  std::unique_lock<std::mutex> hold{holdMu, std::defer_lock};  // locked, the loop waits
  std::mutex registeredMu;
  std::vector<std::shared_ptr<types::Participant>> registered;
  std::map<long long, std::string> tokens;  // participant number → its phone's token
};

TEST_F(Quiz, SignInRegistersTheRoutesBeforeThePageIsSent) {
  state.pendingLogins = {"5-aaaa", "12-0f3a", "7-cccc"};
  const auto w = Serve("POST", "/external-login/", "login=12-0f3a");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "PARTICIPANT 12");
  for (int k = 0; k <= 3; ++k) {
    EXPECT_TRUE(router.Has("/display-question-12-" + std::to_string(k) + "/")) << k;
  }
  EXPECT_FALSE(router.Has("/display-question-12-4/"));
  EXPECT_EQ(Serve("GET", "/display-question-12-4/")
                .body.rfind("<!DOCTYPE html><html><body>INDEX SIGN-IN", 0),
            0u);
  EXPECT_EQ(state.pendingLogins, (std::vector<std::string>{"5-aaaa", "7-cccc"}));
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]->Questions.size(), 3u);

  // The code is spent: the sign-in area again, nothing handed over.
  const auto again = Serve("POST", "/external-login/", "login=12-0f3a");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "SIGN-IN");
  EXPECT_EQ(registered.size(), 1u);
}

TEST_F(Quiz, RefusedCodesShowTheSignInArea) {
  state.pendingLogins = {"5-aaaa"};
  for (const std::string body : {"login=5-AAAA", "login=", "", "login=5-aaaa+"}) {
    const auto w = Serve("POST", "/external-login/", body);
    EXPECT_EQ(w.status, 200) << body;
    EXPECT_EQ(w.body, "SIGN-IN") << body;
  }
  // Only posted forms count; the query string is not read.
  EXPECT_EQ(Serve("GET", "/external-login/?login=5-aaaa").body, "SIGN-IN");
  EXPECT_EQ(state.pendingLogins, std::vector<std::string>{"5-aaaa"});
}

TEST_F(Quiz, APendingCodeThatIsNoNumberAnswers500) {
  state.pendingLogins = {"abc"};
  const auto w = Serve("POST", "/external-login/", "login=abc");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body,
            "GetParticipantData: newParticipant(l): newParticipant: strconv.Atoi(idString): "
            "strconv.Atoi: parsing \"abc\": invalid syntax\n\n");
  EXPECT_TRUE(registered.empty());
}

TEST_F(Quiz, ParallelSignInsWithOneCodeAdmitOne) {
  state.pendingLogins = {"9-abcd"};
  constexpr int kAttempts = 50;
  std::atomic<int> admitted = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&] {
      const auto w = Serve("POST", "/external-login/", "login=9-abcd");
      if (w.body == "PARTICIPANT 9") ++admitted;
      if (w.body == "SIGN-IN") ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(refused, kAttempts - 1);
  EXPECT_EQ(registered.size(), 1u);
}

TEST_F(Quiz, ASignInTheWedgedLoopDoesNotTakeGivesUpAndKeepsItsCodeWhileItsBriefingIsOpen) {
  servertest::WriteTemplate("login.html", "{{define \"content\"}}SIGN-IN {{.}}{{end}}");
  // Long enough for the loop to take the first participant, however loaded the machine.
  state.registrationWait = std::chrono::minutes(1);
  std::string first, issued;
  {
    std::lock_guard lock(state.mu);
    server::OpenBriefing* open = state.briefings.Open("instructor-session");
    first = std::to_string(server::IssueCode(state, *open, data::BuiltInCatalogue(), "aaaa"));
    issued = std::to_string(server::IssueCode(state, *open, data::BuiltInCatalogue(), "bbbb"));
    // A code no open briefing issued (its briefing stored meanwhile) is not given back.
    state.pendingLogins.push_back("77-cccc");
  }
  first += "-aaaa";
  issued += "-bbbb";
  // Run on threads of their own, so a sign-in that hangs fails the test instead.
  const auto signIn = [this](const std::string& code) {
    return std::async(std::launch::async,
                      [this, code] { return Serve("POST", "/external-login/", "login=" + code); });
  };

  // The loop takes the first participant and stops there.
  hold.lock();
  auto wedged = signIn(first);
  // Whatever fails below, the loop goes on before the sign-ins are waited for.
  const std::shared_ptr<void> release(nullptr, [this](void*) {
    if (hold.owns_lock()) hold.unlock();
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (taken < 1 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_EQ(taken, 1);
  // Read by each sign-in before it hands its participant over; the first already has.
  state.registrationWait = std::chrono::milliseconds(200);

  servertest::CaptureLog log;
  for (const std::string& code : {issued, std::string("77-cccc")}) {
    auto busy = signIn(code);
    if (busy.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      hold.unlock();
      FAIL() << code << ": the sign-in waits for the wedged loop without end";
    }
    const auto w = busy.get();
    EXPECT_EQ(w.status, 200) << code;
    EXPECT_EQ(w.body, "SIGN-IN busy") << code;
    EXPECT_EQ(w.Header("Set-Cookie"), "") << code;
  }
  EXPECT_EQ(state.pendingLogins, std::vector<std::string>{issued});
  const std::string logged = servertest::WithoutLogPrefix(log.Text());
  const std::string number = issued.substr(0, issued.find('-'));
  EXPECT_NE(logged.find("GetParticipantData: the registration of the quiz did not take "
                        "participant " +
                        number + " within 200 ms; the code stays pending\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("participant 77 within 200 ms\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("-bbbb"), std::string::npos) << "the code itself is not logged";

  // The participant the loop took is waited for, however long; once the loop goes on, it
  // is in, and the kept code signs in as if nothing had happened.
  EXPECT_EQ(wedged.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  hold.unlock();
  EXPECT_EQ(wedged.get().body, "PARTICIPANT " + first.substr(0, first.find('-')));
  const auto again = signIn(issued).get();
  EXPECT_EQ(again.body, "PARTICIPANT " + number);
  EXPECT_NE(TokenOf(again), "");
  EXPECT_TRUE(router.Has("/display-question-" + number + "-0/"));
  EXPECT_TRUE(state.pendingLogins.empty());
  // The withdrawn participants never reached the loop.
  EXPECT_EQ(taken, 2);
  EXPECT_FALSE(router.Has("/display-question-77-0/"));
}

TEST_F(Quiz, RightAnswersGiveOnlyTheResults) {
  auto p = SignIn("12-aaaa");
  ASSERT_TRUE(p);
  EXPECT_EQ(
      Answer(12, 0, "participant-first-12=Ann&participant-last-12=Lee&participant-company-12=ACME"),
      "QUESTION id=12 i=0 j=1 chosen=0;");
  EXPECT_EQ(p->FirstName, "Ann");
  EXPECT_EQ(p->LastName, "Lee");
  EXPECT_EQ(p->Company, "ACME");
  EXPECT_EQ(Answer(12, 1, "answer=1"), "QUESTION id=12 i=1 j=2 chosen=0;");
  EXPECT_EQ(Answer(12, 2, "answer=3"), "QUESTION id=12 i=2 j=3 chosen=0;");
  EXPECT_EQ(Answer(12, 3, "answer=2"), "RESULTS");
}

TEST_F(Quiz, AnyWrongAnswerStartsOverAtQuestionZero) {
  struct Case {
    std::string a0, a1, a2;  // as posted, URL-encoded
    std::string chosen0;     // question 0's Chosen as the repeated page shows it
  };
  const Case cases[] = {
      {"0", "3", "2", "0"},          {"1", "0", "2", "1"}, {"1", "3", "3", "1"},
      {"7", "3", "2", "7"},          {"2", "1", "0", "2"}, {"-1", "3", "2", "-1"},
      {"%2B1", "%2B3", "%2B0", "1"},
  };
  long long id = 20;
  for (const auto& c : cases) {
    ++id;
    auto p = SignIn(std::to_string(id) + "-beef");
    ASSERT_TRUE(p);
    Answer(id, 1, "answer=" + c.a0);
    Answer(id, 2, "answer=" + c.a1);
    EXPECT_EQ(Answer(id, 3, "answer=" + c.a2),
              "QUESTION id=" + std::to_string(id) + " i=0 j=1 chosen=" + c.chosen0 + ";RESULTS")
        << c.a0 << " " << c.a1 << " " << c.a2;
  }
}

TEST_F(Quiz, AnswerSevenIsStoredAndCountsWrong) {
  auto p = SignIn("12-aaaa");
  ASSERT_TRUE(p);
  Answer(12, 1, "answer=7");
  EXPECT_EQ(p->Questions[0].Chosen, 7);
  Answer(12, 2, "answer=3");
  EXPECT_EQ(Answer(12, 3, "answer=2"), "QUESTION id=12 i=0 j=1 chosen=7;RESULTS");
  // Earlier answers stay until overwritten: putting question 0 right suffices.
  Answer(12, 1, "answer=1");
  EXPECT_EQ(Answer(12, 3, "answer=2"), "RESULTS");
}

TEST_F(Quiz, NamesOnlyThenTheLastAnswerSendsBack) {
  auto p = SignIn("12-aaaa");
  ASSERT_TRUE(p);
  Answer(12, 0, "participant-first-12=Ann");
  EXPECT_EQ(Answer(12, 3, "answer=2"), "QUESTION id=12 i=0 j=1 chosen=0;RESULTS");
  EXPECT_EQ(p->Questions[0].Chosen, 0);
  EXPECT_EQ(p->Questions[1].Chosen, 0);
  EXPECT_EQ(p->Questions[2].Chosen, 2);
  EXPECT_EQ(p->FirstName, "Ann");
  EXPECT_EQ(p->LastName, "");
}

TEST_F(Quiz, AMissingAnswerAnswers500AndChangesNothing) {
  auto p = SignIn("12-aaaa");
  ASSERT_TRUE(p);
  Answer(12, 2, "answer=3");
  struct Case {
    int route;
    std::string body;
    std::string prefix;
    std::string parsed;
  };
  const Case cases[] = {
      {2, "", "DisplayQuestion: readAnswer(r, p, i): ", ""},
      {2, "answer=", "DisplayQuestion: readAnswer(r, p, i): ", ""},
      {1, "answer=x", "DisplayQuestion: readAnswer(r, p, i): ", "x"},
      {3, "other=1", "DisplayTestResults: readAnswer(r, p, i): ", ""},
  };
  for (const auto& c : cases) {
    const auto w = Serve("POST", Route(12, c.route), c.body, tokens[12]);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, c.prefix +
                          "readAnswer: strconv.Atoi(r.PostFormValue(\"answer\")): "
                          "strconv.Atoi: parsing \"" +
                          c.parsed + "\": invalid syntax\n\n");
  }
  EXPECT_EQ(p->Questions[0].Chosen, 0);
  EXPECT_EQ(p->Questions[1].Chosen, 3);
  EXPECT_EQ(p->Questions[2].Chosen, 0);
  // The same form can be sent again.
  EXPECT_EQ(Answer(12, 2, "answer=3"), "QUESTION id=12 i=2 j=3 chosen=0;");
}

TEST_F(Quiz, TwoParticipantsDoNotShareAnswers) {
  auto a = SignIn("12-aaaa");
  auto b = SignIn("13-bbbb");
  ASSERT_TRUE(a && b);
  Answer(12, 1, "answer=1");
  Answer(12, 2, "answer=3");
  Answer(13, 1, "answer=0");
  Answer(13, 0, "participant-first-13=Bob");
  EXPECT_EQ(Answer(12, 3, "answer=2"), "RESULTS");
  EXPECT_EQ(Answer(13, 3, "answer=2"), "QUESTION id=13 i=0 j=1 chosen=0;RESULTS");
  EXPECT_EQ(a->FirstName, "");
  EXPECT_EQ(b->FirstName, "Bob");
  EXPECT_EQ(a->Questions[0].Chosen, 1);
  EXPECT_EQ(b->Questions[0].Chosen, 0);
}

TEST_F(Quiz, DoubleSubmissionsLeaveTheRecordWhole) {
  auto p = SignIn("12-aaaa");
  ASSERT_TRUE(p);
  const std::string token = tokens[12];
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        switch (t % 4) {
          case 0:
            Serve("POST", Route(12, 1), "answer=1", token);
            break;
          case 1:
            Serve("POST", Route(12, 1), "answer=5", token);
            break;
          case 2:
            Serve("POST", Route(12, 0), "participant-first-12=Ann" + std::to_string(t), token);
            break;
          default:
            Serve("POST", Route(12, 3), "answer=2", token);
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(state.mu);
  EXPECT_TRUE(p->Questions[0].Chosen == 1 || p->Questions[0].Chosen == 5);
  EXPECT_EQ(p->Questions[2].Chosen, 2);
  EXPECT_TRUE(p->FirstName == "Ann2" || p->FirstName == "Ann6") << p->FirstName;
  EXPECT_EQ(p->Questions.size(), 3u);
}

// The quiz length is the participant's own: a catalogue of four questions has routes 0 … 4,
// and the last route checks all four.
TEST_F(Quiz, RoutesAndResultFollowTheParticipantsCatalogue) {
  servertest::WriteTemplate("question.html",
                            "{{define \"content\"}}QUESTION {{.J}}/{{.N}} {{.Topic}}: "
                            "{{.Q.Text}};{{end}}");
  auto topic = data::ParseCatalogue("catalogues/vier.txt",
                                    "Thema: Vier Fragen\n"
                                    "Frage: A\n+ a0\n- a1\n"
                                    "Frage: B\n- b0\n+ b1\n"
                                    "Frage: C\n- c0\n- c1\n+ c2\n"
                                    "Frage: D\n+ d0\n- d1\n");
  ASSERT_TRUE(topic) << topic.error().message;
  const auto shared = std::make_shared<const data::Catalogue>(std::move(*topic));
  auto p = std::make_shared<types::Participant>();
  p->ID = 30;
  p->Questions = shared->Questions;
  for (std::size_t k = 0; k < 4; ++k) {
    router.Handle("/display-question-30-" + std::to_string(k) + "/",
                  server::DisplayQuestion(state, k, p, shared));
  }
  router.Handle("/display-question-30-4/", server::DisplayTestResults(state, p, shared));

  EXPECT_EQ(Answer(30, 0, "participant-first-30=Ann"), "QUESTION 1/4 Vier Fragen: A;");
  EXPECT_EQ(Answer(30, 2, "answer=1"), "QUESTION 3/4 Vier Fragen: C;");
  EXPECT_EQ(Answer(30, 3, "answer=2"), "QUESTION 4/4 Vier Fragen: D;");
  // Question A was never answered: its right answer has ID 0, and it still counts wrong.
  EXPECT_EQ(Answer(30, 4, "answer=0"), "QUESTION 1/4 Vier Fragen: A;RESULTS");
  EXPECT_EQ(Answer(30, 1, "answer=0"), "QUESTION 2/4 Vier Fragen: B;");
  EXPECT_EQ(Answer(30, 4, "answer=0"), "RESULTS");
  // One wrong answer of four repeats the round.
  EXPECT_EQ(Answer(30, 3, "answer=1"), "QUESTION 4/4 Vier Fragen: D;");
  EXPECT_EQ(Answer(30, 4, "answer=0"), "QUESTION 1/4 Vier Fragen: A;RESULTS");
  EXPECT_EQ(Answer(30, 3, "answer=2"), "QUESTION 4/4 Vier Fragen: D;");
  EXPECT_EQ(Answer(30, 4, "answer=0"), "RESULTS");
}

// With no catalogue chosen a participant takes the built-in one, three questions long.
TEST_F(Quiz, TheBuiltInCatalogueIsTheDefault) {
  servertest::WriteTemplate("question.html",
                            "{{define \"content\"}}QUESTION {{.J}}/{{.N}} {{.Topic}}: "
                            "{{.Q.Text}};{{end}}");
  auto p = SignIn("12-aaaa");
  ASSERT_TRUE(p);
  EXPECT_EQ(Answer(12, 0, ""), "QUESTION 1/3 Beispiel: Rechenfragen: Wie viel ist 1&#43;1?;");
  EXPECT_EQ(Answer(12, 2, "answer=3"),
            "QUESTION 3/3 Beispiel: Rechenfragen: Wie viel ist 1&#43;2?;");
  EXPECT_FALSE(router.Has("/display-question-12-4/"));
}

TEST_F(Quiz, SignInHandsThePhoneAToken) {
  state.pendingLogins = {"12-0f3a"};
  const auto w = Serve("POST", "/external-login/", "login=12-0f3a");
  const std::string cookie(w.Header("Set-Cookie"));
  const std::string token = TokenOf(w);
  EXPECT_EQ(token.size(), 64u) << cookie;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << cookie;
  for (const char* attribute : {"; Path=/", "; HttpOnly", "; SameSite=Lax", "; Max-Age="}) {
    EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute << " in " << cookie;
  }
  // A refused code hands out nothing.
  EXPECT_EQ(Serve("POST", "/external-login/", "login=12-0f3a").Header("Set-Cookie"), "");
  // Every phone gets a token of its own.
  state.pendingLogins = {"13-aaaa"};
  EXPECT_NE(TokenOf(Serve("POST", "/external-login/", "login=13-aaaa")), token);
}

// Another phone, or none, posting to participant 12's routes gets what an unregistered path
// gets and changes nothing of 12's quiz.
TEST_F(Quiz, OnlyThePhoneThatSignedInReachesItsQuiz) {
  auto p = SignIn("12-aaaa");
  auto other = SignIn("13-bbbb");
  ASSERT_TRUE(p && other);
  Answer(12, 0, "participant-first-12=Ann");
  Answer(12, 1, "answer=1");
  const std::string forged = std::string(64, 'a');
  struct Case {
    std::string name, token, want;
  };
  const Case cases[] = {
      {"no cookie", "", "<!DOCTYPE html><html><body>INDEX SIGN-IN</body></html>"},
      {"unknown token", forged, "<!DOCTYPE html><html><body>INDEX SIGN-IN</body></html>"},
      // Participant 13's phone sees its own step, as at any unregistered path.
      {"another participant's token", tokens[13],
       "<!DOCTYPE html><html><body>INDEX NAMES 13</body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int k = 0; k <= 3; ++k) {
      const auto w =
          Serve("POST", Route(12, k), k == 0 ? "participant-first-12=Eve" : "answer=3", c.token);
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, c.want) << k;
      EXPECT_EQ(w.body, Serve("POST", "/no-such-page/", "answer=3", c.token).body);
    }
    // The 500 of a missing answer is the holder's only.
    EXPECT_EQ(Serve("POST", Route(12, 2), "", c.token).status, 200);
  }
  std::lock_guard lock(state.mu);
  EXPECT_EQ(p->FirstName, "Ann");
  EXPECT_EQ(p->Questions[0].Chosen, 1);
  EXPECT_EQ(p->Questions[1].Chosen, 0);
  EXPECT_EQ(p->Questions[2].Chosen, 0);
  EXPECT_EQ(other->FirstName, "");
  EXPECT_EQ(other->Questions[1].Chosen, 0);
}

// "/" shows the phone the step its participant was last shown; a failed answer moves nothing.
TEST_F(Quiz, TheLandingPageShowsThePhonesCurrentStep) {
  auto p = SignIn("12-aaaa");
  ASSERT_TRUE(p);
  const auto landing = [&] {
    const std::string body = Serve("GET", "/", {}, tokens[12]).body;
    const std::string shell = "<!DOCTYPE html><html><body>INDEX ";
    EXPECT_TRUE(body.starts_with(shell)) << body;
    return body.substr(std::min(body.size(), shell.size()),
                       body.size() - std::min(body.size(), shell.size() + 14));
  };
  EXPECT_EQ(landing(), "NAMES 12");
  Answer(12, 0, "participant-first-12=Ann");
  EXPECT_EQ(landing(), "QUESTION id=12 i=0 j=1 chosen=0;");
  Answer(12, 1, "answer=1");
  Answer(12, 2, "answer=2");
  EXPECT_EQ(landing(), "QUESTION id=12 i=2 j=3 chosen=0;");
  EXPECT_EQ(Serve("POST", Route(12, 3), "answer=x", tokens[12]).status, 500);
  EXPECT_EQ(landing(), "QUESTION id=12 i=2 j=3 chosen=0;");
  Answer(12, 3, "answer=2");
  EXPECT_EQ(landing(), "QUESTION id=12 i=0 j=1 chosen=1;RESULTS") << "the round to retry";
  // Back at a question of the new round, its last choice shown.
  Answer(12, 2, "answer=3");
  EXPECT_EQ(landing(), "QUESTION id=12 i=2 j=3 chosen=2;");
  Answer(12, 3, "answer=2");
  EXPECT_EQ(landing(), "RESULTS");
  // Without the token "/" is the landing page of old.
  EXPECT_EQ(Serve("GET", "/").body, "<!DOCTYPE html><html><body>INDEX SIGN-IN</body></html>");
}

// A phone that signs in with a second code becomes that participant; the first keeps its
// state, and its token no longer opens anything.
TEST_F(Quiz, ASecondCodeOnOnePhoneMakesItTheNewParticipant) {
  auto first = SignIn("12-aaaa");
  ASSERT_TRUE(first);
  Answer(12, 1, "answer=1");
  const std::string firstToken = tokens[12];
  {
    std::lock_guard lock(state.mu);
    state.pendingLogins.push_back("13-bbbb");
  }
  const auto w = Serve("POST", "/external-login/", "login=13-bbbb", firstToken);
  EXPECT_EQ(w.body, "PARTICIPANT 13");
  const std::string secondToken = TokenOf(w);
  ASSERT_FALSE(secondToken.empty());
  EXPECT_NE(secondToken, firstToken);
  EXPECT_EQ(Serve("GET", "/", {}, secondToken).body,
            "<!DOCTYPE html><html><body>INDEX NAMES 13</body></html>");
  EXPECT_EQ(Serve("POST", Route(12, 2), "answer=3", firstToken).body,
            "<!DOCTYPE html><html><body>INDEX SIGN-IN</body></html>");
  EXPECT_EQ(Serve("POST", Route(12, 2), "answer=3", secondToken).body,
            "<!DOCTYPE html><html><body>INDEX NAMES 13</body></html>");
  std::lock_guard lock(state.mu);
  EXPECT_EQ(first->Questions[0].Chosen, 1);
  EXPECT_EQ(first->Questions[1].Chosen, 0);
}

// Without a token to hand out the code is not spent: the phone can try again.
TEST_F(Quiz, AFailingRandomSourceKeepsTheCode) {
  state.pendingLogins = {"12-aaaa"};
  const auto saved = server::detail::randomSource;
  server::detail::randomSource = [](void*, std::size_t, unsigned) -> long {
    errno = EIO;
    return -1;
  };
  http::ResponseRecorder w;
  {
    servertest::CaptureLog capture;
    w = Serve("POST", "/external-login/", "login=12-aaaa");
    EXPECT_NE(capture.Text().find("GetParticipantData: NewPhoneToken(): "), std::string::npos);
  }
  server::detail::randomSource = saved;
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(w.body.starts_with("GetParticipantData: NewPhoneToken(): ")) << w.body;
  EXPECT_EQ(w.Header("Set-Cookie"), "");
  EXPECT_EQ(state.pendingLogins, std::vector<std::string>{"12-aaaa"});
  EXPECT_TRUE(registered.empty());
  EXPECT_EQ(Serve("POST", "/external-login/", "login=12-aaaa").body, "PARTICIPANT 12");
}

// A translated catalogue: each phone reads the questions in its own language, and the same
// answer IDs pass everywhere.
TEST_F(Quiz, EachPhoneReadsTheQuestionsInItsLanguage) {
  servertest::WriteTemplate("question.html",
                            "{{define \"content\"}}Q{{.J}}/{{.N}} {{.Lang}} {{.Topic}}: {{.Q.Text}}"
                            "{{range .Q.Answers}} {{.ID}}={{.Text}}{{end}};{{end}}");
  auto topic = data::ParseCatalogue("catalogues/leitern.txt",
                                    "Thema: Leitern\nFrage: Wann?\n- Nie\n+ Immer\n"
                                    "Frage: Winkel?\n+ 70\n- 90\n");
  ASSERT_TRUE(topic) << topic.error().message;
  auto polish = data::ParseTranslation("catalogues/leitern.pl.txt",
                                       "Thema: Drabiny\nFrage: Kiedy?\n- Nigdy\n+ Zawsze\n"
                                       "Frage: Kąt?\n+ 70\n- 90\n",
                                       *topic, "catalogues/leitern.txt");
  ASSERT_TRUE(polish) << polish.error().message;
  topic->Translations.emplace("pl", std::move(*polish));
  const auto shared = std::make_shared<const data::Catalogue>(std::move(*topic));

  struct Phone {
    long long id;
    std::string acceptLanguage;
    std::string first, second;  // the two question pages as shown
  };
  const Phone phones[] = {
      {50, "pl-PL,pl;q=0.9,en;q=0.8", "Q1/2 pl Drabiny: Kiedy? 0=Nigdy 1=Zawsze;",
       "Q2/2 pl Drabiny: Kąt? 0=70 1=90;"},
      {51, "de-DE,de;q=0.9", "Q1/2 de Leitern: Wann? 0=Nie 1=Immer;",
       "Q2/2 de Leitern: Winkel? 0=70 1=90;"},
      // A language the catalogue has no translation for reads the catalogue's own text.
      {52, "tr", "Q1/2 de Leitern: Wann? 0=Nie 1=Immer;", "Q2/2 de Leitern: Winkel? 0=70 1=90;"},
  };
  for (const auto& phone : phones) {
    SCOPED_TRACE(phone.acceptLanguage);
    auto p = std::make_shared<types::Participant>();
    p->ID = phone.id;
    p->Questions = shared->Questions;
    const std::string base = "/display-question-" + std::to_string(phone.id) + "-";
    for (std::size_t k = 0; k < 2; ++k) {
      router.Handle(base + std::to_string(k) + "/", server::DisplayQuestion(state, k, p, shared));
    }
    router.Handle(base + "2/", server::DisplayTestResults(state, p, shared));
    const http::Fields language = {{"Accept-Language", phone.acceptLanguage}};
    EXPECT_EQ(Serve("POST", base + "0/", "", {}, language).body, phone.first);
    EXPECT_EQ(Serve("POST", base + "1/", "answer=1", {}, language).body, phone.second);
    // A wrong round shows question 0 again in the phone's language.
    EXPECT_EQ(Serve("POST", base + "2/", "answer=1", {}, language).body, phone.first + "RESULTS");
    EXPECT_EQ(Serve("POST", base + "2/", "answer=0", {}, language).body, "RESULTS");
    EXPECT_EQ(p->Questions[0].Text, "Wann?") << "the participant's record keeps the catalogue's";
  }
}

// The sign-in area is told why it is back, so a page without the script says it too; a
// fetch of the area to sign in with another code is no refusal.
TEST_F(Quiz, ARefusedCodeTellsTheSignInAreaWhy) {
  servertest::WriteTemplate("login.html",
                            "{{define \"content\"}}SIGN-IN{{with .}} {{.}}{{end}}{{end}}");
  state.pendingLogins = {"5-aaaa"};
  EXPECT_EQ(Serve("POST", "/external-login/", "login=5-AAAA").body, "SIGN-IN participant");
  EXPECT_EQ(Serve("POST", "/external-login/", "").body, "SIGN-IN participant");
  EXPECT_EQ(Serve("GET", "/external-login/").body, "SIGN-IN");
  servertest::UseTemplates();
}

// The results name the questions not right yet, from 1; a passed round waits for the
// store, and once stored the phone's every page says so, its quiz over.
TEST_F(Quiz, ResultsNameWrongQuestionsAndAStoredParticipantIsDone) {
  servertest::WriteTemplate(
      "results.html",
      "{{define \"content\"}}{{template \"results\" .}}{{end}}{{define \"results\"}}RESULTS"
      "{{with .}} wrong=[{{.Wrong}}] many={{.Many}} waiting={{.Waiting}}{{end}}{{end}}"
      "{{define \"stored\"}}STORED{{end}}{{define \"stored-notice\"}}STORED-NOTICE{{end}}");
  servertest::WriteTemplate(
      "phone.html",
      "{{define \"content\"}}{{if eq .Step \"stored\"}}{{template \"stored\"}}{{else}}"
      "{{template \"results\" .Results}}{{end}}{{end}}");
  auto p = SignIn("12-aaaa");
  ASSERT_TRUE(p);
  Answer(12, 0, "participant-first-12=Ann");
  Answer(12, 1, "answer=0");
  Answer(12, 2, "answer=3");
  EXPECT_EQ(Answer(12, 3, "answer=0"),
            "QUESTION id=12 i=0 j=1 chosen=0;RESULTS wrong=[1, 3] many=true waiting=false");
  Answer(12, 1, "answer=1");
  EXPECT_EQ(Answer(12, 3, "answer=0"),
            "QUESTION id=12 i=0 j=1 chosen=1;RESULTS wrong=[3] many=false waiting=false");
  EXPECT_EQ(Answer(12, 3, "answer=2"), "RESULTS wrong=[] many=false waiting=true");

  router.Handle("/phone-stored/", server::PhoneStored(state));
  EXPECT_EQ(Serve("GET", "/phone-stored/", {}, tokens[12]).status, 204);
  state.phones.MarkStored({12});
  const auto stored = Serve("GET", "/phone-stored/", {}, tokens[12]);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "STORED-NOTICE");
  EXPECT_EQ(Serve("GET", "/phone-stored/").status, 204) << "no phone, nothing stored";
  // The quiz routes and "/" say it is stored; another device still gets the landing page.
  EXPECT_EQ(Answer(12, 1, "answer=1"), "STORED");
  EXPECT_EQ(p->Questions[0].Chosen, 1) << "a stored quiz takes no answer";
  EXPECT_EQ(Serve("GET", "/", {}, tokens[12]).body,
            "<!DOCTYPE html><html><body>INDEX STORED</body></html>");
  EXPECT_EQ(Serve("POST", Route(12, 1), "answer=1").body,
            "<!DOCTYPE html><html><body>INDEX SIGN-IN</body></html>");
  servertest::UseTemplates();
}

// A forgotten participant lets go of everything that held it: its routes (which then
// answer as an unknown path does), its phone's seat and token, its pending code and the
// catalogue that code was to give; a participant not forgotten keeps its quiz.
TEST_F(Quiz, AForgottenParticipantLetsGoOfEverythingItHeld) {
  std::weak_ptr<types::Participant> forgotten = SignIn("12-aaaa");
  auto kept = SignIn("13-bbbb");
  ASSERT_FALSE(forgotten.expired());
  ASSERT_TRUE(kept);
  Answer(12, 0, "participant-first-12=Ann");
  std::weak_ptr<const data::Catalogue> unusedTopic;
  std::string link14, link15;
  {
    auto topic = std::make_shared<const data::Catalogue>(*data::BuiltInCatalogue());
    unusedTopic = topic;
    std::lock_guard lock(state.mu);
    const auto open = [](std::int64_t) { return true; };
    link14 = state.codeLinks.Add("14-cccc", 14, open);
    link15 = state.codeLinks.Add("15-eeee", 15, open);
    state.pendingLogins = {"14-cccc", "140-dddd", "15-eeee"};
    state.codeTopics[14] = std::move(topic);
    state.codeTopics[15] = data::BuiltInCatalogue();
  }
  {
    std::lock_guard lock(registeredMu);
    registered.clear();
  }
  const std::string token = tokens[12];
  state.forgetting.after = std::chrono::seconds(0);
  state.forgetting.Schedule({12, 14});
  server::Forget(router, state, state.forgetting.WaitDue());

  EXPECT_TRUE(forgotten.expired()) << "something still holds participant 12";
  EXPECT_TRUE(unusedTopic.expired()) << "something still holds the unused code's catalogue";
  for (int k = 0; k <= 3; ++k) {
    EXPECT_FALSE(router.Has(Route(12, k))) << k;
    EXPECT_TRUE(router.Has(Route(13, k))) << k;
    EXPECT_EQ(Serve("POST", Route(12, k), "answer=1", token).body,
              Serve("POST", "/no-such-page/", "answer=1", token).body)
        << k;
  }
  EXPECT_FALSE(state.phones.Holder(http::MakeRequest("GET", "/")));
  auto r = http::MakeRequest("GET", "/");
  r.headers.emplace_back("Cookie", "participant=" + token);
  EXPECT_FALSE(state.phones.Holder(r)) << "the seat is still taken";
  EXPECT_EQ(state.forgetting.Waiting(), 0u);
  {
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.pendingLogins, (std::vector<std::string>{"140-dddd", "15-eeee"}));
    EXPECT_FALSE(state.codeTopics.contains(14));
    EXPECT_TRUE(state.codeTopics.contains(15));
    ASSERT_FALSE(link14.empty());
    EXPECT_EQ(state.codeLinks.OfToken(link14), nullptr) << "the unused code's QR link is kept";
    EXPECT_NE(state.codeLinks.OfToken(link15), nullptr);
  }
  EXPECT_EQ(Answer(13, 1, "answer=1"), "QUESTION id=13 i=1 j=2 chosen=0;");
}

// Numbers fall due in the order they were stored or withdrawn, all that are due at once.
TEST(Forgetting, NumbersFallDueInTheirOrder) {
  server::Forgetting f;
  f.after = std::chrono::seconds(0);
  f.Schedule({});
  f.Schedule({7, 3});
  f.Schedule({5});
  EXPECT_EQ(f.Waiting(), 3u);
  EXPECT_EQ(f.WaitDue(), (std::vector<std::int64_t>{7, 3, 5}));
  EXPECT_EQ(f.Waiting(), 0u);
  // A waiter with nothing due is woken by the next number scheduled.
  std::vector<std::int64_t> woken;
  std::thread waiter([&] { woken = f.WaitDue(); });
  f.Schedule({4});
  waiter.join();
  EXPECT_EQ(woken, std::vector<std::int64_t>{4});
  // A day's wait keeps a number waiting.
  f.after = std::chrono::hours(24);
  f.Schedule({9});
  EXPECT_EQ(f.Waiting(), 1u);
}

// After a sweep a container gives back the room it grew to only when most of it went: still
// a quarter full, or small, it keeps its room and is not rebuilt.
TEST(Forgetting, ContainersGiveBackTheRoomOfWhatWasForgotten) {
  struct Case {
    std::size_t filled, left;
    bool shrinks;
  };
  for (const Case c : {Case{10000, 10, true}, Case{10000, 0, true}, Case{10000, 4200, false},
                       Case{40, 0, false}}) {
    std::unordered_map<std::int64_t, std::string> map;
    std::vector<std::string> list;
    for (std::size_t i = 0; i < c.filled; ++i) {
      map.emplace(static_cast<std::int64_t>(i), "code");
      list.push_back("code");
    }
    std::erase_if(map, [&](const auto& e) { return e.first >= static_cast<std::int64_t>(c.left); });
    list.resize(c.left);
    const std::size_t buckets = map.bucket_count(), capacity = list.capacity();
    server::ShrinkForgotten(map);
    server::ShrinkForgotten(list);
    SCOPED_TRACE(testing::Message() << c.filled << " filled, " << c.left << " left");
    EXPECT_EQ(map.size(), c.left);
    EXPECT_EQ(list.size(), c.left);
    for (std::size_t i = 0; i < c.left; ++i)
      EXPECT_TRUE(map.contains(static_cast<std::int64_t>(i)));
    if (c.shrinks) {
      EXPECT_LE(map.bucket_count(), 2 * c.left + 16) << "of " << buckets;
      EXPECT_EQ(list.capacity(), c.left) << "of " << capacity;
    } else {
      EXPECT_EQ(map.bucket_count(), buckets);
      EXPECT_EQ(list.capacity(), capacity);
    }
  }
}

}  // namespace
