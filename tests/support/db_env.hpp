// The private test database, as tests see it.
//
// scripts/db writes db.env beside the instance: DB_USER / DB_PASS (the application
// account: SELECT, INSERT on the briefing table only) and DB_ADMIN_USER / DB_ADMIN_PASS
// (everything, for fixtures). The file is found at $QUENDRAL_DB_DIR/db.env, or
// <source>/.data/test/db.env when QUENDRAL_DB_DIR is unset.
//
// Typical use in a test:
//
//   TEST(Storage, Something) {
//     QUENDRAL_REQUIRE_DB();                       // fails in CI, skips elsewhere
//     auto db = support::ScratchDatabase::Create();
//     ASSERT_TRUE(db) << db.error().message;
//     ASSERT_TRUE(db->Exec("INSERT INTO " + db->Name() + " ..."));
//     ... data::OpenDB(db->Name()) with DB_USER / DB_PASS from support::ReadDbEnv() ...
//   }                                              // the database is dropped here
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/mysql/mysql.hpp"

namespace support {

struct DbEnv {
  std::string user;           // DB_USER
  std::string password;       // DB_PASS
  std::string adminUser;      // DB_ADMIN_USER
  std::string adminPassword;  // DB_ADMIN_PASS
};

// Where db.env is looked for.
std::string DbEnvPath();
[[nodiscard]] platform::Result<DbEnv> ReadDbEnv();

// True when the environment variable CI is set (non-empty).
bool InCI();

// Why the database cannot be used (no db.env, no server, admin login refused), or
// nothing when it answers.
std::optional<std::string> DatabaseUnavailable();

// A fresh administrative connection over TCP to 127.0.0.1:3306, no database selected.
[[nodiscard]] platform::Result<platform::mysql::Connection> AdminConnection();

// Settings for the application account; database as given.
[[nodiscard]] platform::Result<platform::mysql::Settings> AppSettings(std::string database);

// Runs one statement on conn and returns every row, NULL as nullopt.
using Row = std::vector<std::optional<std::string>>;
[[nodiscard]] platform::Result<std::vector<Row>> QueryAll(platform::mysql::Connection& conn,
                                                          std::string_view sql);

// The statements of db/schema.sql with the database `quendral` renamed to name (as it
// stands for "quendral"); each creates only what is missing.
[[nodiscard]] platform::Result<std::vector<std::string>> SchemaFor(const std::string& name);
// The statements of every file of db/migrations/, file after file in the order of their
// numbers as scripts/db migrate applies them, renamed likewise.
[[nodiscard]] platform::Result<std::vector<std::string>> MigrationsFor(const std::string& name);

// A throwaway database qt_<random> holding a table of the same name, defined exactly
// as db/schema.sql defines the briefing table, and the tables beside it, with SELECT,
// INSERT on each granted to the application account. Dropped (and the grants revoked) on
// destruction.
class ScratchDatabase {
 public:
  // What makes the database's tables: the statements for its name.
  using Statements = platform::Result<std::vector<std::string>> (*)(const std::string& name);
  [[nodiscard]] static platform::Result<ScratchDatabase> Create(Statements made = SchemaFor);
  ScratchDatabase(ScratchDatabase&& other) noexcept;
  ScratchDatabase& operator=(ScratchDatabase&&) = delete;
  ~ScratchDatabase();

  // The database name, which is also the table name.
  const std::string& Name() const { return name_; }
  const DbEnv& Env() const { return env_; }
  // Fixture SQL as administrator with this database selected.
  [[nodiscard]] platform::Result<void> Exec(std::string_view sql);
  [[nodiscard]] platform::Result<std::vector<Row>> Query(std::string_view sql);
  platform::mysql::Connection& Admin() { return admin_; }

 private:
  ScratchDatabase(std::string name, DbEnv env, platform::mysql::Connection admin)
      : name_(std::move(name)), env_(std::move(env)), admin_(std::move(admin)) {}

  std::string name_;
  DbEnv env_;
  platform::mysql::Connection admin_;
  bool owned_ = true;
};

}  // namespace support

// Stops the current test unless the private database answers: a failure when CI is
// set, a skip otherwise. Use in a TEST body or SetUp (it returns from the function).
#define QUENDRAL_REQUIRE_DB()                                                            \
  do {                                                                                   \
    if (const auto quendral_db_missing = ::support::DatabaseUnavailable()) {             \
      if (::support::InCI()) {                                                           \
        FAIL() << "the test database is required (CI is set): " << *quendral_db_missing; \
      } else {                                                                           \
        GTEST_SKIP() << "no test database: " << *quendral_db_missing;                    \
      }                                                                                  \
    }                                                                                    \
  } while (false)
