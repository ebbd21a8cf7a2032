#include "packages/data/db.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The account is read from standard input and written prompts go to standard output, so
// every case runs in a forked child whose fds 0 and 1 are redirected; the test runner's
// own stdio stays untouched.

namespace {

struct Env {
  const char* name;
  std::optional<std::string> value;  // nullopt: unset
};

struct Outcome {
  std::string out;     // what the child wrote to standard output
  std::string result;  // "ok <user>|<password>" or "error <message>"
  std::string echoed;  // what a terminal sent back (pseudo-terminal cases only)
  std::string unread;  // what was left unread on a piped standard input
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
  return s;
}

std::string readAvailable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string s = readAll(fd);
  fcntl(fd, F_SETFL, flags);
  return s;
}

bool echoOn(int tty) {
  termios t{};
  tcgetattr(tty, &t);
  return (t.c_lflag & ECHO) != 0;
}

std::string describe(const platform::Result<std::pair<std::string, std::string>>& r) {
  if (!r) return "error " + r.error().message;
  return "ok " + r->first + "|" + r->second;
}

// Runs call in a child with env applied. Standard input is a pipe holding input (closed
// after it), or with typed set a pseudo-terminal on which typed is entered once the
// reader has switched echo off.
Outcome runChild(const std::vector<Env>& env, const std::string& input,
                 std::optional<std::string> typed, const std::function<std::string()>& call) {
  int out[2], res[2], in[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(res), 0);
  EXPECT_EQ(pipe(in), 0);
  int master = -1, slave = -1;
  if (typed) {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  }

  const pid_t child = fork();
  if (child == 0) {
    // Keep only the child's ends, so its standard input sees the end of the pipe.
    close(in[1]);
    close(out[0]);
    close(res[0]);
    if (master >= 0) close(master);
    for (const Env& e : env) {
      if (e.value) {
        setenv(e.name, e.value->c_str(), 1);
      } else {
        unsetenv(e.name);
      }
    }
    dup2(typed ? slave : in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    const std::string result = call();
    (void)!write(res[1], result.data(), result.size());
    _exit(0);
  }
  close(out[1]);
  close(res[1]);
  Outcome o;
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  if (typed) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (echoOn(slave) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(echoOn(slave)) << "the reader never switched echo off";
    (void)!write(master, typed->data(), typed->size());
  }
  o.result = readAll(res[0]);
  o.out = readAll(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (typed) {
    o.echoed = readAvailable(master);
    EXPECT_TRUE(echoOn(slave)) << "terminal settings restored";
    close(master);
    close(slave);
  }
  o.unread = readAvailable(in[0]);
  close(in[0]);
  close(out[0]);
  close(res[0]);
  return o;
}

std::string credentials() { return describe(data::getCredentials()); }

const std::string kUsernameEOF =
    "getCredentials: getUsername(): getUsername: bufio.NewReader(os.Stdin).ReadString('\n'): EOF";

TEST(Credentials, FromTheEnvironmentAndStandardInput) {
  struct Case {
    std::string name;
    std::vector<Env> env;
    std::string input;
    std::string wantOut;
    std::string wantResult;
    std::string wantUnread;
  } cases[] = {
      {"both set: user trimmed, password as is, nothing read or written",
       {{"DB_USER", " \t alice  "}, {"DB_PASS", "  pw with blanks  "}},
       "untouched\n",
       "",
       "ok alice|  pw with blanks  ",
       "untouched\n"},
      {"user typed on standard input, trimmed",
       {{"DB_USER", std::nullopt}, {"DB_PASS", "pw"}},
       "  bob the builder \r\nrest\n",
       "DB Benutzer: ",
       "ok bob the builder|pw",
       ""},
      {"a user name longer than the read buffer",
       {{"DB_USER", ""}, {"DB_PASS", "pw"}},
       std::string(10000, 'u') + "\n",
       "DB Benutzer: ",
       "ok " + std::string(10000, 'u') + "|pw",
       ""},
      {"blank environment user counts as a value and trims to empty",
       {{"DB_USER", "   "}, {"DB_PASS", "pw"}},
       "",
       "",
       "ok |pw",
       ""},
      {"empty user and standard input at its end: no password prompt",
       {{"DB_USER", ""}, {"DB_PASS", std::nullopt}},
       "",
       "DB Benutzer: ",
       "error " + kUsernameEOF,
       ""},
      {"user without a final line feed",
       {{"DB_USER", std::nullopt}, {"DB_PASS", "pw"}},
       "carol",
       "DB Benutzer: ",
       "error " + kUsernameEOF,
       ""},
      {"password asked on standard input that is no terminal: nothing read",
       {{"DB_USER", "dave"}, {"DB_PASS", std::nullopt}},
       "typed\n",
       "DB Passwort: ",
       "error getCredentials: getPassword(): getCredentials: "
       "term.ReadPassword(int(syscall.Stdin)): " +
           std::string(std::strerror(ENOTTY)),
       "typed\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = runChild(c.env, c.input, std::nullopt, credentials);
    EXPECT_EQ(o.result, c.wantResult) << c.name;
    EXPECT_EQ(o.out, c.wantOut) << c.name;
    EXPECT_EQ(o.unread, c.wantUnread) << c.name;
  }
}

// A password typed at the terminal is never echoed and is followed by one line feed; a
// terminal input that ends before the line does is an error, and no line feed follows.
TEST(Credentials, PasswordTypedAtTheTerminalIsNotEchoed) {
  struct Case {
    std::string name;
    std::string typed;
    std::string wantResult;
    std::string wantOut;
  } cases[] = {
      {"plain, trimmed", "  s3cret \n", "ok erin|s3cret", "DB Passwort: \n"},
      {"backspace removes the byte before it", "ab\bc\n", "ok erin|ac", "DB Passwort: \n"},
      {"carriage return ends it", "word\r", "ok erin|word", "DB Passwort: \n"},
      {"input ending early", "\x04",
       "error getCredentials: getPassword(): getCredentials: "
       "term.ReadPassword(int(syscall.Stdin)): EOF",
       "DB Passwort: "},
  };
  for (const Case& c : cases) {
    const Outcome o =
        runChild({{"DB_USER", "erin"}, {"DB_PASS", std::nullopt}}, "", c.typed, credentials);
    EXPECT_EQ(o.result, c.wantResult) << c.name;
    EXPECT_EQ(o.out, c.wantOut) << c.name << ": one line feed after the prompt, or none";
    EXPECT_EQ(o.echoed, "") << c.name;
  }
}

TEST(OpenDB, ReportsTheWholeChainWhenNoUserCanBeRead) {
  const Outcome o = runChild({{"DB_USER", ""}, {"DB_PASS", std::nullopt}}, "", std::nullopt, [] {
    auto db = data::OpenDB("quendral");
    return db ? std::string("ok") : "error " + db.error().message;
  });
  EXPECT_EQ(o.result, "error Open: getCredentials(): " + kUsernameEOF + "\n");
  EXPECT_EQ(o.out, "DB Benutzer: ");
}

// The name goes into statement text, so OpenDB takes only a plain identifier; the account
// is asked for first, as always.
TEST(OpenDB, RefusesANameThatIsNoPlainIdentifier) {
  const Outcome o = runChild({{"DB_USER", "u"}, {"DB_PASS", "pw"}}, "", std::nullopt, [] {
    auto db = data::OpenDB("quendral; DROP TABLE quendral");
    return db ? std::string("ok") : "error " + db.error().message;
  });
  EXPECT_EQ(o.result,
            "error Open: sql.Open(\"mysql\", cfg.FormatDSN()): database name \"quendral; DROP "
            "TABLE quendral\" is not a plain identifier\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
