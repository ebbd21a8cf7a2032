/*
 * Reads the test accounts from an env file, opens database sessions with them and builds throwaway
 * databases. The env file is read again for each call that needs it, so nothing is cached between
 * tests. A scratch database starts as SQL files, which become a list of statements for a random
 * name; an admin session runs them and then grants rights to the application account. The
 * resulting object owns the database, and moving it passes on the duty to drop it.
 */
#include "tests/support/db_env.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace support {

using platform::Fail;
using platform::Result;
using platform::mysql::Connection;
using platform::mysql::Settings;

std::string DbEnvPath() {
  const char* dir = std::getenv("QUENDRAL_DB_DIR");
  // An empty QUENDRAL_DB_DIR counts as unset and falls through to the source tree.
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/db.env";
  return std::string(QUENDRAL_SOURCE_DIR) + "/.data/test/db.env";
}

Result<DbEnv> ReadDbEnv() {
  const std::string path = DbEnvPath();
  std::ifstream in(path);
  if (!in) return Fail("cannot read " + path + " (start it with scripts/db start)");
  DbEnv env;
  std::string line;
  while (std::getline(in, line)) {
    // Split at the first '=' only, so a value may hold more of them: DB_PASS=a=b gives the
    // password a=b. Nothing is trimmed or unquoted, and a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "DB_USER") env.user = value;
    if (key == "DB_PASS") env.password = value;
    if (key == "DB_ADMIN_USER") env.adminUser = value;
    if (key == "DB_ADMIN_PASS") env.adminPassword = value;
  }
  // Passwords may be empty; a missing user name fails here rather than as a refused login later.
  if (env.user.empty() || env.adminUser.empty()) return Fail(path + " lacks the accounts");
  return env;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

Result<Connection> AdminConnection() {
  auto env = ReadDbEnv();
  if (!env) return std::unexpected(env.error());
  Settings s;
  s.user = env->adminUser;
  s.password = env->adminPassword;
  return Connection::Open(s);
}

std::optional<std::string> DatabaseUnavailable() {
  auto admin = AdminConnection();
  if (!admin) return admin.error().message;
  return std::nullopt;
}

Result<Settings> AppSettings(std::string database) {
  auto env = ReadDbEnv();
  if (!env) return std::unexpected(env.error());
  Settings s;
  s.user = env->user;
  s.password = env->password;
  s.database = std::move(database);
  return s;
}

Result<std::vector<Row>> QueryAll(Connection& conn, std::string_view sql) {
  auto rows = conn.Query(sql);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Row> out;
  for (;;) {
    auto next = rows->Next();
    if (!next) return std::unexpected(next.error());
    // The outer result tells of a failed fetch, the inner false of the end of the rows. A query
    // without rows thus gives an empty vector, not an error.
    if (!*next) break;
    Row row;
    for (std::size_t i = 0; i < rows->Columns(); ++i) {
      if (rows->IsNull(i)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(rows->Text(i)));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

// Gives qt_ and 12 hex digits from 6 bytes; a byte 0x3f becomes "3f". Only letters, digits and the
// underscore occur, so callers can put the name into quoted SQL without escaping.
std::string randomName() {
  unsigned char bytes[6] = {};
  if (FILE* f = std::fopen("/dev/urandom", "rb")) {
    if (std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) bytes[0] ^= 0x5a;
    std::fclose(f);
  }
  std::string name = "qt_";
  static const char hex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    name.push_back(hex[b >> 4]);
    name.push_back(hex[b & 15]);
  }
  return name;
}

// The statements of the file at path, with the database `quendral` renamed to name,
// added to statements.
Result<void> addStatements(const std::filesystem::path& path, const std::string& name,
                           std::vector<std::string>& statements) {
  std::ifstream in(path);
  if (!in) return Fail("cannot read " + path.string());
  std::string sql;
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    // Whole comment lines go before the split, so a semicolon in one cannot cut a statement in
    // two. Comments after code on a line stay in.
    if (first != std::string::npos && line.compare(first, 2, "--") == 0) continue;
    sql += line;
    sql += '\n';
  }
  const std::string from = "`quendral`";
  const std::string to = "`" + name + "`";
  // The search goes on behind the inserted name, so replaced text is not scanned again. Only the
  // backquoted form matches, whether it names the database or a table.
  for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size())) {
    sql.replace(at, from.size(), to);
  }
  std::stringstream parts(sql);
  std::string part;
  // Every semicolon ends a statement, even one inside a string literal, so the SQL files must not
  // hold any there. The blank rest after the last one is dropped.
  while (std::getline(parts, part, ';')) {
    if (part.find_first_not_of(" \t\n") != std::string::npos) statements.push_back(part);
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> SchemaFor(const std::string& name) {
  std::vector<std::string> statements;
  const auto added = addStatements(std::filesystem::path(QUENDRAL_SOURCE_DIR) / "db" / "schema.sql",
                                   name, statements);
  if (!added) return std::unexpected(added.error());
  return statements;
}

Result<std::vector<std::string>> MigrationsFor(const std::string& name) {
  const auto dir = std::filesystem::path(QUENDRAL_SOURCE_DIR) / "db" / "migrations";
  std::vector<std::filesystem::path> files;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(dir, failed)) {
    if (entry.path().extension() == ".sql") files.push_back(entry.path());
  }
  // A directory that cannot be opened gives an empty loop and sets the error code; without this
  // check it would pass for one without migrations.
  if (failed) return Fail("cannot list " + dir.string() + ": " + failed.message());
  // Named NNN-words.sql, so the order of the names is the order of the numbers.
  std::sort(files.begin(), files.end());
  std::vector<std::string> statements;
  for (const auto& file : files) {
    if (auto added = addStatements(file, name, statements); !added) {
      return std::unexpected(added.error());
    }
  }
  return statements;
}

Result<ScratchDatabase> ScratchDatabase::Create(Statements made) {
  auto env = ReadDbEnv();
  if (!env) return std::unexpected(env.error());
  auto admin = AdminConnection();
  if (!admin) return std::unexpected(admin.error());
  const std::string name = randomName();
  auto statements = made(name);
  if (!statements) return std::unexpected(statements.error());
  // From here on db owns the name: each early return below destroys it, and its destructor drops
  // whatever the statements had made.
  ScratchDatabase db(name, *env, std::move(*admin));
  for (const std::string& statement : *statements) {
    if (auto done = db.admin_.Execute(statement); !done) return std::unexpected(done.error());
  }
  // The application account's two privileges on every table the schema made (the briefing
  // table and those beside it), as scripts/db grants them.
  auto tables = QueryAll(db.admin_,
                         "SELECT table_name FROM information_schema.tables WHERE "
                         "table_schema = '" +
                             name + "'");
  if (!tables) return std::unexpected(tables.error());
  for (const Row& table : *tables) {
    if (!table.at(0)) continue;
    const std::string grant = "GRANT SELECT, INSERT ON `" + name + "`.`" + *table[0] + "` TO '" +
                              env->user + "'@'127.0.0.1'";
    if (auto done = db.admin_.Execute(grant); !done) return std::unexpected(done.error());
  }
  // Exec and Query use this same session, so unqualified names in them now mean the scratch
  // database.
  if (auto done = db.admin_.Execute("USE `" + name + "`"); !done) {
    return std::unexpected(done.error());
  }
  return db;
}

// The source gives up ownership, so its destructor returns at once and the database is dropped
// only by the object that now holds it.
ScratchDatabase::ScratchDatabase(ScratchDatabase&& other) noexcept
    : name_(std::move(other.name_)),
      env_(std::move(other.env_)),
      admin_(std::move(other.admin_)),
      owned_(std::exchange(other.owned_, false)) {}

ScratchDatabase::~ScratchDatabase() {
  if (!owned_) return;
  // A fresh session, so a test that broke or killed its own admin session still cleans up.
  auto admin = AdminConnection();
  if (!admin) return;
  // Table grants outlive a dropped database: each is taken back first, also those on tables
  // a test dropped.
  auto granted =
      QueryAll(*admin, "SELECT table_name FROM mysql.tables_priv WHERE db = '" + name_ + "'");
  // A failed lookup counts as no grants, so the drop below still runs.
  for (const Row& table : granted ? *granted : std::vector<Row>{}) {
    if (!table.at(0)) continue;
    (void)admin->Execute("REVOKE ALL PRIVILEGES ON `" + name_ + "`.`" + *table[0] + "` FROM '" +
                         env_.user + "'@'127.0.0.1'");
  }
  (void)admin->Execute("DROP DATABASE IF EXISTS `" + name_ + "`");
}

Result<void> ScratchDatabase::Exec(std::string_view sql) { return admin_.Execute(sql); }

Result<std::vector<Row>> ScratchDatabase::Query(std::string_view sql) {
  return QueryAll(admin_, sql);
}

}  // namespace support
