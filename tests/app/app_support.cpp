/*
 * Prepares the shared test database, starts quendral against it in a working directory of its own,
 * and picks facts out of the pages and log lines it produces. A test's set-up takes a machine-wide
 * lock and opens the administrative connection; the test then seeds rows and starts the server,
 * and tear-down undoes this in an order that keeps the lock until last. One port, picked once per
 * process, ties together the server's environment, the wait for it to come up and the clients'
 * default. Failures travel as results up to the fixture, which turns them into test failures.
 */
#include "tests/app/app_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <thread>

namespace app {
namespace fs = std::filesystem;
using support::http::Client;
using support::http::Fields;
using support::http::Response;

platform::Result<std::unique_ptr<Admin>> Admin::Connect(const Accounts& a) {
  // The account name goes into GRANT statements, which take no parameters.
  for (char ch : a.user) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_')
      return platform::Fail("unexpected application account name " + a.user);
  }
  auto conn = support::AdminConnection();
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<Admin>(new Admin(std::move(*conn), "'" + a.user + "'@'127.0.0.1'"));
}

platform::Result<void> Admin::Exec(std::string_view sql) { return conn_.Execute(sql); }

platform::Result<std::vector<Row>> Admin::Query(std::string_view sql) {
  return support::QueryAll(conn_, sql);
}

platform::Result<void> Admin::RestoreGrants() {
  // Other tests read these grants at the same time, so they change only when they must,
  // and by adding first: a test that took a privilege away gets it back without a moment
  // of no privileges at all.
  auto table = [&]() -> platform::Result<std::string> {
    // Yields the first grant line that names the briefing table, or an empty string when the
    // account has none there; an empty string fails both prefix checks below, so it leads to a
    // GRANT.
    auto rows = Query("SHOW GRANTS FOR " + account_);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      if (row.at(0) && row[0]->find(" ON `quendral`.`quendral` ") != std::string::npos)
        return *row[0];
    }
    return std::string();
  };
  // The " ON" right after INSERT makes this an exact match of the privileges: a line that reads
  // "GRANT SELECT, INSERT, DELETE ON" does not start with it, and neither does "GRANT SELECT ON".
  const std::string want = "GRANT SELECT, INSERT ON `quendral`.`quendral` TO ";
  auto now = table();
  if (!now) return std::unexpected(now.error());
  // A test of an older database takes the topic table away; it comes back here, and its
  // grant is only ever added back (tests take away the briefing table's).
  auto schema = support::SchemaFor("quendral");
  if (!schema) return std::unexpected(schema.error());
  // These statements run on every call, so they must also succeed when the tables already exist.
  // They come before the grants because MySQL refuses such a grant on a table that is missing.
  for (const std::string& statement : *schema) {
    if (auto r = Exec(statement); !r) return r;
  }
  for (const char* table : {"briefing_topic", "briefing_name_gram", "briefing_name",
                            "briefing_name_cover", "briefing_number"}) {
    if (auto r = Exec("GRANT SELECT, INSERT ON quendral." + std::string(table) + " TO " + account_);
        !r) {
      return r;
    }
  }
  if (now->starts_with(want)) return {};
  if (auto r = Exec("GRANT SELECT, INSERT ON quendral.quendral TO " + account_); !r) return r;
  // Read again because GRANT only adds. An account left with SELECT alone now matches and is done;
  // one that also held DELETE still has it and goes on to the REVOKE.
  now = table();
  if (!now) return std::unexpected(now.error());
  if (now->starts_with(want)) return {};
  // More than the application may have: take everything and give back its two.
  if (auto r = Exec("REVOKE ALL PRIVILEGES ON quendral.quendral FROM " + account_); !r) return r;
  return Exec("GRANT SELECT, INSERT ON quendral.quendral TO " + account_);
}

platform::Result<void> Admin::Revoke(std::string_view privilege) {
  return Exec("REVOKE " + std::string(privilege) + " ON quendral.quendral FROM " + account_);
}

platform::Result<void> Admin::Reset(const std::vector<SeedRow>& rows) {
  // This comes first because it also recreates tables a test dropped, and TRUNCATE fails on a
  // missing table. Any failure on the way ends the reset at once, with the steps before it already
  // done.
  if (auto r = RestoreGrants(); !r) return r;
  if (auto r = Exec("TRUNCATE TABLE quendral.quendral"); !r) return r;
  // The seals go with the rows they cover: seeded rows count as stored before sealing.
  if (auto r = Exec("TRUNCATE TABLE quendral.briefing_seal"); !r) return r;
  if (auto r = Exec("TRUNCATE TABLE quendral.briefing_topic"); !r) return r;
  // Seeded rows count as stored before the name index: Quendral indexes them itself.
  if (auto r = Exec("TRUNCATE TABLE quendral.briefing_name_gram"); !r) return r;
  if (auto r = Exec("TRUNCATE TABLE quendral.briefing_name"); !r) return r;
  if (auto r = Exec("TRUNCATE TABLE quendral.briefing_name_cover"); !r) return r;
  if (auto r = Exec("TRUNCATE TABLE quendral.briefing_number"); !r) return r;
  auto insert = conn_.Prepare(
      "INSERT INTO quendral.quendral (id, instructor_first, instructor_last, date, time, "
      "state, location, participant_first, participant_last, company) VALUES "
      "(?, ?, ?, '2026-01-02', '09:00', 'Bayern', 'Halle 1', ?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  for (const auto& s : rows) {
    // The arguments are views, so the id's text needs a named string that lives until Execute
    // returns. The six views follow the order of the six placeholders; the other four columns are
    // the same in each seeded row.
    const std::string id = std::to_string(s.id);
    const std::string_view args[] = {
        id, s.instructorFirst, s.instructorLast, s.participantFirst, s.participantLast, s.company};
    if (auto r = insert->Execute(args); !r) return r;
  }
  return {};
}

platform::Result<long long> Admin::Count() {
  auto rows = Query("SELECT COUNT(*) FROM quendral.quendral");
  if (!rows) return std::unexpected(rows.error());
  // COUNT(*) without grouping gives exactly one row with one value that is not NULL, so both
  // lookups and the dereference hold even for an empty table.
  return std::stoll(*(*rows).at(0).at(0));
}

platform::Result<std::vector<Row>> Admin::Rows() {
  return Query("SELECT * FROM quendral.quendral ORDER BY id");
}

std::uint16_t Port() {
  // The initializer runs once, so the port stays the same for the whole process and the servers of
  // successive tests share it. That is why each start first waits for the port to be free.
  static const std::uint16_t port = [] {
    // A free port the system names when bound to port 0, closed again for quendral to
    // take; that another program takes it in the moment between is left to chance.
    std::uint16_t picked = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof addr;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      picked = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    // Without a port from the system, the tests fall back to 8080. The clients' default is set in
    // either case, so it agrees with what this function returns.
    if (picked == 0) picked = 8080;
    support::http::SetDefaultPort(picked);
    return picked;
  }();
  return port;
}
// Picked before main, so clients that fixtures make as members go to it too.
[[maybe_unused]] const std::uint16_t portAtStart = Port();

std::vector<std::pair<std::string, std::string>> StandardEnv(const Accounts& a) {
  return {{"DB_USER", a.user},
          {"DB_PASS", a.password},
          {"INSTRUCTOR_USER", std::string(kInstructorUser)},
          {"INSTRUCTOR_PASS", std::string(kInstructorPass)},
          {"QUENDRAL_LISTEN", ":" + std::to_string(Port())}};
}

bool WaitForFreePort() {
  // Another run of quendral on this machine may hold the port for a while; wait for it
  // rather than fail at once, but not for ever.
  const auto until = std::chrono::steady_clock::now() + 4 * kDeadline;
  while (!support::binary::PortFree(Port())) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

platform::Result<std::unique_ptr<Server>> Server::Start(Config config) {
  if (!WaitForFreePort())
    return platform::Fail("port " + std::to_string(Port()) +
                          " is taken by another process; stop it first");
  auto dir = support::binary::WorkDir::Make();
  if (!dir) return std::unexpected(dir.error());
  // From here each early return destroys the server object and its working directory with it.
  // Since process_ is declared after dir_, it is destroyed first, before the directory the child
  // runs in.
  std::unique_ptr<Server> s(new Server(std::move(*dir)));
  // Removal comes before writing, so a test can take a whole directory away and put its own files
  // in the same place. A path that does not exist is no error for remove_all.
  for (const auto& path : config.removed) {
    std::error_code ec;
    std::filesystem::remove_all(s->dir_.Path() / path, ec);
    if (ec) return platform::Fail("cannot remove " + path + ": " + ec.message());
  }
  for (const auto& [path, text] : config.files) {
    const auto file = s->dir_.Path() / path;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Covers both steps: ec holds a failure to make the directories, and the flush brings out
    // write errors the stream would otherwise still be buffering.
    if (ec || !out.flush()) return platform::Fail("cannot write " + file.string());
  }
  support::binary::Options o;
  o.workdir = s->dir_.Path();
  o.env = std::move(config.env);
  o.stdinPipe = config.stdinPipe;
  auto p = support::binary::Process::Start(o);
  if (!p) return std::unexpected(p.error());
  s->process_ = std::move(*p);
  if (config.waitForPort && !s->process_->WaitForPort(Port(), kDeadline)) {
    // A wait of zero only asks whether the child has already ended, so the message tells a
    // quendral that quit at start-up from one that runs but does not listen.
    const auto status = s->process_->WaitForExit(std::chrono::milliseconds(0));
    return platform::Fail("quendral did not come up on port " + std::to_string(Port()) + " (" +
                          (status ? "exit status " + std::to_string(*status) : "still running") +
                          "); standard error:\n" + s->process_->Stderr());
  }
  return s;
}

platform::Result<Response> SignIn(Client& c) {
  auto r = c.Post("/internal-login/", {{"username", std::string(kInstructorUser)},
                                       {"password", std::string(kInstructorPass)}});
  if (!r) return r;
  // Status 200 alone is not enough: without a session cookie in the client, the requests after
  // this one would not be signed in.
  if (r->status != 200 || !c.Cookies().contains("session"))
    return platform::Fail("instructor sign-in refused: status " + std::to_string(r->status) + "\n" +
                          r->body);
  return r;
}

platform::Result<std::string> AddParticipant(Client& c, const Fields& form) {
  // As the page sends it: htmx gets the new participant's piece.
  auto r = c.Form("POST", "/add-participant/", form, {{"HX-Request", "true"}});
  if (!r) return std::unexpected(r.error());
  static const std::regex code(R"re(data-code="([^"]*)")re");
  std::smatch m;
  if (r->status != 200 || !std::regex_search(r->body, m, code))
    return platform::Fail("no code issued: status " + std::to_string(r->status) + "\n" + r->body);
  return m[1].str();
}

// The opening html tag is matched without its closing bracket, so further attributes after lang do
// no harm. All three landmarks must be there.
bool IsLandingPage(std::string_view body) {
  return body.find("<html lang=\"de\"") != std::string_view::npos && HasId(body, "main") &&
         HasId(body, "sign-in");
}

bool IsSignInArea(std::string_view body) {
  return HasId(body, "sign-in") && HasId(body, "instructor-sign-in");
}

bool HasId(std::string_view body, std::string_view id) {
  // The closing quote is part of the search, so "main" does not match an element whose id is
  // "main-nav".
  return body.find("id=\"" + std::string(id) + "\"") != std::string_view::npos;
}

std::string AttrOfId(std::string_view body, std::string_view id, std::string_view attr) {
  const auto at = body.find("id=\"" + std::string(id) + "\"");
  if (at == std::string_view::npos) return {};
  // Widens the hit to its tag, back to the opening bracket and on to the next closing one. For
  // <input id="a" value="x"> and attr "value", the tag text is <input id="a" value="x" and the
  // result is x.
  const auto start = body.rfind('<', at);
  const auto end = body.find('>', at);
  if (start == std::string_view::npos || end == std::string_view::npos) return {};
  const std::string tag(body.substr(start, end - start));
  // The white space in front keeps "value" from matching inside "data-value". The attribute name
  // goes into the pattern unescaped, so it must be a plain name. A missing attribute and an empty
  // one both give an empty string.
  const std::regex re("\\s" + std::string(attr) + "=\"([^\"]*)\"");
  std::smatch m;
  if (!std::regex_search(tag, m, re)) return {};
  return m[1].str();
}

std::vector<std::string> CheckedAnswers(std::string_view body) {
  std::vector<std::string> out;
  const auto start = body.find("id=\"question\"");
  if (start == std::string_view::npos) return out;
  // Limits the search to the question form, so inputs elsewhere on the page do not count. If no
  // closing tag follows, the length becomes huge and substr stops at the end of the page.
  const std::string form(body.substr(start, body.find("</form>", start) - start));
  static const std::regex input(R"re(<input[^>]*>)re"), value(R"re(value="([^"]*)")re");
  for (std::sregex_iterator it(form.begin(), form.end(), input), e; it != e; ++it) {
    const std::string tag = it->str();
    std::smatch m;
    if (tag.find(" checked") != std::string::npos && std::regex_search(tag, m, value))
      out.push_back(m[1].str());
  }
  return out;
}

std::vector<long long> RowIds(std::string_view body) {
  // Accepts a minus sign, so negative ids are reported too. The white space before data-id makes
  // it a whole attribute name within the row's own tag.
  static const std::regex re(R"re(<tr[^>]*\sdata-id="(-?[0-9]+)")re");
  std::vector<long long> ids;
  const std::string s(body);
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it) {
    ids.push_back(std::stoll((*it)[1].str()));
  }
  return ids;
}

bool StartsWithLogPrefix(std::string_view line) {
  static const std::regex re(R"re(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )re");
  // The prefix is 10 characters of date, a space, 8 of time and a space: 20 in all, so no more of
  // a long line is copied. Only the shape is checked, not whether the date exists.
  return std::regex_search(std::string(line.substr(0, 20)), re);
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    // "a\n\nb\n" gives "a", "" and "b": an empty line in the middle counts, but the last line feed
    // adds no empty line after it. Without a last line feed, substr takes the rest and the loop
    // ends.
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Fields ParticipantFields(long long n, std::string first, std::string last, std::string company) {
  // The number becomes the suffix of each field name, so n = 2 gives participant-first-2,
  // participant-last-2 and participant-company-2.
  const std::string num = std::to_string(n);
  return {{"participant-first-" + num, std::move(first)},
          {"participant-last-" + num, std::move(last)},
          {"participant-company-" + num, std::move(company)}};
}

Fields BriefingFields(std::string first, std::string last, std::string date, std::string time,
                      std::string state, std::string location) {
  // All six parameters are strings, so swapped arguments still compile; only their order decides
  // which field gets which value.
  return {{"instructor-first", std::move(first)},
          {"instructor-last", std::move(last)},
          {"date", std::move(date)},
          {"time", std::move(time)},
          {"state", std::move(state)},
          {"location", std::move(location)}};
}

void AppTest::SetUp() {
  QUENDRAL_REQUIRE_DB();
  // The table is one per machine, so test runs of other build directories
  // take turns with this one: a lock file beside the database instance, held per test.
  const fs::path lockPath = fs::path(support::DbEnvPath()).parent_path() / "app-tests.lock";
  // Closed on exec, so a quendral started by the test does not inherit the descriptor and keep the
  // lock after the test has let go of it.
  lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_, 0) << "cannot open " << lockPath;
  const auto until = std::chrono::steady_clock::now() + 4 * kDeadline;
  // A blocking flock would have no time limit, so the lock is tried every 20 milliseconds until
  // the deadline. It is taken before the first database access.
  while (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "another test run holds " << lockPath;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto accounts = support::ReadDbEnv();
  ASSERT_TRUE(accounts.has_value()) << accounts.error().message;
  accounts_ = *accounts;
  auto admin = Admin::Connect(accounts_);
  ASSERT_TRUE(admin.has_value()) << admin.error().message;
  admin_ = std::move(*admin);
  const fs::path exe = support::binary::DefaultExecutable();
  APP_REQUIRE(fs::exists(exe), "the quendral binary is not built: " + exe.string());
}

void AppTest::TearDown() {
  // GoogleTest runs tear-down even when set-up failed or skipped, so the server, the connection
  // and the lock may each be absent here.
  if (server_) {
    // In an instrumented build the sanitizers report on standard error and go on.
    const std::string err = server_->Proc().Stderr();
    for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                               "runtime error: ", "ERROR: LeakSanitizer"}) {
      EXPECT_EQ(err.find(report), std::string::npos) << err;
    }
  }
  server_.reset();
  // Whatever a test took away, the next one starts with the usual grants.
  if (admin_) {
    EXPECT_TRUE(admin_->RestoreGrants().has_value());
  }
  // Closing the descriptor releases the lock. This comes after the server is gone and the grants
  // are back, so the next run does not meet a database still being changed.
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

void AppTest::StartWith(const std::vector<SeedRow>& rows,
                        const std::vector<std::pair<std::string, std::string>>& extraEnv,
                        std::vector<std::pair<std::string, std::string>> files) {
  // The rows are in place before quendral starts, so it finds them from its first query. A failed
  // assertion leaves only this function: server_ is then not replaced, and the calling test goes
  // on unless it checks for the failure.
  auto reset = admin_->Reset(rows);
  ASSERT_TRUE(reset.has_value()) << reset.error().message;
  auto env = StandardEnv(accounts_);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // The values are positional: environment, no pipe on standard input, wait for the port, files. A
  // second start within one test needs server_ reset first, as the old quendral would still hold
  // the port.
  auto s = Server::Start({std::move(env), false, true, std::move(files)});
  ASSERT_TRUE(s.has_value()) << s.error().message;
  server_ = std::move(*s);
}

void AppTest::StartWithHighestId(long long highest,
                                 const std::vector<std::pair<std::string, std::string>>& extraEnv) {
  std::vector<SeedRow> rows;
  // A value of 41 seeds one row with id 41 and the default names; 0 or a negative value leaves the
  // table empty.
  if (highest > 0) rows.push_back(SeedRow{.id = highest});
  StartWith(rows, extraEnv);
}

}  // namespace app
