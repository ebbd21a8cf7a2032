// The sign-ins' guards against a running binary: guessing throttled per client address,
// no writes from other origins, session lifetimes, and the Secure cookie behind a TLS
// proxy-> Each client speaks from a loopback address of its own.
#include "tests/app/app_support.hpp"

#include <cstdio>
#include <regex>
#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;
using support::http::Client;
using support::http::Fields;
using support::http::Request;

constexpr std::string_view kThrottled = "Zu viele Versuche – bitte eine Minute warten";
constexpr std::string_view kWarning = "ungewöhnlich viele falsche Codes in der letzten Minute";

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
  // The QR link of the code on the instructor's page: "/join/" and its long token.
  std::string scanPathOf(Client& instructor, const std::string& code) {
    auto form = instructor.Get("/new-briefing/");
    EXPECT_TRUE(form);
    if (!form) return "";
    const auto at = form->body.find("data-code=\"" + code + "\"");
    if (at == std::string::npos) return "";
    static const std::regex path(R"re(data-qr-path="(/join/[0-9a-f]{32})")re");
    std::smatch m;
    const std::string block = form->body.substr(at, form->body.find("remove", at) - at);
    return std::regex_search(block, m, path) ? m[1].str() : "";
  }
  // The roster the instructor's page follows.
  std::string roster(Client& instructor) {
    auto form = instructor.Get("/new-briefing/");
    EXPECT_TRUE(form);
    if (!form) return "";
    auto r = instructor.Get("/briefing-roster/?briefing=" +
                            AttrOfId(form->body, "briefing", "data-briefing"));
    EXPECT_TRUE(r);
    return r ? r->body : "";
  }
  // Opens the QR link as a phone's camera does and follows it to the phone's page; the
  // number of the participant it shows, empty when none.
  std::string scan(Client& phone, const std::string& path, Fields headers = {}) {
    auto r = phone.Get(path, headers);
    EXPECT_TRUE(r);
    if (!r || r->status != 303) return "";
    EXPECT_EQ(r->Header("Location"), "/");
    auto page = phone.Get("/", headers);
    EXPECT_TRUE(page);
    return page ? AttrOfId(page->body, "participant-form", "data-participant") : "";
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

TEST_F(Guards, GuessingFromManyNetworksIsThrottledWhileAnotherNetworkSignsIn) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41, {{"QUENDRAL_TRUSTED_PROXY", "127.0.0.1"}}));
  Client instructor;
  ASSERT_TRUE(SignIn(instructor));
  struct Case {
    std::string name;
    std::vector<std::string> guessers;
    int wantBurst;  // tries checked before the network's bucket refuses
    std::string otherNetwork;
  };
  std::vector<std::string> of48, of24;
  for (int i = 0; i < 2000; ++i) {
    // Spread over the /48's /56s in turn, as a guesser would, to spare each /56's bucket.
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:1:%x::1", (i % 8) << 8 | i / 8);
    of48.emplace_back(text);
  }
  for (int i = 1; i < 255; ++i) of24.push_back("192.0.2." + std::to_string(i));
  const Case cases[] = {
      {"2,000 /64s of one /48", of48, 30, "2001:db8:9::1"},
      {"254 addresses of one /24", of24, 20, "198.51.100.7"},
  };
  auto proxy = from("127.0.0.1");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto code = AddParticipant(instructor);
    ASSERT_TRUE(code) << code.error().message;
    // Numbers no briefing holds, so only the networks' buckets count these tries.
    int checked = 0;
    for (; checked < 1000; ++checked) {
      const std::string& guesser =
          tc.guessers[static_cast<std::size_t>(checked) % tc.guessers.size()];
      auto r = proxy->Post("/external-login/", {{"login", "9999-" + std::to_string(checked)}},
                           {{"X-Forwarded-For", guesser}});
      ASSERT_TRUE(r) << r.error().message;
      if (r->body.find(kThrottled) != std::string::npos) break;
    }
    // The burst, and at most a token or two that came back while the tries ran.
    EXPECT_GE(checked, tc.wantBurst);
    EXPECT_LE(checked, tc.wantBurst + 5);
    // The right code from the guessing network is not even looked at ...
    auto guessed =
        proxy->Post("/external-login/", {{"login", *code}}, {{"X-Forwarded-For", tc.guessers[7]}});
    ASSERT_TRUE(guessed);
    EXPECT_NE(guessed->body.find(kThrottled), std::string::npos);
    // ... while its phone on another network signs in with it.
    Client phone;
    auto in =
        phone.Post("/external-login/", {{"login", *code}}, {{"X-Forwarded-For", tc.otherNetwork}});
    ASSERT_TRUE(in);
    EXPECT_EQ(AttrOfId(in->body, "participant-form", "data-participant"),
              code->substr(0, code->find('-')));
  }
}

TEST_F(Guards, WrongCodesFromEveryNetworkSpendTheirBriefingsBudgetAndQrLinksStillSignIn) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41, {{"QUENDRAL_TRUSTED_PROXY", "127.0.0.1"}}));
  Client instructor, other;
  ASSERT_TRUE(SignIn(instructor));
  ASSERT_TRUE(SignIn(other));  // a second session: a briefing of its own
  auto first = AddParticipant(instructor);
  auto second = AddParticipant(instructor);
  auto elsewhere = AddParticipant(other);
  ASSERT_TRUE(first && second && elsewhere);
  const std::string number = first->substr(0, first->find('-'));
  EXPECT_EQ(roster(instructor).find(kWarning), std::string::npos);

  // One wrong code each from fifteen networks, far apart: no network's bucket is near empty.
  auto proxy = from("127.0.0.1");
  const auto network = [](int i) { return "203.0." + std::to_string(100 + i) + ".9"; };
  for (int i = 0; i < 15; ++i) {
    auto r = proxy->Post("/external-login/", {{"login", number + "-zz" + std::to_string(i)}},
                         {{"X-Forwarded-For", network(i)}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(r->body.find("data-refused=\"participant\" role=\"alert\">"), std::string::npos)
        << "try " << i << " is checked and refused";
    EXPECT_EQ(r->body.find("data-held"), std::string::npos) << "try " << i;
    EXPECT_EQ(roster(instructor).find(kWarning) != std::string::npos, i + 1 >= 8) << "try " << i;
  }
  EXPECT_EQ(roster(other).find(kWarning), std::string::npos) << "only the guessed briefing warns";

  // The budget is spent: the briefing's typed codes are not looked at, the right ones
  // neither, and stay pending; another briefing's code signs in as ever.
  for (const std::string& typed : {*first, *second}) {
    auto r =
        proxy->Post("/external-login/", {{"login", typed}}, {{"X-Forwarded-For", network(20)}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("data-held=\"spent\""), std::string::npos) << typed;
    EXPECT_NE(r->body.find("Ihr Code bleibt gültig"), std::string::npos) << typed;
    EXPECT_FALSE(HasId(r->body, "participant-form")) << typed;
  }
  auto in =
      proxy->Post("/external-login/", {{"login", *elsewhere}}, {{"X-Forwarded-For", network(21)}});
  ASSERT_TRUE(in);
  EXPECT_TRUE(HasId(in->body, "participant-form"));
  const std::string spent = roster(instructor);
  EXPECT_NE(spent.find(kWarning), std::string::npos);
  EXPECT_NE(spent.find("abgewiesen, bis die Minute um ist"), std::string::npos);

  // The QR link carries a token of its own: the phone signs in with it all the same.
  const std::string path = scanPathOf(instructor, *first);
  ASSERT_FALSE(path.empty());
  Client phone;
  EXPECT_EQ(scan(phone, path, {{"X-Forwarded-For", network(0)}}), number);
}

TEST_F(Guards, PausedBriefingRefusesItsTypedCodesInThePhonesLanguageAndKeepsThem) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  Client instructor, other;
  ASSERT_TRUE(SignIn(instructor));
  ASSERT_TRUE(SignIn(other));
  auto first = AddParticipant(instructor);
  auto second = AddParticipant(instructor);
  ASSERT_TRUE(first && second);
  auto form = instructor.Get("/new-briefing/");
  ASSERT_TRUE(form);
  const std::string briefing = AttrOfId(form->body, "briefing", "data-briefing");
  const Fields htmx = {{"HX-Request", "true"}};

  // Only the session that owns the briefing pauses it, and only by POST.
  auto foreign = other.Post("/pause-sign-in/", {{"briefing", briefing}}, htmx);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 409);
  auto get = instructor.Get("/pause-sign-in/?briefing=" + briefing, htmx);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->Header("Allow"), "POST");

  auto paused = instructor.Post("/pause-sign-in/", {{"briefing", briefing}}, htmx);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, 200);
  EXPECT_TRUE(HasId(paused->body, "resume-sign-in")) << paused->body;
  EXPECT_TRUE(HasId(roster(instructor), "resume-sign-in"));

  struct Case {
    std::string language;
    std::string_view want;
  };
  const Case phones[] = {
      {"de", "Die Anmeldung mit Code ist für diese Unterweisung gerade angehalten."},
      {"en", "Signing in with a code is paused for this briefing right now."},
      {"pl", "Logowanie kodem jest teraz wstrzymane dla tego szkolenia."},
  };
  for (const auto& tc : phones) {
    auto r =
        from("127.0.0.2")
            ->Post("/external-login/", {{"login", *first}}, {{"Accept-Language", tc.language}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(tc.want), std::string::npos) << tc.language << "\n" << r->body;
    EXPECT_NE(r->body.find("data-held=\"paused\""), std::string::npos) << tc.language;
    EXPECT_FALSE(HasId(r->body, "participant-form")) << tc.language;
  }
  // Not a guess: held tries leave the phone's own tries untouched.
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(from("127.0.0.2")->Post("/external-login/", {{"login", "x"}}));
  auto tenth = from("127.0.0.2")->Post("/external-login/", {{"login", "x"}});
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth->body.find(kThrottled), std::string::npos);

  // A QR link still signs in while typed codes are paused.
  Client scanned;
  EXPECT_EQ(scan(scanned, scanPathOf(instructor, *second)), second->substr(0, second->find('-')));

  // Resumed (by a page without scripts: back to the whole form), the code kept for later
  // signs in.
  auto resumed = instructor.Post("/pause-sign-in/", {{"briefing", briefing}, {"resume", "1"}});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 303);
  EXPECT_EQ(resumed->Header("Location"), "/new-briefing/#code-budget");
  EXPECT_FALSE(HasId(roster(instructor), "resume-sign-in"));
  auto in = from("127.0.0.3")->Post("/external-login/", {{"login", *first}});
  ASSERT_TRUE(in);
  EXPECT_EQ(AttrOfId(in->body, "participant-form", "data-participant"),
            first->substr(0, first->find('-')));
}

TEST_F(Guards, QrLinkSignsInWhileItsAddressIsThrottledAndUnknownOrUsedLinksAreWrongTries) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  Client instructor;
  ASSERT_TRUE(SignIn(instructor));
  auto code = AddParticipant(instructor);
  ASSERT_TRUE(code);
  const std::string path = scanPathOf(instructor, *code);
  ASSERT_FALSE(path.empty());

  // The phone's address has spent its typed tries (a stranger behind the same NAT).
  auto phone = from("127.0.0.2");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(phone->Post("/external-login/", {{"login", "x"}}));
  auto typed = phone->Post("/external-login/", {{"login", *code}});
  ASSERT_TRUE(typed);
  EXPECT_NE(typed->body.find(kThrottled), std::string::npos);
  EXPECT_EQ(scan(*phone, path), "42");
  // The same phone again goes back to its own quiz.
  EXPECT_EQ(scan(*phone, path), "42");
  EXPECT_EQ(counter(instructor), "42");

  // Another phone: the used link and unknown ones are refused, each a wrong try.
  auto stranger = from("127.0.0.3");
  std::vector<std::string> tries = {path};
  for (int i = 0; i < 9; ++i) tries.push_back("/join/" + std::string(31, '0') + std::to_string(i));
  for (const auto& target : tries) {
    auto r = stranger->Get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_TRUE(HasId(r->body, "join-closed")) << target;
    EXPECT_TRUE(r->Headers("Set-Cookie").empty()) << target;
  }
  auto eleventh = stranger->Get("/join/" + std::string(32, 'a'));
  ASSERT_TRUE(eleventh);
  EXPECT_NE(eleventh->body.find(kThrottled), std::string::npos);
  auto wrongCode = stranger->Post("/external-login/", {{"login", "x"}});
  ASSERT_TRUE(wrongCode);
  EXPECT_NE(wrongCode->body.find(kThrottled), std::string::npos);
}

TEST_F(Guards, AFreshCodesQrLinkMovesTheParticipantAndTheFirstLinkIsSpent) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  Client instructor;
  ASSERT_TRUE(SignIn(instructor));
  auto code = AddParticipant(instructor);
  ASSERT_TRUE(code);
  const std::string first = scanPathOf(instructor, *code);
  Client old;
  ASSERT_EQ(scan(old, first), "42");

  // "Neues Gerät": the fresh code comes with a link of its own.
  auto fresh = instructor.Post("/new-device/", {{"participant", "42"}}, {{"HX-Request", "true"}});
  ASSERT_TRUE(fresh);
  const std::string freshCode = AttrOfId(fresh->body, "participant-42", "data-code");
  ASSERT_NE(freshCode, *code);
  const std::string second = scanPathOf(instructor, freshCode);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  Client newer;
  EXPECT_EQ(scan(newer, second), "42");
  EXPECT_EQ(counter(instructor), "42");
  // The first link took its phone in once and takes no one else.
  auto again = from("127.0.0.4")->Get(first);
  ASSERT_TRUE(again);
  EXPECT_TRUE(HasId(again->body, "join-closed"));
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
      {"a pause of sign-in", "POST", "/pause-sign-in/", {{"Sec-Fetch-Site", "cross-site"}}},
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
