// Start-up of the real binary: where the accounts come from, what it prints, how it fails,
// and where its counters start.
#include "tests/app/app_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace app {
namespace {

using support::http::Client;

std::string withoutPrefix(const std::string& line) {
  return line.size() >= 20 ? line.substr(20) : line;
}

// Holds the test's port on every local address for as long as it lives.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(Port());
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class Startup : public AppTest {};

TEST_F(Startup, AccountsFromTheEnvironmentPrintNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  Client c;
  auto r = c.Get("/");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(IsLandingPage(r->body)) << r->body;
  EXPECT_EQ(server_->Proc().Stdout(), "");
  EXPECT_TRUE(server_->Proc().Running());
}

// A user name missing from the environment is read from standard input and trimmed; the
// passwords come from the environment, so only the one prompt is written. A user name
// the environment holds with blanks around it is trimmed as well, and nothing is asked.
TEST_F(Startup, TypedUserNamesAreTrimmed) {
  struct Case {
    std::string variable;
    std::string value;  // what the environment holds: empty, so it is asked for
    std::string typed;
    std::string wantStdout;
  };
  const Case cases[] = {
      {"DB_USER", "", "  " + accounts_.user + " \t\n", "DB Benutzer: "},
      {"INSTRUCTOR_USER", "", " " + std::string(kInstructorUser) + "  \n", "Ausbilder Benutzer: "},
      {"DB_USER", " " + accounts_.user + "  ", "", ""},
  };
  ASSERT_TRUE(admin_->Reset({SeedRow{.id = 41}}));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.variable + " '" + tc.value + "'");
    server_.reset();
    auto env = StandardEnv(accounts_);
    for (auto& [k, v] : env) {
      if (k == tc.variable) v = tc.value;
    }
    auto s = Server::Start({env, true, false, {}});
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Proc().WriteStdin(tc.typed));
    server_->Proc().CloseStdin();
    ASSERT_TRUE(server_->Proc().WaitForPort(Port(), kDeadline)) << server_->Proc().Stderr();
    // The prompt was written before the port opened, but its bytes may still be on the
    // way through the pipe to the reader.
    EXPECT_TRUE(server_->Proc().WaitForStdout(tc.wantStdout, kDeadline));
    EXPECT_EQ(server_->Proc().Stdout(), tc.wantStdout);
    Client c;
    EXPECT_TRUE(SignIn(c)) << "the instructor account is the trimmed name";
  }
}

// Passwords missing from the environment are typed at the terminal with echo off; each
// prompt is followed by exactly one line feed and nothing typed shows.
TEST_F(Startup, PasswordsTypedAtTheTerminal) {
  ASSERT_TRUE(admin_->Reset({SeedRow{.id = 41}}));
  auto env = StandardEnv(accounts_);
  env[1].second = "";  // DB_PASS
  env[3].second = "";  // INSTRUCTOR_PASS
  support::binary::Options o;
  o.env = env;
  o.stdinTerminal = true;
  ASSERT_TRUE(WaitForFreePort());
  auto started = support::binary::Process::Start(o);
  ASSERT_TRUE(started) << started.error().message;
  auto& p = **started;
  struct Step {
    std::string prompt, typed;
  };
  const Step steps[] = {{"DB Passwort: ", accounts_.password},
                        {"Ausbilder Passwort: ", std::string(kInstructorPass)}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.prompt);
    ASSERT_TRUE(p.WaitForStdout(step.prompt, kDeadline)) << p.Stdout() << p.Stderr();
    ASSERT_TRUE(p.WaitForEchoOff(kDeadline)) << "echo stays on";
    ASSERT_TRUE(p.WriteStdin(step.typed + "\n"));
  }
  ASSERT_TRUE(p.WaitForPort(Port(), kDeadline)) << p.Stderr();
  EXPECT_TRUE(p.WaitForStdout("DB Passwort: \nAusbilder Passwort: \n", kDeadline));
  EXPECT_EQ(p.Stdout(), "DB Passwort: \nAusbilder Passwort: \n");
  EXPECT_EQ(p.TerminalEcho().find(accounts_.password), std::string::npos) << p.TerminalEcho();
  EXPECT_EQ(p.TerminalEcho().find(kInstructorPass), std::string::npos) << p.TerminalEcho();
  Client c;
  EXPECT_TRUE(SignIn(c)) << "the typed instructor password counts";
}

// Every way start-up fails: one line on the standard log (the message may span lines of
// its own), then one line saying what to do, exit status 1, and on standard output only
// the prompts reached.
TEST_F(Startup, FailuresEndWithStatusOne) {
  struct Case {
    std::string name;
    std::string variable;  // set to value in the standard environment
    std::string value;
    std::vector<std::string> wantLines;  // the log message's lines, each a prefix
    std::string wantStdout;
    std::string wantRemedy;    // the start of the log line after the message
    std::string revoked = "";  // a privilege of the application account taken away
  };
  const std::vector<Case> cases = {
      {"user name at end of input",
       "DB_USER",
       "",
       {"Open: getCredentials(): getCredentials: getUsername(): getUsername: "
        "bufio.NewReader(os.Stdin).ReadString('",
        "'): "},
       "DB Benutzer: ",
       "no database account: standard input is no terminal to ask at; set DB_USER and DB_PASS"},
      {"password with no terminal",
       "DB_PASS",
       "",
       {"Open: getCredentials(): getCredentials: getPassword(): getCredentials: "
        "term.ReadPassword(int(syscall.Stdin)): "},
       "DB Passwort: ",
       "no database account: standard input is no terminal to ask at; set DB_USER and DB_PASS"},
      {"wrong password",
       "DB_PASS",
       accounts_.password + "x",
       {"Open: db.Ping(): "},
       "",
       "the database at 127.0.0.1:3306 refused the account \"" + accounts_.user +
           "\": check DB_USER and DB_PASS"},
      {"unknown user",
       "DB_USER",
       "nobody_here",
       {"Open: db.Ping(): "},
       "",
       "the database at 127.0.0.1:3306 refused the account \"nobody_here\": check DB_USER"},
      // An empty table is a fresh install, but a highest id that cannot be read is fatal.
      {"highest id unreadable",
       "",
       "",
       {"*DB.GetLastID: row.Scan(&i): "},
       "",
       "the account may not read the table quendral.quendral: grant it SELECT and INSERT",
       "SELECT"},
      {"instructor user at end of input",
       "INSTRUCTOR_USER",
       "",
       {"GetInstructorAccount: getInstructorUser(): getInstructorUser: term.ReadStdinLine(): "},
       "Ausbilder Benutzer: ",
       "no instructor account: standard input is no terminal to ask at; set INSTRUCTOR_USER"},
  };
  ASSERT_TRUE(admin_->Reset({SeedRow{.id = 41}}));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto env = StandardEnv(accounts_);
    for (auto& [k, v] : env) {
      if (k == tc.variable) v = tc.value;
    }
    if (!tc.revoked.empty()) {
      ASSERT_TRUE(admin_->Revoke(tc.revoked));
    }
    auto s = Server::Start({env, false, false, {}});
    ASSERT_TRUE(s) << s.error().message;
    auto& p = (*s)->Proc();
    const auto status = p.WaitForExit(kDeadline);
    ASSERT_TRUE(admin_->RestoreGrants());
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    const std::string err = p.Stderr();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n') << err;
    const auto lines = Lines(err.substr(0, err.size() - 1));
    ASSERT_EQ(lines.size(), tc.wantLines.size() + 1) << err;
    EXPECT_TRUE(StartsWithLogPrefix(lines[0])) << err;
    EXPECT_TRUE(withoutPrefix(lines[0]).starts_with(tc.wantLines[0])) << err;
    for (std::size_t i = 1; i < tc.wantLines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(tc.wantLines[i])) << err;
    }
    EXPECT_TRUE(StartsWithLogPrefix(lines.back())) << err;
    EXPECT_TRUE(withoutPrefix(lines.back()).starts_with(tc.wantRemedy)) << err;
    EXPECT_EQ(p.Stdout(), tc.wantStdout);
    EXPECT_EQ(err.find(accounts_.password), std::string::npos) << "password in the log";
    EXPECT_EQ(err.find(kInstructorPass), std::string::npos) << "password in the log";
  }
}

// A catalogue or translation that breaks a rule stops the start before any account is
// asked for: one line naming file, line and rule, exit status 1.
TEST_F(Startup, ABadCatalogueStopsTheStart) {
  struct Case {
    std::string file, text, want;
  };
  const Case cases[] = {
      {"catalogues/leitern.txt",
       "Thema: Sicherer Umgang mit Leitern\n"
       "# Kommentar\n"
       "Frage: Wann prüfen Sie eine Leiter auf sichtbare Schäden?\n"
       "- Einmal im Jahr\n"
       "+ Vor jeder Benutzung\n"
       "- Nur nach einem Sturz\n"
       "Frage: Wer darf eine beschädigte Leiter reparieren?\n"
       "- Jeder\n"
       "- Niemand\n",
       "catalogues/leitern.txt:7: a question needs exactly one answer marked \"+\""},
      // Beside the shipped ladder catalogue of five questions.
      {"catalogues/leitern.pl.txt",
       "# za krótkie\nThema: Drabiny\nFrage: Kiedy?\n- Raz w roku\n+ Przed każdym użyciem\n"
       "- Po upadku\n",
       "catalogues/leitern.pl.txt:2: the translation has 1 question, catalogues/leitern.txt has 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto env = StandardEnv(accounts_);
    env[0].second = "";  // DB_USER: would be asked for at the terminal
    Server::Config config{env, true, false, {{c.file, c.text}}};
    auto s = Server::Start(config);
    ASSERT_TRUE(s) << s.error().message;
    auto& p = (*s)->Proc();
    ASSERT_EQ(p.WaitForExit(kDeadline), std::optional<int>(1)) << p.Stderr();
    const std::string err = p.Stderr();
    ASSERT_EQ(Lines(err).size(), 1u) << err;
    EXPECT_TRUE(StartsWithLogPrefix(err)) << err;
    EXPECT_EQ(withoutPrefix(err), c.want + "\n");
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST_F(Startup, PortTakenEndsWithStatusOneAfterReachingTheDatabase) {
  ASSERT_TRUE(admin_->Reset({SeedRow{.id = 41}}));
  ASSERT_TRUE(WaitForFreePort());
  PortHolder holder;
  ASSERT_TRUE(holder.ok()) << "cannot take port " << Port() << " for the test";

  support::binary::Options o;
  o.env = StandardEnv(accounts_);
  auto p = support::binary::Process::Start(o);
  ASSERT_TRUE(p) << p.error().message;
  const auto status = (*p)->WaitForExit(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string err = (*p)->Stderr();
  EXPECT_TRUE(StartsWithLogPrefix(err)) << err;
  EXPECT_EQ(err.find("Open:"), std::string::npos) << err;
  const std::string port = std::to_string(Port());
  EXPECT_NE(err.find("listen tcp :" + port + ": bind: address already in use\n"), std::string::npos)
      << err;
  // The next line names who holds the port (this test) and the way out.
  EXPECT_NE(err.find("port " + port + " is taken by "), std::string::npos) << err;
  EXPECT_NE(err.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << err;
  EXPECT_NE(err.find("set QUENDRAL_LISTEN to another address"), std::string::npos) << err;
  EXPECT_EQ((*p)->Stdout(), "");

  // The database is asked before the port: with the table unreadable the start ends on
  // the highest id, never getting as far as the taken port.
  ASSERT_TRUE(admin_->Revoke("SELECT"));
  auto unread = support::binary::Process::Start(o);
  ASSERT_TRUE(unread) << unread.error().message;
  ASSERT_EQ((*unread)->WaitForExit(kDeadline), std::optional<int>(1));
  ASSERT_TRUE(admin_->RestoreGrants());
  EXPECT_NE((*unread)->Stderr().find("*DB.GetLastID: "), std::string::npos) << (*unread)->Stderr();
  EXPECT_EQ((*unread)->Stderr().find("address already in use"), std::string::npos)
      << (*unread)->Stderr();

  // The database comes first: with a wrong password the taken port is never tried.
  o.env[1].second = accounts_.password + "x";
  auto q = support::binary::Process::Start(o);
  ASSERT_TRUE(q) << q.error().message;
  ASSERT_EQ((*q)->WaitForExit(kDeadline), std::optional<int>(1));
  EXPECT_NE((*q)->Stderr().find("Open: db.Ping(): "), std::string::npos) << (*q)->Stderr();
}

// The participant counter starts at the highest stored id; an empty table is a fresh
// install whose first code is 1.
TEST_F(Startup, CountersStartAtTheHighestStoredId) {
  struct Case {
    long long highest;
    std::string formBefore, first, second, formAfter;
  };
  const Case cases[] = {{0, "0", "1-", "2-", "2"}, {41, "41", "42-", "43-", "43"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.highest);
    server_.reset();
    ASSERT_NO_FATAL_FAILURE(StartWithHighestId(tc.highest));
    Client c;
    ASSERT_TRUE(SignIn(c));
    for (int i = 0; i < 2; ++i) {  // opening the form changes nothing
      auto form = c.Get("/new-briefing/");
      ASSERT_TRUE(form);
      EXPECT_EQ(AttrOfId(form->body, "briefing", "data-counter"), tc.formBefore) << form->body;
    }
    auto first = AddParticipant(c);
    auto second = AddParticipant(c);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    const std::regex suffix("[0-9]+-[0-9a-f]{4}");
    EXPECT_TRUE(first->starts_with(tc.first)) << *first;
    EXPECT_TRUE(second->starts_with(tc.second)) << *second;
    EXPECT_TRUE(std::regex_match(*first, suffix)) << *first;
    EXPECT_TRUE(std::regex_match(*second, suffix)) << *second;
    auto form = c.Get("/new-briefing/");
    ASSERT_TRUE(form);
    EXPECT_EQ(AttrOfId(form->body, "briefing", "data-counter"), tc.formAfter);
    EXPECT_EQ(server_->Proc().Stdout(), "");
  }
}

}  // namespace
}  // namespace app
