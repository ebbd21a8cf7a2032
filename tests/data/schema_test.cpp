// The private instance as scripts/db leaves it: the briefing table by db/schema.sql,
// an application account limited to reading and adding rows, and its secrets file.
#include "tests/support/db_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

using support::QueryAll;

TEST(PrivateDatabase, BriefingTableHasTheTenColumnsInOrder) {
  QUENDRAL_REQUIRE_DB();
  auto admin = support::AdminConnection();
  ASSERT_TRUE(admin) << admin.error().message;
  auto columns = QueryAll(*admin,
                          "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, "
                          "COALESCE(COLLATION_NAME, '') FROM information_schema.COLUMNS WHERE "
                          "TABLE_SCHEMA = 'quendral' AND TABLE_NAME = 'quendral' "
                          "ORDER BY ORDINAL_POSITION");
  ASSERT_TRUE(columns) << columns.error().message;
  const std::vector<std::string> names = {
      "id",       "instructor_first",  "instructor_last",  "date",   "time", "state",
      "location", "participant_first", "participant_last", "company"};
  ASSERT_EQ(columns->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& c = (*columns)[i];
    EXPECT_EQ(c[0], names[i]);
    EXPECT_EQ(c[1], i == 0 ? "bigint" : "text") << names[i];
    EXPECT_EQ(c[2], "NO") << names[i];
    EXPECT_EQ(c[3], i == 0 ? "" : "utf8mb4_general_ci") << names[i];
  }
  auto extra = QueryAll(*admin,
                        "SELECT EXTRA, COLUMN_KEY FROM information_schema.COLUMNS WHERE "
                        "TABLE_SCHEMA = 'quendral' AND TABLE_NAME = 'quendral' AND "
                        "COLUMN_NAME = 'id'");
  ASSERT_TRUE(extra) << extra.error().message;
  ASSERT_EQ(extra->size(), 1u);
  EXPECT_EQ((*extra)[0][0], "auto_increment");
  EXPECT_EQ((*extra)[0][1], "PRI");
}

// The topic table beside it: its own id, the briefing row's id (looked up by an index)
// and the topic's title.
TEST(PrivateDatabase, TopicTableHoldsABriefingRowsIdAndItsTopic) {
  QUENDRAL_REQUIRE_DB();
  auto admin = support::AdminConnection();
  ASSERT_TRUE(admin) << admin.error().message;
  auto columns = QueryAll(*admin,
                          "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_KEY FROM "
                          "information_schema.COLUMNS WHERE TABLE_SCHEMA = 'quendral' AND "
                          "TABLE_NAME = 'briefing_topic' ORDER BY ORDINAL_POSITION");
  ASSERT_TRUE(columns) << columns.error().message;
  ASSERT_EQ(columns->size(), 3u);
  const std::vector<std::vector<std::string>> want = {{"id", "bigint", "NO", "PRI"},
                                                      {"briefing_id", "bigint", "NO", "MUL"},
                                                      {"topic", "text", "NO", ""}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    for (std::size_t j = 0; j < 4; ++j)
      EXPECT_EQ(*(*columns)[i].at(j), want[i][j]) << i << "," << j;
  }
}

// What a database's tables are, as lines to compare: each table with its engine and
// collation, each column with its type, nullability, default, character set, collation,
// key and extra, in order, and each index's columns in order. The briefing table, named
// as its database is, stands as "(briefing table)".
std::vector<std::string> describe(support::ScratchDatabase& db) {
  const std::string table = "IF(TABLE_NAME = TABLE_SCHEMA, '(briefing table)', TABLE_NAME)";
  const std::string where = " WHERE TABLE_SCHEMA = '" + db.Name() + "'";
  const std::string queries[] = {
      "SELECT 'table', " + table + ", ENGINE, TABLE_COLLATION FROM information_schema.TABLES" +
          where + " ORDER BY 2",
      "SELECT 'column', " + table +
          ", ORDINAL_POSITION, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, "
          "CHARACTER_SET_NAME, COLLATION_NAME, COLUMN_KEY, EXTRA FROM information_schema.COLUMNS" +
          where + " ORDER BY 2, ORDINAL_POSITION",
      "SELECT 'index', " + table +
          ", INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE, SUB_PART, INDEX_TYPE FROM "
          "information_schema.STATISTICS" +
          where + " ORDER BY 2, INDEX_NAME, SEQ_IN_INDEX",
  };
  std::vector<std::string> lines;
  for (const std::string& sql : queries) {
    auto rows = db.Query(sql);
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) continue;
    for (const auto& row : *rows) {
      std::string line;
      for (const auto& value : row) (line += line.empty() ? "" : " | ") += value.value_or("NULL");
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// db/schema.sql makes a fresh database; one made before it gets the migrations applied in
// order, and one made from it gets them on top (as scripts/db start does). All three must
// end with the same tables, or a database would differ by how old it is.
TEST(PrivateDatabase, SchemaAndMigrationsMakeTheSameTables) {
  QUENDRAL_REQUIRE_DB();
  auto fresh = support::ScratchDatabase::Create(support::SchemaFor);
  ASSERT_TRUE(fresh) << fresh.error().message;
  const auto want = describe(*fresh);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want.front(), "table | (briefing table) | InnoDB | utf8mb4_general_ci");

  const struct {
    const char* name;
    support::ScratchDatabase::Statements made;
  } cases[] = {
      {"the migrations in order", support::MigrationsFor},
      {"the schema with the migrations on top",
       [](const std::string& name) -> platform::Result<std::vector<std::string>> {
         auto statements = support::SchemaFor(name);
         auto migrations = support::MigrationsFor(name);
         if (!statements) return statements;
         if (!migrations) return migrations;
         statements->insert(statements->end(), migrations->begin(), migrations->end());
         return statements;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = support::ScratchDatabase::Create(c.made);
    ASSERT_TRUE(made) << made.error().message;
    // Each line names its table and place, so the lines on one side only are the whole
    // difference.
    std::vector<std::string> got = describe(*made), expected = want, onlySchema, onlyMade;
    std::ranges::sort(got);
    std::ranges::sort(expected);
    std::ranges::set_difference(expected, got, std::back_inserter(onlySchema));
    std::ranges::set_difference(got, expected, std::back_inserter(onlyMade));
    const auto lines = [](const std::vector<std::string>& list) {
      std::string out;
      for (const auto& line : list) (out += "\n  ") += line;
      return out;
    };
    EXPECT_TRUE(onlySchema.empty()) << "made by db/schema.sql alone:" << lines(onlySchema);
    EXPECT_TRUE(onlyMade.empty()) << "made by " << c.name << " alone:" << lines(onlyMade);
  }
}

TEST(PrivateDatabase, ApplicationAccountMayOnlyReadAndAddRows) {
  QUENDRAL_REQUIRE_DB();
  auto env = support::ReadDbEnv();
  ASSERT_TRUE(env) << env.error().message;
  auto admin = support::AdminConnection();
  ASSERT_TRUE(admin) << admin.error().message;
  auto grants = QueryAll(*admin, "SHOW GRANTS FOR '" + env->user + "'@'127.0.0.1'");
  ASSERT_TRUE(grants) << grants.error().message;
  std::vector<std::string> relevant;  // throwaway test databases come and go meanwhile
  for (const auto& row : *grants) {
    if (row[0]->find("`qt_") == std::string::npos) relevant.push_back(*row[0]);
  }
  // The briefing table, its seals, its topics, its name index and its numbers: read and
  // add, nothing else.
  ASSERT_EQ(relevant.size(), 8u);
  EXPECT_EQ(relevant[0].rfind("GRANT USAGE ON *.* TO", 0), 0u) << relevant[0];
  std::sort(relevant.begin() + 1, relevant.end());
  const std::string to = " TO `" + env->user + "`@`127.0.0.1`";
  EXPECT_EQ(relevant[1], "GRANT SELECT, INSERT ON `quendral`.`briefing_name_cover`" + to);
  EXPECT_EQ(relevant[2], "GRANT SELECT, INSERT ON `quendral`.`briefing_name_gram`" + to);
  EXPECT_EQ(relevant[3], "GRANT SELECT, INSERT ON `quendral`.`briefing_name`" + to);
  EXPECT_EQ(relevant[4], "GRANT SELECT, INSERT ON `quendral`.`briefing_number`" + to);
  EXPECT_EQ(relevant[5], "GRANT SELECT, INSERT ON `quendral`.`briefing_seal`" + to);
  EXPECT_EQ(relevant[6], "GRANT SELECT, INSERT ON `quendral`.`briefing_topic`" + to);
  EXPECT_EQ(relevant[7], "GRANT SELECT, INSERT ON `quendral`.`quendral`" + to);

  auto app = support::AppSettings("quendral");
  ASSERT_TRUE(app);
  auto conn = platform::mysql::Connection::Open(*app);
  ASSERT_TRUE(conn) << conn.error().message;
  for (const char* sql :
       {"DELETE FROM quendral WHERE id = -1", "UPDATE quendral SET company = company WHERE id = -1",
        "CREATE TABLE quendral_other (x INT)", "DROP TABLE quendral_absent",
        "DELETE FROM briefing_seal WHERE seq = -1",
        "UPDATE briefing_seal SET hash = hash WHERE seq = -1",
        "DELETE FROM briefing_name_gram WHERE seq = -1",
        "DELETE FROM briefing_name WHERE name_key = -1",
        "UPDATE briefing_name_cover SET row_count = 0 WHERE seq = -1"}) {
    auto done = conn->Execute(sql);
    ASSERT_FALSE(done) << sql;
    EXPECT_NE(done.error().message.find("denied"), std::string::npos) << done.error().message;
  }
}

TEST(PrivateDatabase, SecretsFileIsReadableByItsOwnerOnly) {
  QUENDRAL_REQUIRE_DB();
  struct stat st {};
  ASSERT_EQ(stat(support::DbEnvPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto env = support::ReadDbEnv();
  ASSERT_TRUE(env);
  EXPECT_GE(env->password.size(), 32u);
  EXPECT_GE(env->adminPassword.size(), 32u);
  EXPECT_NE(env->password, env->adminPassword);
}

}  // namespace
