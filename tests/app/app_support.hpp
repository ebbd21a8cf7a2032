// What the tests of the running application share: the private test database's accounts
// and an administrative connection to it (to reset the table, seed rows with chosen ids and
// take grants away), a running quendral in a working directory of its own, and the few
// page landmarks the tests find views by.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/mysql/mysql.hpp"
#include "tests/support/binary.hpp"
#include "tests/support/db_env.hpp"
#include "tests/support/http_client.hpp"

namespace app {

// The port quendral listens on in this test: a free one the system picked, so a quendral
// running on 8080 (scripts/run) is no obstacle; a client made without a port goes there.
std::uint16_t Port();
// The instructor account the tests start quendral with. The password holds characters
// that a form body must encode.
inline constexpr std::string_view kInstructorUser = "ausbilder";
inline constexpr std::string_view kInstructorPass = "g3heim &=+% pass";
// Generous safety limits for a server to come up or go down; never a measure of speed.
inline constexpr std::chrono::milliseconds kDeadline{30000};

using Accounts = support::DbEnv;
using Row = support::Row;

// A row to seed the table with, its id chosen by the test.
struct SeedRow {
  long long id = 0;
  std::string instructorFirst = "Ina", instructorLast = "Lehr";
  std::string participantFirst = "Paul", participantLast = "Teil", company = "Firma";
};

// An administrative connection to the test instance's database "quendral".
class Admin {
 public:
  [[nodiscard]] static platform::Result<std::unique_ptr<Admin>> Connect(const Accounts& a);
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  [[nodiscard]] platform::Result<void> Exec(std::string_view sql);
  [[nodiscard]] platform::Result<std::vector<Row>> Query(std::string_view sql);

  // Puts back any table of the schema a test took away, empties the table, its seals and
  // its topics, inserts the rows with their ids and gives the application account back
  // exactly SELECT and INSERT on the table.
  [[nodiscard]] platform::Result<void> Reset(const std::vector<SeedRow>& rows);
  [[nodiscard]] platform::Result<void> Revoke(std::string_view privilege);
  [[nodiscard]] platform::Result<void> RestoreGrants();
  [[nodiscard]] platform::Result<long long> Count();
  // Every row, id order, all ten columns.
  [[nodiscard]] platform::Result<std::vector<Row>> Rows();

 private:
  Admin(platform::mysql::Connection conn, std::string account)
      : conn_(std::move(conn)), account_(std::move(account)) {}
  platform::mysql::Connection conn_;
  std::string account_;  // the application account, quoted for GRANT and REVOKE
};

// The environment of a normal start: both accounts from the environment, and the test's
// port (QUENDRAL_LISTEN, last).
std::vector<std::pair<std::string, std::string>> StandardEnv(const Accounts& a);

// Waits until nothing listens on the test's port; false when the deadline passed first.
bool WaitForFreePort();

// A running quendral in a copy of templates/ and static/.
class Server {
 public:
  struct Config {
    std::vector<std::pair<std::string, std::string>> env;  // the whole set of extra variables
    bool stdinPipe = false;
    bool waitForPort = true;  // false: return as soon as the child runs
    // Written into the working directory before the start: a path below it, and the text.
    std::vector<std::pair<std::string, std::string>> files;
    // Paths below the working directory taken away before the start ("catalogues").
    std::vector<std::string> removed = {};
  };
  [[nodiscard]] static platform::Result<std::unique_ptr<Server>> Start(Config config);

  support::binary::Process& Proc() { return *process_; }
  const support::binary::WorkDir& Dir() const { return dir_; }

 private:
  Server(support::binary::WorkDir dir) : dir_(std::move(dir)) {}
  support::binary::WorkDir dir_;
  std::unique_ptr<support::binary::Process> process_;
};

// Signs the instructor in; the client then holds the session cookie.
[[nodiscard]] platform::Result<support::http::Response> SignIn(support::http::Client& c);
// Issues one login code as the signed-in instructor and returns it; form is posted with
// the request (the briefing form's catalogue choice).
[[nodiscard]] platform::Result<std::string> AddParticipant(support::http::Client& c,
                                                           const support::http::Fields& form = {});

// Page landmarks.
bool IsLandingPage(std::string_view body);
bool IsSignInArea(std::string_view body);  // the sign-in area, alone or on the landing page
bool HasId(std::string_view body, std::string_view id);
// The value of attribute attr on the element carrying id, empty when absent.
std::string AttrOfId(std::string_view body, std::string_view id, std::string_view attr);
// The values of the preselected answers of the question form in the page.
std::vector<std::string> CheckedAnswers(std::string_view body);
// The data-id of every stored row, in page order.
std::vector<long long> RowIds(std::string_view body);
// The standard log prefix "YYYY/MM/DD HH:MM:SS " at the start of a line.
bool StartsWithLogPrefix(std::string_view line);
// Lines of text, each without its line feed.
std::vector<std::string> Lines(std::string_view text);

// Participant fields of number n for a submission.
support::http::Fields ParticipantFields(long long n, std::string first, std::string last,
                                        std::string company);
support::http::Fields BriefingFields(std::string first, std::string last, std::string date,
                                     std::string time, std::string state, std::string location);

// The base of every test here: the database accounts, an administrative connection and the
// binary. A missing piece fails the test when CI is set and skips it otherwise.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Resets the table to the rows and starts quendral with the standard environment and
  // the extra variables, with files (a path below the working directory, the text) written
  // before the start.
  void StartWith(const std::vector<SeedRow>& rows,
                 const std::vector<std::pair<std::string, std::string>>& extraEnv = {},
                 std::vector<std::pair<std::string, std::string>> files = {});
  // Starts with a table whose highest id is the given one: a single row with that id, or
  // an empty table for 0.
  void StartWithHighestId(long long highest,
                          const std::vector<std::pair<std::string, std::string>>& extraEnv = {});

  Accounts accounts_;
  std::unique_ptr<Admin> admin_;
  std::unique_ptr<Server> server_;

 private:
  int lock_ = -1;  // held from set-up to tear-down
};

}  // namespace app

// Fails under CI, skips elsewhere: a developer without the database can still run the rest.
#define APP_REQUIRE(ok, why)                  \
  do {                                        \
    if (!(ok)) {                              \
      if (::support::InCI()) FAIL() << (why); \
      GTEST_SKIP() << (why);                  \
    }                                         \
  } while (false)
