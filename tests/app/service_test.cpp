// Running as a service: the settings file and its precedence, --help and --version,
// QUENDRAL_LISTEN and QUENDRAL_HOME, /healthz with the database up and down, the access
// log, the migrations, backup and restore, and the unit file.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "tests/app/app_support.hpp"
#include "tests/support/commit_cutter.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using support::http::Client;

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quendral-service-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer. If it
    // fails, path_ stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // An empty path means that there is nothing to remove. The error goes into ec because an
    // exception must not leave a destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces what the file held, and the stream is closed on return, so a process started afterwards
// reads the whole text.
void writeFile(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A missing file reads as empty text, so a log can be polled before the server has created it.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Ran {
  // Stays -1 when the command could not be started or was ended by a signal.
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a command through the shell from the checkout, with the variables set for it
// alone (set in this process meanwhile, so no secret is on a command line).
Ran run(const std::string& command, const std::vector<std::pair<std::string, std::string>>& env) {
  // Remembers for each variable what it held before. No value means it was not set at all, which
  // is different from being set to nothing.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [k, v] : env) {
    const char* old = std::getenv(k.c_str());
    // Copied into a string, because the pointer from getenv need not survive the setenv that
    // follows.
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  Ran r;
  // With "&&" the command runs only if the change of directory worked, so relative paths such as
  // scripts/backup refer to the checkout.
  const std::string full = "cd '" + std::string(QUENDRAL_SOURCE_DIR) + "' && " + command + " 2>&1";
  if (FILE* p = ::popen(full.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    // Taken after the output has been read to its end; pclose waits for the command and returns a
    // wait status that still has to be unpacked.
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Puts this process's environment back, so a database address or password set for one command
  // does not leak into the next.
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  return r;
}

std::string dbDir() { return fs::path(support::DbEnvPath()).parent_path().string(); }

// Polls until the text holds the needle; false when the deadline passed first.
template <class Read>
bool eventually(Read read, std::string_view needle) {
  // The steady clock does not jump when the system time is set, so the deadline holds.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    // The text is fetched anew in each round, which is why callers pass a function and not a
    // string.
    if (read().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Adds nothing to the base and starts no server of its own, because the tests here differ in just
// that: the settings, the directory and the environment of the start.
class Service : public AppTest {};

// The file fills in what the environment leaves unset; what the environment sets wins,
// here a right database password over the file's wrong one.
TEST_F(Service, SettingsFileFillsInAndTheEnvironmentWins) {
  ASSERT_TRUE(admin_->Reset({SeedRow{.id = 41}}));
  TempDir dir;
  const fs::path config = dir.Path() / "quendral.conf";
  // The repeated INSTRUCTOR_USER shows that the last line counts, the quoted password that quotes
  // are taken off, and QUENDRAL_LISTEN that blanks around "=" are allowed.
  writeFile(config,
            "# the instructor's account; the last of two lines counts\n"
            "INSTRUCTOR_USER=someone-else\n"
            "INSTRUCTOR_USER=" +
                std::string(kInstructorUser) +
                "\n"
                "INSTRUCTOR_PASS=\"" +
                std::string(kInstructorPass) +
                "\"\n\n"
                "; the environment's password wins over this one\n"
                "DB_PASS=wrong\n"
                "QUENDRAL_LISTEN = 127.0.0.1:" +
                std::to_string(Port()) + "\n");
  auto env = StandardEnv(accounts_);
  // The positions follow the order in StandardEnv: instructor user and password at 2 and 3,
  // QUENDRAL_LISTEN last. A change of that order has to be followed here. An empty value counts as
  // unset, so the file's line takes its place.
  env[2].second = "";  // INSTRUCTOR_USER
  env[3].second = "";  // INSTRUCTOR_PASS
  env.pop_back();      // QUENDRAL_LISTEN: the file's
  env.emplace_back("QUENDRAL_CONFIG", config.string());
  auto s = Server::Start({env, false, true, {}});
  ASSERT_TRUE(s) << s.error().message;
  server_ = std::move(*s);
  Client c;
  // Works only if the later INSTRUCTOR_USER won. That the server runs at all shows the
  // environment's database password beat the file's wrong one.
  EXPECT_TRUE(SignIn(c)) << "the file's instructor account counts";
  EXPECT_EQ(server_->Proc().Stdout(), "") << "nothing was asked at the terminal";
  // Polled, as the line may reach standard error a moment after the start has returned.
  EXPECT_TRUE(eventually(
      [&] { return server_->Proc().Stderr(); },
      "Quendral listens on 127.0.0.1:" + std::to_string(Port()) + ", database quendral at "))
      << server_->Proc().Stderr();
  // Neither password may appear in what the server logs about its settings.
  EXPECT_EQ(server_->Proc().Stderr().find(accounts_.password), std::string::npos);
  EXPECT_EQ(server_->Proc().Stderr().find(kInstructorPass), std::string::npos);
}

TEST_F(Service, BadSettingsStopTheStartWithTheFileAndLine) {
  TempDir dir;
  const fs::path config = dir.Path() / "quendral.conf";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"QUENDRAL_LISTEN=:8080\nQUENDRAL_LISTN=:9090\n",
       config.string() + ":2: no setting is called QUENDRAL_LISTN (quendral --help lists them)"},
      {"just words\n", config.string() + ":1: a setting is NAME=value"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    writeFile(config, tc.text);
    // A complete environment, so that the file is the one reason left for stopping.
    auto env = StandardEnv(accounts_);
    env.emplace_back("QUENDRAL_CONFIG", config.string());
    auto s = Server::Start({env, false, false, {}});
    ASSERT_TRUE(s) << s.error().message;
    auto& p = (*s)->Proc();
    // The process has to end by itself with status 1. An empty optional would not compare equal to
    // it.
    ASSERT_EQ(p.WaitForExit(kDeadline), std::optional<int>(1)) << p.Stderr();
    // One line and no more, so the start stopped at the bad setting and went no further.
    EXPECT_EQ(Lines(p.Stderr()).size(), 1u) << p.Stderr();
    EXPECT_NE(p.Stderr().find(tc.want), std::string::npos) << p.Stderr();
  }
  // The third way to fail: QUENDRAL_CONFIG names a file that does not exist. It is an error and
  // not passed over.
  auto env = StandardEnv(accounts_);
  env.emplace_back("QUENDRAL_CONFIG", (dir.Path() / "missing.conf").string());
  auto s = Server::Start({env, false, false, {}});
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ((*s)->Proc().WaitForExit(kDeadline), std::optional<int>(1));
  EXPECT_NE((*s)->Proc().Stderr().find("QUENDRAL_CONFIG: cannot read "), std::string::npos);
}

// Neither prints a prompt nor needs a database: none answers at the address given.
TEST_F(Service, HelpAndVersionTouchNoDatabase) {
  struct Case {
    std::string arg;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"--help",
       {"usage: quendral", "QUENDRAL_CONFIG", "QUENDRAL_LISTEN", "(default: :8080)",
        "QUENDRAL_HOME", "QUENDRAL_ACCESS_LOG", "QUENDRAL_DB_ADDRS", "DB_USER", "DB_PASS",
        "INSTRUCTOR_USER", "INSTRUCTOR_PASS", "QUENDRAL_TRUSTED_PROXY", "QUENDRAL_SESSION_MAX_S"}},
      {"--version", {"quendral ", "(commit "}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.arg);
    // With the account variables removed the program would have to ask for them, and with
    // /dev/null as input a prompt would get no reply. Status 0 and the expected text therefore
    // show that it answered without either.
    const Ran r =
        run("env -u DB_USER -u DB_PASS QUENDRAL_DB_ADDRS=127.0.0.1:1 '" +
                support::binary::DefaultExecutable().string() + "' " + tc.arg + " </dev/null",
            {});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const auto& w : tc.want) EXPECT_NE(r.output.find(w), std::string::npos) << w << r.output;
    // These words belong to the prompt for the database user.
    EXPECT_EQ(r.output.find("DB Benutzer"), std::string::npos) << r.output;
  }
  // An unknown option gets status 2, apart from the 1 that bad settings give, and a pointer to the
  // help.
  const Ran bad = run("'" + support::binary::DefaultExecutable().string() + "' --bogus", {});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("quendral --help"), std::string::npos) << bad.output;
}

// Started anywhere, QUENDRAL_HOME names where the pages are; without them there the start
// stops before asking for anything.
TEST_F(Service, HomeDirectoryAndTheMissingTemplatesStop) {
  ASSERT_TRUE(admin_->Reset({SeedRow{.id = 41}}));
  // A prepared directory with the pages, while the process itself is started in the empty one
  // below, so whatever it serves must come from QUENDRAL_HOME.
  auto home = support::binary::WorkDir::Make();
  ASSERT_TRUE(home) << home.error().message;
  TempDir elsewhere;
  ASSERT_TRUE(WaitForFreePort());
  support::binary::Options o;
  o.workdir = elsewhere.Path();
  o.env = StandardEnv(accounts_);
  o.env.emplace_back("QUENDRAL_HOME", home->Path().string());
  {
    auto p = support::binary::Process::Start(o);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE((*p)->WaitForPort(Port(), kDeadline)) << (*p)->Stderr();
    Client c;
    auto landing = c.Get("/");
    ASSERT_TRUE(landing);
    EXPECT_EQ(landing->status, 200);
    EXPECT_TRUE(IsLandingPage(landing->body));
    // The static files are found through the same directory as the templates.
    auto css = c.Get("/static/app.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
  }
  // The empty string leaves QUENDRAL_HOME unset, so the empty directory the process starts in is
  // tried; the second names a directory that does not exist.
  for (const std::string& setting : {std::string(), std::string("/no/such/directory")}) {
    SCOPED_TRACE(setting);
    // The server from the block above has to give up the port first.
    ASSERT_TRUE(WaitForFreePort());
    // Built anew in each round, so neither the good QUENDRAL_HOME from above nor the one of an
    // earlier round is still in it.
    o.env = StandardEnv(accounts_);
    o.env[0].second = "";  // DB_USER: would be asked for
    if (!setting.empty()) o.env.emplace_back("QUENDRAL_HOME", setting);
    auto p = support::binary::Process::Start(o);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_EQ((*p)->WaitForExit(kDeadline), std::optional<int>(1)) << (*p)->Stderr();
    const std::string err = (*p)->Stderr();
    EXPECT_EQ(Lines(err).size(), 1u) << err;
    EXPECT_TRUE(StartsWithLogPrefix(err)) << err;
    EXPECT_NE(err.find("QUENDRAL_HOME"), std::string::npos) << err;
    // The database user is missing and would be asked for. Nothing on standard output means that
    // the look for the templates came first.
    EXPECT_EQ((*p)->Stdout(), "");
  }
}

// The check asks the database each time: through a relay that can refuse, the answer
// follows the database down and up again. Every other unknown path stays the landing page.
TEST_F(Service, HealthFollowsTheDatabase) {
  ASSERT_TRUE(admin_->Reset({SeedRow{.id = 41}}));
  // The server reaches the database through this relay. The admin connection does not, so it still
  // works while the relay refuses.
  auto relay = support::CommitCutter::Start();
  ASSERT_TRUE(relay) << relay.error().message;
  StartWith({SeedRow{.id = 41}},
            {{"QUENDRAL_DB_ADDRS", "127.0.0.1:" + std::to_string((*relay)->Port())}});
  Client c;
  auto up = c.Get("/healthz");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(up->body, "ok\n");
  // A path that merely begins like the health check is an unknown path as any other.
  auto other = c.Get("/healthz-not");
  ASSERT_TRUE(other);
  EXPECT_TRUE(IsLandingPage(other->body));

  // Down: no new connection gets through, and the pooled ones are gone.
  (*relay)->Refuse(true);
  // The relay refuses before the connections are killed; the other way round the server could open
  // new ones in between.
  auto ids = admin_->Query("SELECT id FROM information_schema.processlist WHERE user = '" +
                           accounts_.user + "'");
  ASSERT_TRUE(ids) << ids.error().message;
  // The result is ignored, since a connection may have ended between the query and the KILL.
  for (const auto& row : *ids) (void)admin_->Exec("KILL " + row[0].value_or("0"));
  auto down = c.Get("/healthz");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503) << down->body;
  EXPECT_TRUE(down->body.starts_with("database: ")) << down->body;
  EXPECT_EQ(down->Header("Content-Type"), "text/plain; charset=utf-8");

  (*relay)->Refuse(false);
  // The same server recovers by itself, as the check opens a new connection through the relay.
  auto again = c.Get("/healthz");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
}

// Combined format, one line per request, and nothing of a query string, a form or a
// referrer's query: no search for a name, no code, no password.
TEST_F(Service, AccessLogInTheCombinedFormatWithoutSecrets) {
  TempDir dir;
  const fs::path log = dir.Path() / "access.log";
  StartWith({SeedRow{.id = 41}}, {{"QUENDRAL_ACCESS_LOG", log.string()}});
  Client c;
  // The quotes in the agent's name test the escaping, because fields of the log are themselves set
  // in quotes.
  auto css = c.Get("/static/app.css", {{"User-Agent", "Probe \"1\""}});
  ASSERT_TRUE(css);
  // One name in the query and another in the referrer's query, so the check below can tell which
  // of the two got through.
  auto search = c.Get("/search/?search=Geheimname",
                      {{"Referer", "http://localhost:8080/internal-login/?search=Verweisname"}});
  ASSERT_TRUE(search);
  ASSERT_TRUE(SignIn(c));
  auto code = AddParticipant(c);
  ASSERT_TRUE(code) << code.error().message;
  Client phone;
  auto signIn = phone.Post("/external-login/", {{"login", *code}});
  ASSERT_TRUE(signIn);

  // Waits for the line of the last request made, as lines may be written a little after the
  // answer.
  ASSERT_TRUE(eventually([&] { return readFile(log); }, "POST /external-login/ ")) << readFile(log);
  const std::string text = readFile(log);
  // The groups are address, method, path, status, body size, referrer and agent, in this order. A
  // quoted field may hold no bare quote, so an unescaped one would make the line fail.
  const std::regex combined(
      R"re(^(\S+) - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] "([A-Z]+) (\S+) HTTP/1\.1" (\d{3}) (\d+) "([^"]*)" "([^"]*)"$)re");
  const auto all = Lines(text);
  for (const auto& line : all) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, combined)) << line;
  }
  // Style sheet, search, instructor's sign-in, new participant and phone's sign-in make five; the
  // helpers may send more.
  ASSERT_GE(all.size(), 5u) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(all[0], m, combined));
  EXPECT_EQ(m[1].str(), "127.0.0.1");
  EXPECT_EQ(m[3].str(), "/static/app.css");
  EXPECT_EQ(m[4].str(), "200");
  // The size is that of the body alone, without the headers.
  EXPECT_EQ(m[5].str(), std::to_string(css->body.size()));
  // Each quote is written as \x22, so the agent Probe "1" becomes Probe \x221\x22.
  EXPECT_EQ(m[7].str(), "Probe \\x221\\x22");
  ASSERT_TRUE(std::regex_match(all[1], m, combined));
  // The request went to "/search/?search=Geheimname"; the log keeps the path and drops everything
  // from the "?" on. The referrer is cut in the same way.
  EXPECT_EQ(m[3].str(), "/search/");
  EXPECT_EQ(m[6].str(), "http://localhost:8080/internal-login/");
  // "search=" catches any query string that slipped through, whatever name it looked for.
  for (const std::string& secret :
       {std::string("Geheimname"), std::string("Verweisname"), std::string("search="), *code,
        std::string(kInstructorPass), std::string("g3heim"), accounts_.password}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
  EXPECT_NE(server_->Proc().Stderr().find("Quendral listens on :" + std::to_string(Port())),
            std::string::npos)
      << server_->Proc().Stderr();
}

// A copy of scripts/db with a migration of its own, applied to the test database: once,
// whatever the number of runs; a misnamed file stops the run.
TEST_F(Service, AMigrationIsAppliedOnce) {
  // The probe migration goes into a copy, so the checkout's own db/migrations stays as it is.
  TempDir copy;
  std::error_code ec;
  fs::create_directories(copy.Path() / "scripts", ec);
  fs::copy(fs::path(QUENDRAL_SOURCE_DIR) / "scripts" / "db", copy.Path() / "scripts" / "db", ec);
  fs::copy(fs::path(QUENDRAL_SOURCE_DIR) / "db", copy.Path() / "db", fs::copy_options::recursive,
           ec);
  ASSERT_FALSE(ec) << ec.message();
  // The CREATE could run twice without harm, but a second run of the INSERT would leave a second
  // row. The count further down relies on that.
  writeFile(copy.Path() / "db" / "migrations" / "900-probe.sql",
            "CREATE TABLE IF NOT EXISTS `quendral`.`migration_probe` (n INT) ENGINE=InnoDB;\n"
            "INSERT INTO `quendral`.`migration_probe` VALUES (1);\n");
  // The table and its entry in schema_migrations go together: with the entry left behind the next
  // run would take the probe as already applied and never create the table.
  const auto cleanUp = [&] {
    (void)admin_->Exec("DROP TABLE IF EXISTS `quendral`.`migration_probe`");
    (void)admin_->Exec("DELETE FROM `quendral`.`schema_migrations` WHERE file = '900-probe.sql'");
  };
  // An earlier run that stopped halfway may have left its traces.
  cleanUp();
  const std::string migrate = "'" + (copy.Path() / "scripts" / "db").string() + "' migrate";
  const std::vector<std::pair<std::string, std::string>> env = {{"QUENDRAL_DB_DIR", dbDir()}};
  const Ran first = run(migrate, env);
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("db: applying db/migrations/900-probe.sql"), std::string::npos)
      << first.output;
  const Ran second = run(migrate, env);
  EXPECT_EQ(second.status, 0) << second.output;
  // The second run finds everything recorded and applies nothing.
  EXPECT_NE(second.output.find("0 applied now"), std::string::npos) << second.output;
  auto rows = admin_->Query("SELECT COUNT(*) FROM `quendral`.`migration_probe`");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ((*rows)[0][0].value_or(""), "1");
  auto recorded = admin_->Query("SELECT file FROM `quendral`.`schema_migrations` ORDER BY file");
  ASSERT_TRUE(recorded) << recorded.error().message;
  std::vector<std::string> files;
  for (const auto& r : *recorded) files.push_back(r[0].value_or(""));
  // The migrations of the checkout are recorded next to the probe, so the copy was applied as a
  // whole.
  EXPECT_NE(std::find(files.begin(), files.end(), "001-briefing-table.sql"), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), "900-probe.sql"), files.end());

  // One digit where the name needs three. The run has to end with 1 and show the expected form.
  writeFile(copy.Path() / "db" / "migrations" / "9-misnamed.sql", "SELECT 1;\n");
  const Ran misnamed = run(migrate, env);
  EXPECT_EQ(misnamed.status, 1) << misnamed.output;
  EXPECT_NE(misnamed.output.find("NNN-words.sql"), std::string::npos) << misnamed.output;
  cleanUp();
}

// Backup of the server the settings name, with the application's own account, then a
// restore into the emptied table gives the same rows, ids and all; a restore over rows
// is refused without --force, and with it replaces them.
TEST_F(Service, BackupThenRestoreIntoAnEmptyTableGivesTheSameRows) {
  // Quotes, an apostrophe, a backslash, a semicolon and umlauts are what a dump could get wrong.
  // The gaps between 3, 7 and 41 show whether ids are kept or given out afresh.
  ASSERT_TRUE(admin_->Reset({
      SeedRow{.id = 3},
      SeedRow{.id = 7, .participantFirst = "Zoë \"Zo\" O'Neil", .company = "Back\\slash; GmbH"},
      SeedRow{.id = 41, .instructorFirst = "Ünal", .participantLast = "Çelik"},
  }));
  auto before = admin_->Rows();
  ASSERT_TRUE(before) << before.error().message;
  TempDir backups;
  // The admin account is blanked out, so backup and plain restore have to manage with the
  // application's own.
  const std::vector<std::pair<std::string, std::string>> app = {
      {"QUENDRAL_DB_ADDRS", "127.0.0.1:3306"},
      {"DB_USER", accounts_.user},
      {"DB_PASS", accounts_.password},
      {"DB_ADMIN_USER", ""},
      {"DB_ADMIN_PASS", ""}};
  const Ran backup = run("scripts/backup '" + backups.Path().string() + "'", app);
  ASSERT_EQ(backup.status, 0) << backup.output;
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(backups.Path())) made.push_back(e.path());
  // Exactly one file, so no temporary or partial one stays behind in the directory.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::regex_match(made[0].filename().string(),
                               std::regex(R"(quendral-\d{4}-\d{2}-\d{2}-\d{6}\.sql\.gz)")))
      << made[0];
  const std::string file = "'" + made[0].string() + "'";

  // The table still holds its three rows, so the restore must stop and name the option that would
  // overwrite them.
  const Ran over = run("scripts/restore " + file, app);
  EXPECT_EQ(over.status, 1) << over.output;
  EXPECT_NE(over.output.find("--force"), std::string::npos) << over.output;

  ASSERT_TRUE(admin_->Reset({}));
  const Ran restored = run("scripts/restore " + file, app);
  EXPECT_EQ(restored.status, 0) << restored.output;
  auto after = admin_->Rows();
  ASSERT_TRUE(after) << after.error().message;
  // Compares whole rows, ids included.
  EXPECT_EQ(*after, *before);

  // Row 99 is not in the backup. If the restore merely added its rows, 99 would remain and the
  // comparison below would fail.
  ASSERT_TRUE(admin_->Reset({SeedRow{.id = 99}}));
  // Unlike the plain restore, this one is given the admin account.
  const Ran forced =
      run("scripts/restore --force " + file, {{"QUENDRAL_DB_ADDRS", "127.0.0.1:3306"},
                                              {"DB_ADMIN_USER", accounts_.adminUser},
                                              {"DB_ADMIN_PASS", accounts_.adminPassword}});
  EXPECT_EQ(forced.status, 0) << forced.output;
  after = admin_->Rows();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, *before);
}

// Checked where systemd's tools are installed, with the paths of this checkout.
TEST_F(Service, UnitFileVerifies) {
  // "command -v" is answered by the shell itself and fails when the tool is not installed, so the
  // test is skipped there instead of failing.
  if (run("command -v systemd-analyze", {}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  TempDir dir;
  const std::string unit =
      readFile(fs::path(QUENDRAL_SOURCE_DIR) / "deploy/systemd/quendral.service");
  // The shipped text is checked before anything in it is replaced, so these lines are the ones an
  // installation gets.
  ASSERT_NE(unit.find("ExecStart=/opt/quendral/bin/quendral"), std::string::npos);
  for (const char* key : {"User=quendral", "EnvironmentFile=", "WorkingDirectory=",
                          "Restart=on-failure", "NoNewPrivileges=yes", "ProtectSystem=strict"}) {
    EXPECT_NE(unit.find(key), std::string::npos) << key;
  }
  // systemd-analyze complains about a program that does not exist, and /opt/quendral need not be
  // there, so the binary of this build takes its place.
  std::string local = std::regex_replace(unit, std::regex("/opt/quendral/bin/quendral"),
                                         support::binary::DefaultExecutable().string());
  // The leading "-" tells systemd to accept that the file is missing, as it is here.
  local = std::regex_replace(local, std::regex("EnvironmentFile=/etc/quendral/quendral.conf"),
                             "EnvironmentFile=-" + (dir.Path() / "quendral.conf").string());
  // systemd takes the kind of unit from the ending, so the copy keeps its name.
  writeFile(dir.Path() / "quendral.service", local);
  const Ran verified =
      run("systemd-analyze verify '" + (dir.Path() / "quendral.service").string() + "'", {});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "") << "every line of it is a complaint";
}

}  // namespace
}  // namespace app
