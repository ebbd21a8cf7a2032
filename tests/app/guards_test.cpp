// The sign-ins' guards against a running binary: guessing throttled per client address,
// no writes from other origins, session lifetimes, and the Secure cookie behind a TLS
// proxy-> Each client speaks from a loopback address of its own.
#include "tests/app/app_support.hpp"

#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;
using support::http::Client;
using support::http::Fields;
using support::http::Request;

constexpr std::string_view kThrottled = "Zu viele Versuche – bitte eine Minute warten";

std::unique_ptr<Client> from(const std::string& address) {
  auto c = std::make_unique<Client>();
  c->SetSource(address);
  return c;
}

class Guards : public AppTest {
 protected:
  std::string counter(Client& instructor) {
    auto form = instructor.Get("/new-briefing/");
    EXPECT_TRUE(form);
    return form ? AttrOfId(form->body, "briefing", "data-counter") : "";
  }
};

TEST_F(Guards, WrongCodesAreThrottledPerAddressAndAThrottledTryChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  Client instructor;
  ASSERT_TRUE(SignIn(instructor));
  auto code = AddParticipant(instructor);
  ASSERT_TRUE(code) << code.error().message;
  const std::string number = code->substr(0, code->find('-'));

  // Ten wrong codes from one address are refused as ever; the eleventh is not looked at.
  auto guesser = from("127.0.0.2");
  for (int i = 0; i < 10; ++i) {
    auto r = guesser->Post("/external-login/", {{"login", number + "-zz" + std::to_string(i)}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(IsSignInArea(r->body));
    EXPECT_EQ(r->body.find(kThrottled), std::string::npos) << "try " << i;
  }
  for (const std::string& attempt : {number + "-zzzz", *code}) {
    auto r = guesser->Post("/external-login/", {{"login", attempt}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(IsSignInArea(r->body));
    EXPECT_NE(r->body.find(kThrottled), std::string::npos) << attempt;
    EXPECT_FALSE(HasId(r->body, "participant-form"));
  }

  // The right code was not spent by the throttled try: its participant gets in from
  // another address, after nine wrong tries of its own (a right one gives its token back).
  auto phone = from("127.0.0.3");
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(phone->Post("/external-login/", {{"login", "x"}}));
  auto in = phone->Post("/external-login/", {{"login", *code}});
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_TRUE(HasId(in->body, "participant-form")) << in->body.substr(0, 400);
  auto tenth = from("127.0.0.3")->Post("/external-login/", {{"login", "x"}});
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth->body.find(kThrottled), std::string::npos);
}

TEST_F(Guards, WrongPasswordsAreThrottledPerAddress) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  const Fields wrong = {{"username", std::string(kInstructorUser)}, {"password", "guess"}};
  const Fields right = {{"username", std::string(kInstructorUser)},
                        {"password", std::string(kInstructorPass)}};
  auto guesser = from("127.0.0.2");
  for (int i = 0; i < 5; ++i) {
    auto r = guesser->Post("/internal-login/", wrong);
    ASSERT_TRUE(r);
    EXPECT_TRUE(IsSignInArea(r->body));
    EXPECT_EQ(r->body.find(kThrottled), std::string::npos) << "try " << i;
  }
  auto throttled = guesser->Post("/internal-login/", right);
  ASSERT_TRUE(throttled);
  EXPECT_EQ(throttled->status, 200);
  EXPECT_NE(throttled->body.find(kThrottled), std::string::npos);
  EXPECT_TRUE(throttled->Headers("Set-Cookie").empty());

  auto instructor = from("127.0.0.3");
  auto r = SignIn(*instructor);
  EXPECT_TRUE(r) << r.error().message;
}

TEST_F(Guards, WritesFromOtherOriginsAreRefusedWithTheCookie) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  Client instructor;
  ASSERT_TRUE(SignIn(instructor));
  const std::string host = "127.0.0.1:" + std::to_string(Port());
  struct Case {
    std::string name, method, target;
    Fields headers;
  };
  const Case forged[] = {
      {"another port of the host",
       "POST",
       "/add-participant/",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:9999"}}},
      {"an image of another site", "GET", "/add-participant/", {{"Sec-Fetch-Site", "cross-site"}}},
      {"an old browser's form elsewhere",
       "POST",
       "/add-participant/",
       {{"Origin", "http://evil.example"}}},
      {"an opaque origin", "POST", "/add-participant/", {{"Origin", "null"}}},
      {"a forged briefing",
       "POST",
       "/submit-form/",
       {{"Sec-Fetch-Site", "same-site"}, {"Content-Type", "application/x-www-form-urlencoded"}}},
      {"a sign-out", "POST", "/logout/", {{"Sec-Fetch-Site", "cross-site"}}},
      {"a kept field", "POST", "/keep-fields/", {{"Sec-Fetch-Site", "cross-site"}}},
      {"a withdrawal", "POST", "/withdraw-participant/", {{"Origin", "http://evil.example"}}},
  };
  for (const auto& tc : forged) {
    SCOPED_TRACE(tc.name);
    auto r = instructor.Send(Request{tc.method, tc.target, tc.headers, "instructor-first=X"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(IsSignInArea(r->body));
    EXPECT_TRUE(r->Headers("Set-Cookie").empty());
  }
  // Nothing changed: no code issued, nothing stored, the session alive.
  EXPECT_EQ(counter(instructor), "41");
  auto count = admin_->Count();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);

  // Another origin cannot sign a browser in either.
  Client victim;
  auto signIn = victim.Post(
      "/internal-login/",
      {{"username", std::string(kInstructorUser)}, {"password", std::string(kInstructorPass)}},
      {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(signIn);
  EXPECT_TRUE(IsSignInArea(signIn->body));
  EXPECT_FALSE(victim.Cookies().contains("session"));

  // The instructor's own pages, and tools that send neither header, still write.
  const Fields own[] = {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://" + host}}, {}};
  for (const auto& headers : own) {
    // As the page sends it (htmx), which gets the new participant's piece.
    auto withHtmx = headers;
    withHtmx.emplace_back("HX-Request", "true");
    auto r = instructor.Post("/add-participant/", {}, withHtmx);
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("data-code=\""), std::string::npos) << r->body.substr(0, 300);
  }
  EXPECT_EQ(counter(instructor), "43");
}

TEST_F(Guards, SessionsEndWhenIdleAndAfterTheirWholeLifetime) {
  // 2 s without use, 6 s in all, for the test's sake (12 h and 24 h by default). Every
  // check that a session still holds leaves 1.5 s to either limit, room for a loaded
  // machine; the checks that it ended come later than the limit, however late.
  ASSERT_NO_FATAL_FAILURE(
      StartWithHighestId(41, {{"QUENDRAL_SESSION_IDLE_S", "2"}, {"QUENDRAL_SESSION_MAX_S", "6"}}));
  Client used;
  ASSERT_TRUE(SignIn(used));
  const auto signedIn = std::chrono::steady_clock::now();
  Client idle;
  ASSERT_TRUE(SignIn(idle));
  // Used every 0.5 s the first stays past twice the idle limit; the second, unused, ends
  // after 2 s.
  for (int step = 1; step <= 9; ++step) {
    std::this_thread::sleep_until(signedIn + step * 500ms);
    auto r = used.Get("/new-briefing/");
    ASSERT_TRUE(r);
    EXPECT_TRUE(HasId(r->body, "briefing")) << "after " << step * 0.5 << " s";
  }
  auto stale = idle.Get("/new-briefing/");
  ASSERT_TRUE(stale);
  EXPECT_TRUE(IsSignInArea(stale->body));
  std::this_thread::sleep_until(signedIn + 6200ms);  // the whole lifetime is over
  auto over = used.Get("/new-briefing/");
  ASSERT_TRUE(over);
  EXPECT_TRUE(IsSignInArea(over->body));
}

TEST_F(Guards, SessionCookieIsSecureOnlyOverHTTPSFromTheTrustedProxy) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41, {{"QUENDRAL_TRUSTED_PROXY", "127.0.0.1"}}));
  const Fields account = {{"username", std::string(kInstructorUser)},
                          {"password", std::string(kInstructorPass)}};
  struct Case {
    std::string name, source;
    Fields headers;
    bool wantSecure;
  };
  const Case cases[] = {
      {"HTTPS through the proxy", "127.0.0.1", {{"X-Forwarded-Proto", "https"}}, true},
      {"HTTP through the proxy", "127.0.0.1", {{"X-Forwarded-Proto", "http"}}, false},
      {"a client claiming HTTPS", "127.0.0.2", {{"X-Forwarded-Proto", "https"}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = from(tc.source);
    auto r = c->Post("/internal-login/", account, tc.headers);
    ASSERT_TRUE(r);
    const auto cookies = r->Headers("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].ends_with("; Secure"), tc.wantSecure) << cookies[0];
  }
  // Behind the proxy the throttle counts the address it forwards, not its own.
  auto proxy = from("127.0.0.1");
  const Fields wrong = {{"username", "x"}, {"password", "y"}};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(proxy->Post("/internal-login/", wrong, {{"X-Forwarded-For", "192.0.2.1"}}));
  }
  auto one = proxy->Post("/internal-login/", wrong, {{"X-Forwarded-For", "192.0.2.1"}});
  auto other = proxy->Post("/internal-login/", wrong, {{"X-Forwarded-For", "192.0.2.2"}});
  ASSERT_TRUE(one && other);
  EXPECT_NE(one->body.find(kThrottled), std::string::npos);
  EXPECT_EQ(other->body.find(kThrottled), std::string::npos);
}

}  // namespace
}  // namespace app
