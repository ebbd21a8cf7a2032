/*
 * Checks how an instructor gets in and stays in: comparing credentials, opening and ending
 * sessions, guarding routes, reading the account at startup and refusing requests from other
 * origins. Most tests take a session id from SignIn and send it back as a cookie through
 * withSession, as a browser would. The fixture templates render the sign-in area as the bare word
 * SIGN-IN, so a body shows at once whether a request was let through. The account test replaces
 * the environment, and uses pipes and a pseudo-terminal for the console.
 */
#include "packages/server/instructor.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "packages/server/random.hpp"
#include "packages/server/server.hpp"
#include "tests/server/fixture.hpp"

namespace {

namespace http = platform::http;

TEST(ConstantTimeEqual, EqualOnlyWhenEveryByteAndTheLengthMatch) {
  struct Case {
    std::string attempt, secret;
    bool want;
  };
  // Near misses on each side: a changed letter, a prefix, the secret twice, an empty side. The
  // last attempt gives its length because the literal would otherwise stop at the zero byte; a
  // comparison of C strings would call it equal to "a".
  const Case cases[] = {
      {"geheim", "geheim", true},
      {"geheiM", "geheim", false},
      {"geheim ", "geheim", false},
      {"gehei", "geheim", false},
      {"", "geheim", false},
      {"geheimgeheim", "geheim", false},
      {"", "", true},
      {"x", "", false},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::ConstantTimeEqual(c.attempt, c.secret), c.want)
        << c.attempt << "|" << c.secret;
  }
}

// Browsers tell cookies apart by name, domain and path, so the clearing cookie must repeat Path=/
// to hit the stored one; Max-Age=0 then makes the browser drop it.
TEST(SessionCookie, Attributes) {
  EXPECT_EQ(server::SessionCookie("ab12"), "session=ab12; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(server::ClearedSessionCookie(),
            "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

// The session comes second in the Cookie header, so it has to be found by name and not by
// position. The id goes in unchecked, which lets tests send empty or forged ones.
http::Request withSession(std::string method, std::string target, const std::string& id,
                          std::string_view body = {}) {
  auto r = http::MakeRequest(std::move(method), std::move(target), body);
  r.remoteAddr = "192.0.2.7:40000";
  r.headers.emplace_back("Cookie", "theme=dark; session=" + id);
  return r;
}

class InstructorAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { servertest::UseTemplates(); }
  // googletest builds a new fixture object for each test, so no session carries over from one test
  // to the next. The blank in the password has to survive form decoding, where it is sent as a
  // plus.
  server::InstructorAccess access{{"ausbilder", "s3cret pass"}};
};

TEST_F(InstructorAccessTest, SignInOpensANewSessionEachTime) {
  EXPECT_FALSE(access.SignIn("ausbilder", "wrong"));
  EXPECT_FALSE(access.SignIn("Ausbilder", "s3cret pass"));
  EXPECT_FALSE(access.SignIn("", ""));
  const auto first = access.SignIn("ausbilder", "s3cret pass");
  const auto second = access.SignIn("ausbilder", "s3cret pass");
  ASSERT_TRUE(first && second);
  // 64 hex digits stand for 32 bytes.
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}"))) << *first;
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(access.SignedIn(withSession("GET", "/search/", *first)));
  EXPECT_TRUE(access.SignedIn(withSession("GET", "/search/", *second)));
  // Changes just the first digit, to 1 if it was 0 and to 0 otherwise, so the id surely differs
  // yet keeps a valid form.
  EXPECT_FALSE(access.SignedIn(
      withSession("GET", "/search/", (first->front() == '0' ? "1" : "0") + first->substr(1))));
  EXPECT_FALSE(access.SignedIn(withSession("GET", "/search/", "")));
  // Ending one session must leave the other, opened with the same account, signed in.
  access.End(*first);
  EXPECT_FALSE(access.SignedIn(withSession("GET", "/search/", *first)));
  EXPECT_TRUE(access.SignedIn(withSession("GET", "/search/", *second)));
}

TEST_F(InstructorAccessTest, AFailingRandomSourceOpensNoSessionAndIsLogged) {
  // The source is a global shared by the whole process; it is put back before the expectations, so
  // later tests draw real random bytes whatever fails here.
  const auto saved = server::detail::randomSource;
  server::detail::randomSource = [](void*, std::size_t, unsigned) -> long {
    // Fails the way a system call does, with -1 and errno; ENOSYS is what yields "Function not
    // implemented" in the expected log line.
    errno = ENOSYS;
    return -1;
  };
  std::optional<std::string> id;
  std::string log;
  {
    // The block ends the capture before the expectations run, so their failure messages reach the
    // real standard error. The text has to be fetched inside it, while the file is still open.
    servertest::CaptureLog capture;
    id = access.SignIn("ausbilder", "s3cret pass");
    log = capture.Text();
  }
  server::detail::randomSource = saved;
  EXPECT_FALSE(id);
  EXPECT_EQ(servertest::WithoutLogPrefix(log),
            "SignIn: session id: ReadRandom(): Function not implemented\n");
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(InstructorAccessTest, InstructorRoutesShowTheSignInAreaToAnyoneElse) {
  // Counts runs of the inner handler: a refused request must not merely show SIGN-IN but also
  // leave the handler uncalled, both without a cookie and with an unknown id.
  int calls = 0;
  const auto guarded =
      server::InstructorOnly(access, [&](http::ResponseWriter& w, const http::Request&) {
        ++calls;
        w.Write("INNER");
      });
  const auto refused = servertest::Do(guarded, "POST", "/submit-form/", "instructor-first=A");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "SIGN-IN");
  EXPECT_EQ(calls, 0);

  http::ResponseRecorder w;
  guarded(w, withSession("POST", "/submit-form/", "forged"));
  EXPECT_EQ(w.body, "SIGN-IN");
  EXPECT_EQ(calls, 0);

  const auto id = access.SignIn("ausbilder", "s3cret pass");
  ASSERT_TRUE(id);
  http::ResponseRecorder ok;
  guarded(ok, withSession("POST", "/submit-form/", *id));
  EXPECT_EQ(ok.body, "INNER");
  EXPECT_EQ(calls, 1);
}

TEST_F(InstructorAccessTest, TheTableRefusesWrongOrUnpostedCredentials) {
  // The database is never reached for a refused request.
  const auto table = server::DisplayTable(nullptr, access);
  // The password "s3cret" stops at the blank, so a prefix is not enough. The last two rows carry
  // the right account, with the plus decoding to a blank, and are refused only because it came in
  // the URL or by PUT.
  const struct {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/internal-login/", ""},
      {"POST", "/internal-login/", "username=ausbilder&password=wrong"},
      {"POST", "/internal-login/", "username=ausbilder&password=s3cret"},
      {"POST", "/internal-login/", "username=ausbilder"},
      {"GET", "/internal-login/?username=ausbilder&password=s3cret+pass", ""},
      {"PUT", "/internal-login/", "username=ausbilder&password=s3cret+pass"},
  };
  for (const auto& c : cases) {
    const auto w = servertest::Do(table, c.method, c.target, c.body);
    EXPECT_EQ(w.status, 200) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(w.body, "SIGN-IN") << c.method << " " << c.target << " " << c.body;
    // A refusal answers 200 like a success, so the missing cookie is what shows that no session
    // was offered.
    EXPECT_EQ(w.Header("Set-Cookie"), "") << c.method << " " << c.target << " " << c.body;
  }
}

TEST_F(InstructorAccessTest, LogoutEndsTheSessionAndClearsTheCookie) {
  const auto id = access.SignIn("ausbilder", "s3cret pass");
  ASSERT_TRUE(id);
  http::ResponseRecorder w;
  server::Logout(access)(w, withSession("GET", "/logout/", *id));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Set-Cookie"), server::ClearedSessionCookie());
  EXPECT_EQ(w.body, "<!DOCTYPE html><html><body>INDEX SIGN-IN</body></html>");
  // The server must forget the session too: a client that kept the old cookie gets no further with
  // it.
  EXPECT_FALSE(access.SignedIn(withSession("GET", "/search/", *id)));
}

// Sets a variable for one scope, or unsets it when value is null, and restores the earlier state
// on leaving, even when a failed ASSERT returns early. The name is kept as a pointer, so it has to
// outlive the object; string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied, because the setenv below may invalidate what getenv returned. If old_ stays empty
    // the variable was unset, and the destructor unsets it again instead of leaving it blank.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Everything written to a pipe's write end so far, after closing it.
std::string drain(int readEnd, int writeEnd) {
  ::close(writeEnd);
  std::string out;
  char buf[256];
  // read returns 0 only once no write end is open, hence the close above; otherwise this loop
  // would wait forever after the last byte.
  for (ssize_t n; (n = ::read(readEnd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(readEnd);
  return out;
}

// The account from the environment, or asked for at the terminal what is missing: a
// blank user is refused, a pipe is no terminal for the password, an input that ends
// before the user name asks no further, and a password read from a terminal is followed
// by one line feed. A failure never shows the password.
TEST(GetInstructorAccount, FromTheEnvironmentOrTheTerminal) {
  enum class Input { kNone, kPipe, kTerminal };
  struct Case {
    std::string name;
    const char* user;  // INSTRUCTOR_USER, nullptr for unset
    const char* pass;  // INSTRUCTOR_PASS
    Input input;
    std::string typed;    // what the input holds before it ends (a terminal's stays open)
    std::string prompts;  // what was written to the output
    std::string wantUser, wantPassword;
    std::string failure;  // the start of the error's message, empty for success
  };
  // Blanks are treated differently by source: the user name loses them, a password from the
  // environment keeps them, and " geheim " typed at the terminal becomes "geheim". An
  // INSTRUCTOR_USER that is set but empty is asked for like an unset one, while one of blanks only
  // is refused without a prompt.
  const Case cases[] = {
      {"from the environment", "  ausbilder \t", " with blanks ", Input::kNone, "", "", "ausbilder",
       " with blanks ", ""},
      {"a blank user is refused", "   ", "pw", Input::kNone, "", "", "", "",
       "GetInstructorAccount: the instructor account needs a user name and a password "},
      {"both asked, a pipe holds no password", nullptr, nullptr, Input::kPipe, "  bob \n",
       "Ausbilder Benutzer: Ausbilder Passwort: ", "", "",
       "GetInstructorAccount: getInstructorPassword(): getInstructorPassword: "
       "term.ReadPassword(stdin): "},
      {"end of input before the user name", "", "pw", Input::kPipe, "", "Ausbilder Benutzer: ", "",
       "", "GetInstructorAccount: getInstructorUser(): getInstructorUser: term.ReadStdinLine(): "},
      {"the password from the terminal", "ausbilder", nullptr, Input::kTerminal, " geheim \n",
       "Ausbilder Passwort: \n", "ausbilder", "geheim", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv user("INSTRUCTOR_USER", tc.user);
    ScopedEnv pass("INSTRUCTOR_PASS", tc.pass);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    int readFrom = -1, other = -1;  // the input's two ends
    if (tc.input == Input::kPipe) {
      int in[2];
      ASSERT_EQ(::pipe(in), 0);
      const auto n = static_cast<ssize_t>(tc.typed.size());
      // The whole input is written before the call, so no second thread is needed; these few bytes
      // fit in the pipe's buffer. Closing the write end then gives the reader its end of input.
      ASSERT_EQ(::write(in[1], tc.typed.data(), tc.typed.size()), n);
      ::close(in[1]);
      readFrom = in[0];
    } else if (tc.input == Input::kTerminal) {
      // The code under test reads the terminal side, readFrom, while the test types on the
      // controlling side, other. That side stays open, so the line feed alone has to end the
      // password.
      ASSERT_EQ(::openpty(&other, &readFrom, nullptr, nullptr, nullptr), 0);
      const auto n = static_cast<ssize_t>(tc.typed.size());
      ASSERT_EQ(::write(other, tc.typed.data(), tc.typed.size()), n);
    }
    // Without an input neither is read from nor written to: closed descriptors would fail.
    const bool asks = tc.input != Input::kNone;
    const auto account = server::GetInstructorAccount(readFrom, asks ? out[1] : -1);
    // Checked for failures as well, since the prompts show how far the questions got. drain also
    // closes both ends of the output pipe.
    EXPECT_EQ(drain(out[0], out[1]), tc.prompts);
    if (readFrom >= 0) ::close(readFrom);
    if (other >= 0) ::close(other);
    if (tc.failure.empty()) {
      ASSERT_TRUE(account.has_value()) << account.error().message;
      EXPECT_EQ(account->user, tc.wantUser);
      EXPECT_EQ(account->password, tc.wantPassword);
      continue;
    }
    ASSERT_FALSE(account.has_value());
    // rfind from position 0 matches only at the start; the system's own error text after it is
    // left open.
    EXPECT_EQ(account.error().message.rfind(tc.failure, 0), 0u) << account.error().message;
    if (tc.pass != nullptr && *tc.pass != 0) {
      EXPECT_EQ(account.error().message.find(tc.pass), std::string::npos);
    }
  }
}

}  // namespace

namespace {

TEST(FromThisOrigin, RefusesOtherSitesAndOriginsAndPassesRequestsWithNeither) {
  struct Case {
    std::string site, origin, host;
    bool want;
  };
  // Either header alone can refuse: in the last row same-origin does not outweigh a foreign
  // Origin. The port counts, so h:9999 is not h:8080, but the scheme is not compared, as https
  // passes against a bare host. An Origin without a Host to match it is refused.
  const Case cases[] = {
      {"", "", "h:8080", true},  // curl, older browsers
      {"same-origin", "", "h:8080", true},
      {"none", "", "h:8080", true},  // typed into the address bar
      {"same-origin", "http://h:8080", "h:8080", true},
      {"", "https://H:8080", "h:8080", true},  // host names without letter case
      {"", "https://quendral.example", "quendral.example", true},
      {"same-site", "", "h:8080", false},
      {"cross-site", "", "h:8080", false},
      {"Cross-Site", "", "h:8080", false},  // tokens without letter case
      {"SAME-SITE", "", "h:8080", false},
      {"", "http://h:9999", "h:8080", false},
      {"", "http://evil.example", "h:8080", false},
      {"", "null", "h:8080", false},
      {"", "http://h:8080", "", false},
      {"same-origin", "http://other:8080", "h:8080", false},
  };
  for (const auto& tc : cases) {
    auto r = platform::http::MakeRequest("POST", "/add-participant/");
    // An empty field leaves the header out altogether, which is a different request from one with
    // a blank header.
    if (!tc.site.empty()) r.headers.emplace_back("Sec-Fetch-Site", tc.site);
    if (!tc.origin.empty()) r.headers.emplace_back("Origin", tc.origin);
    if (!tc.host.empty()) r.headers.emplace_back("Host", tc.host);
    EXPECT_EQ(server::FromThisOrigin(r), tc.want) << tc.site << " " << tc.origin << " " << tc.host;
  }
}

}  // namespace
