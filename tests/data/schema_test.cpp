// The private instance as scripts/db leaves it: the briefing table by db/schema.sql,
// an application account limited to reading and adding rows, and its secrets file.
#include "tests/support/db_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>

#include <algorithm>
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
