// A database that stops answering (its process stopped) while the instructor submits: the
// submission answers that the briefing is still being stored, a resend stores nothing
// twice, and once the database answers again the rows are there exactly once and the page
// asking by its ticket is told they are stored. The instructor's reads meanwhile answer
// as when the database fails them, and as before once it answers again.
#include "tests/app/app_support.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app {
namespace {

using support::http::Client;
using support::http::Fields;

const Fields kHtmx = {{"HX-Request", "true"}};
constexpr std::string_view kStillStoring = "wird noch gespeichert – die Seite sagt Bescheid";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The private test database's server process, from the pid file beside its db.env; 0 when
// it cannot be found or is no database server.
pid_t databasePid() {
  std::string dir = support::DbEnvPath();
  dir.resize(dir.rfind('/'));
  std::ifstream in(dir + "/mariadb.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  comm >> name;
  return name == "mariadbd" || name == "mysqld" ? static_cast<pid_t>(pid) : 0;
}

// Whether every thread of the process has stopped. kill returns before they all have: a
// thread already woken may still answer a query meanwhile.
bool allThreadsStopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T') return false;
  }
  return !ec;
}

// The database stopped for as long as this lives; it runs again on every way out.
class StoppedDatabase {
 public:
  explicit StoppedDatabase(pid_t pid) : pid_(pid) {
    stopped_ = ::kill(pid_, SIGSTOP) == 0;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (stopped_ && !allThreadsStopped(pid_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~StoppedDatabase() { Resume(); }
  StoppedDatabase(const StoppedDatabase&) = delete;
  StoppedDatabase& operator=(const StoppedDatabase&) = delete;
  bool Stopped() const { return stopped_; }
  void Resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

class Stall : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A short wait keeps the test short; what it checks does not depend on the length.
    ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41, {{"QUENDRAL_STORE_WAIT_MS", "1500"}}));
  }
};

TEST_F(Stall, ASubmissionToAStoppedDatabaseAnswersAndIsStoredOnceWhenItRunsAgain) {
  const pid_t pid = databasePid();
  ASSERT_NE(pid, 0) << "no database server process found beside " << support::DbEnvPath();
  Client c;
  ASSERT_TRUE(SignIn(c));
  auto page = c.Get("/new-briefing/", kHtmx);
  ASSERT_TRUE(page);
  const std::string briefing = AttrOfId(page->body, "briefing", "data-briefing");
  Fields form = BriefingFields("Ina", "Lehr", "2026-12-20", "09:00", "Bayern", "Halle 7");
  form.push_back({"briefing", briefing});
  for (int i = 0; i < 2; ++i) {
    auto code = AddParticipant(c, {{"briefing", briefing}});
    ASSERT_TRUE(code) << code.error().message;
    const long long n = std::stoll(code->substr(0, code->find('-')));
    for (auto& f : ParticipantFields(n, "Stau" + std::to_string(n), "Teil", "Firma")) {
      form.push_back(f);
    }
  }

  std::string ticket;
  {
    StoppedDatabase stopped(pid);
    ASSERT_TRUE(stopped.Stopped());
    ASSERT_TRUE(allThreadsStopped(pid));
    // Both forms of the page: htmx beside the save button, a whole load above the form.
    for (const Fields& headers : {kHtmx, Fields{}}) {
      auto first = c.Post("/submit-form/", form, headers);
      // The server's log says how far the submission got.
      ASSERT_TRUE(first) << first.error().message << "\n" << server_->Proc().Stderr();
      if (ticket.empty()) {
        EXPECT_EQ(first->status, 200);
        EXPECT_TRUE(contains(first->body, kStillStoring)) << first->body;
        ticket = AttrOfId(first->body, "still-storing", "data-store");
        ASSERT_FALSE(ticket.empty()) << first->body;
        continue;
      }
      // The resend finds its numbers held by the store still going on.
      EXPECT_TRUE(contains(first->body, "werden gerade gespeichert")) << first->body;
      EXPECT_FALSE(contains(first->body, "id=\"still-storing\"")) << first->body;
    }
    // The page asking meanwhile is answered without the database.
    auto asked = c.Get("/store-outcome/?store=" + ticket, kHtmx);
    ASSERT_TRUE(asked);
    EXPECT_TRUE(contains(asked->body, kStillStoring)) << asked->body;
  }

  // Once the database answers, the page asking by its ticket is told the rows are stored.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  std::string told;
  while (std::chrono::steady_clock::now() < until) {
    auto asked = c.Get("/store-outcome/?store=" + ticket, kHtmx);
    ASSERT_TRUE(asked);
    told = asked->body;
    if (!contains(told, "id=\"still-storing\"")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(contains(told, "id=\"stored-late\"")) << told;
  EXPECT_TRUE(contains(told, "Nr. 42, 43 sind jetzt gespeichert")) << told;
  // A whole load of the same question shows it above the form.
  auto whole = c.Get("/store-outcome/?store=" + ticket);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(contains(whole->body, "id=\"stored-late\"")) << whole->body;

  auto rows = admin_->Query(
      "SELECT participant_first, location FROM quendral.quendral WHERE id > 41 ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0].value_or(""), "Stau42");
  EXPECT_EQ((*rows)[1][0].value_or(""), "Stau43");
  EXPECT_EQ((*rows)[0][1].value_or(""), "Halle 7");

  // Sent again now, the form is told its participants are stored, and stores nothing.
  auto again = c.Post("/submit-form/", form, kHtmx);
  ASSERT_TRUE(again);
  EXPECT_TRUE(contains(again->body, "bereits gespeichert")) << again->body;
  auto count = admin_->Count();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3);

  // Another session's page learns nothing by the ticket.
  Client other;
  ASSERT_TRUE(SignIn(other));
  auto foreign = other.Get("/store-outcome/?store=" + ticket, kHtmx);
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(contains(foreign->body, "id=\"store-unknown\"")) << foreign->body;
}

// The table with what its page loads, the search, the export and the health check answer
// within the wait while the database is stopped, each as it answers when the database fails
// the read (the pages with the same bytes), and as before once the database answers again.
TEST_F(Stall, TheInstructorsReadsAnswerAsFailedReadsWhileTheDatabaseIsStopped) {
  const pid_t pid = databasePid();
  ASSERT_NE(pid, 0) << "no database server process found beside " << support::DbEnvPath();
  Client c;
  // The generous limit a request must be answered by; never a measure of speed.
  c.SetDeadline(kDeadline);
  ASSERT_TRUE(SignIn(c));
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Fields form;
    Fields headers;
    // Where the failure's own words start in the body: the bytes before them are the same
    // whatever failed. Empty: the whole body is.
    std::string_view cause;
    // What the log says of a read the database did not answer; empty: nothing.
    std::string_view logged;
    // The answer to a failed read, where taking the table's grants away cannot fail it:
    // status, Content-Type, body (up to the cause).
    std::optional<support::http::Response> down = std::nullopt;
  };
  const auto down = [](int status, std::string body) {
    return support::http::Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, body};
  };
  const Case cases[] = {
      // It only asks whether the database answers at all.
      {"health check", "GET", "/healthz", {}, {}, "database: ", "", down(503, "database: ")},
      {"table, whole page", "GET", "/internal-login/", {}, {}, "", "DisplayTable: "},
      {"table, htmx", "GET", "/internal-login/", {}, kHtmx, "", "DisplayTable: "},
      {"search, htmx", "POST", "/search/", {{"search", "Ina"}}, kHtmx, "", "DisplayResults: "},
      {"search, whole page", "POST", "/search/", {{"search", "Ina"}}, {}, "", "DisplayResults: "},
      {"older rows, htmx",
       "POST",
       "/older-rows/",
       {{"before", "1000"}, {"total", "1"}},
       kHtmx,
       "",
       "DisplayOlderRows: "},
      // The seal is kept in a table of its own.
      {"latest seal",
       "GET",
       "/latest-seal/",
       {},
       kHtmx,
       "",
       "DisplayLatestSeal: ",
       down(200, "konnte nicht gelesen werden")},
      {"export", "GET", "/export/", {}, {}, "ExportCSV: ", "ExportCSV: "},
  };
  const auto ask = [&](const Case& tc) {
    return c.Form(tc.method, tc.target, tc.form, tc.headers);
  };
  const auto head = [](const Case& tc, const std::string& body) {
    return tc.cause.empty() ? body : body.substr(0, body.find(tc.cause) + tc.cause.size());
  };

  std::vector<support::http::Response> normal;
  for (const auto& tc : cases) {
    auto r = ask(tc);
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message;
    normal.push_back(*r);
  }
  // As each answers when the database fails its read.
  std::vector<support::http::Response> failed;
  ASSERT_TRUE(admin_->Revoke("SELECT"));
  for (const auto& tc : cases) {
    auto r = ask(tc);
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message;
    failed.push_back(tc.down.value_or(*r));
  }
  ASSERT_TRUE(admin_->RestoreGrants());
  const auto notAnswered = [&] {
    std::size_t n = 0;
    for (const auto& line : Lines(server_->Proc().Stderr())) {
      if (contains(line, ": the database did not answer within 1500 ms")) ++n;
    }
    return n;
  };

  {
    StoppedDatabase stopped(pid);
    ASSERT_TRUE(stopped.Stopped());
    ASSERT_TRUE(allThreadsStopped(pid));
    // All at once, each from a client of its own in the same session, as reloads pile up.
    const std::string session = c.Cookies().at("session");
    std::vector<platform::Result<support::http::Response>> answers(std::size(cases));
    {
      std::vector<std::jthread> asking;
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        asking.emplace_back([&, i] {
          Client own;
          own.SetDeadline(kDeadline);
          own.SetCookie("session", session);
          const Case& tc = cases[i];
          answers[i] = own.Form(tc.method, tc.target, tc.form, tc.headers);
        });
      }
    }
    std::size_t logged = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& tc = cases[i];
      SCOPED_TRACE(tc.name + " while the database is stopped");
      const auto& r = answers[i];
      ASSERT_TRUE(r) << r.error().message << "\n" << server_->Proc().Stderr();
      EXPECT_EQ(r->status, failed[i].status);
      EXPECT_EQ(r->Header("Content-Type"), failed[i].Header("Content-Type"));
      EXPECT_EQ(head(tc, r->body), head(tc, failed[i].body));
      if (tc.logged.empty()) continue;
      ++logged;
      EXPECT_TRUE(server_->Proc().WaitForStderr(
          std::string(tc.logged) + "the database did not answer within 1500 ms", kDeadline))
          << server_->Proc().Stderr();
    }
    // One line each, the same count once every line written has arrived.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (notAnswered() < logged && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(notAnswered(), logged) << server_->Proc().Stderr();
  }

  // Once the database answers again, every read answers as before the stop.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name + " after the database runs again");
    auto r = ask(tc);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, normal[i].status);
    EXPECT_EQ(r->Header("Content-Type"), normal[i].Header("Content-Type"));
    EXPECT_EQ(r->body, normal[i].body);
  }
  EXPECT_EQ(normal[0].body, "ok\n");
  EXPECT_EQ(RowIds(normal[5].body), std::vector<long long>{41}) << normal[5].body;
  EXPECT_EQ(normal.back().status, 200);
  EXPECT_TRUE(contains(normal.back().body, "Ina;Lehr")) << normal.back().body;
}

}  // namespace
}  // namespace app
