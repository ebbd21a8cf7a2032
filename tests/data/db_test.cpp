/*
 * Runs the data layer's database handle against a real server and checks what is stored, what
 * comes back and how failures are worded. The Storage fixture creates a throwaway database, puts
 * its account into the environment and opens a handle on it; tests then act through that handle
 * and use the scratch database's administrator access to plant rows, break the schema or inspect
 * the result. Reads give one briefing per stored row, so the ids helper reduces a result to row
 * ids and order becomes easy to compare. Topics and numbers live in side tables, and their tests
 * call the matching Find function before relying on them. The order reversal is tested without a
 * database.
 */
#include "packages/data/db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/data/digest.hpp"
#include "packages/data/id_rows.hpp"
#include "packages/data/number.hpp"
#include "packages/data/topic.hpp"
#include "platform/mysql/mysql.hpp"
#include "tests/support/db_env.hpp"

namespace {

using support::ScratchDatabase;

// This is message text, not code: the quoted expressions are compared character for character. A
// refused insert is expected to yield this prefix, then the server's own text, then a line feed,
// for example the prefix followed by "row refused\n".
const std::string kInsertFailed =
    "*DB.WriteBriefing: db.Exec(\"INSERT INTO \"+db.Name+\" (instructor_first, instructor_last, "
    "date, time, state, location, participant_first, participant_last, company) VALUES (?, ?, ?, "
    "?, ?, ?, ?, ?, ?)\", b.FirstName, b.LastName, b.Date, b.Time, b.State, b.Location, "
    "b.Participants[i].FirstName, b.Participants[i].LastName, b.Participants[i].Company): ";
// The empty parentheses mark a failure while reading rows. A query the server rejects has the
// statement text inside them instead, so a prefix check tells the two stages of ReadAll apart.
const std::string kReadAllScan = "*DB.ReadAll: db.Query(): ";
const std::string kReadByNameScan =
    "*DB.ReadByName: rows.Scan(&p.ID, &b.FirstName, &b.LastName, &b.Date, &b.Time, &b.State, "
    "&b.Location, &p.FirstName, &p.LastName, &p.Company): ";

// compare cuts the range to the length of s, so a string shorter than the prefix gives false
// instead of reading past its end.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The empty check has to come first, because back() on an empty string is undefined.
bool endsWithLineFeed(const std::string& s) { return !s.empty() && s.back() == '\n'; }

// The id matters to tests that build lists in memory. WriteBriefing does not store it; rows get
// their id from the server.
types::Participant participant(std::int64_t id, std::string first, std::string last,
                               std::string company) {
  types::Participant p;
  p.ID = id;
  p.FirstName = std::move(first);
  p.LastName = std::move(last);
  p.Company = std::move(company);
  return p;
}

// The briefing fields are fixed so that tests vary only the participants. Topic stays at its
// default here and is filled in by taught.
types::Briefing briefing(std::vector<types::Participant> participants) {
  types::Briefing b;
  b.FirstName = "Ida";
  b.LastName = "Ausbilder";
  b.Date = "2026-12-20";
  b.Time = "08:30";
  b.State = "Bayern";
  b.Location = "Halle 3";
  b.Participants = std::move(participants);
  return b;
}

// Relies on reads giving one participant per briefing, whose ID is the row's id. EXPECT_EQ does
// not stop the test, so the second check keeps a briefing without participants from being indexed;
// the result is then one id shorter and the caller's comparison fails too.
std::vector<std::int64_t> ids(const std::vector<types::Briefing>& list) {
  std::vector<std::int64_t> out;
  for (const auto& b : list) {
    EXPECT_EQ(b.Participants.size(), 1u);
    if (!b.Participants.empty()) out.push_back(b.Participants[0].ID);
  }
  return out;
}

// A briefing of participants with these first names, on topic.
types::Briefing taught(std::string topic, const std::vector<std::string>& firstNames) {
  // The participants get id 0 because the number is not stored, and the shared last name "Teil" is
  // what topicsByRead searches for. Change one and the search there finds nothing.
  std::vector<types::Participant> participants;
  for (const auto& first : firstNames)
    participants.push_back(participant(0, first, "Teil", "Acme"));
  types::Briefing b = briefing(std::move(participants));
  b.Topic = std::move(topic);
  return b;
}

// Each test gets a throwaway database and a handle opened on it with the application
// account from the environment, as start-up would open it.
class Storage : public ::testing::Test {
 protected:
  // The order matters: the scratch database supplies the account, the account must be in the
  // environment before OpenDB reads it, and the name is needed to open. A failed ASSERT here is a
  // fatal failure, so the test body does not run with an empty db_.
  void SetUp() override {
    QUENDRAL_REQUIRE_DB();
    auto db = ScratchDatabase::Create();
    ASSERT_TRUE(db) << db.error().message;
    scratch_.emplace(std::move(*db));
    // The final 1 overwrites an existing value. That is needed because tests share one process
    // environment and the wrong-account cases leave their own values behind.
    setenv("DB_USER", scratch_->Env().user.c_str(), 1);
    setenv("DB_PASS", scratch_->Env().password.c_str(), 1);
    auto handle = data::OpenDB(scratch_->Name());
    ASSERT_TRUE(handle) << handle.error().message;
    db_ = *handle;
    // The briefing table has the same name as its database, so this one string serves for both.
    table_ = scratch_->Name();
  }

  // Inserts a row as the administrator: id, then the nine text columns ("NULL" as is).
  void insertRow(const std::string& id, const std::vector<std::string>& texts) {
    // The texts go into the statement unescaped, so a caller doubles a quote itself: "O''Neil" is
    // stored as O'Neil. There is no column list either, so the values must match the table's ten
    // columns in order, id first.
    std::string sql = "INSERT INTO " + table_ + " VALUES (" + id;
    for (const auto& t : texts) sql += t == "NULL" ? ", NULL" : ", '" + t + "'";
    sql += ")";
    auto done = scratch_->Exec(sql);
    ASSERT_TRUE(done) << done.error().message;
  }
  void insertNames(const std::string& id, const std::string& instructorFirst,
                   const std::string& instructorLast, const std::string& first,
                   const std::string& last) {
    // The one-letter fillers go into date, time, state, location and company, which ReadByName
    // does not search, so they cannot cause a match by accident.
    insertRow(id, {instructorFirst, instructorLast, "d", "t", "s", "l", first, last, "c"});
  }

  // The topic of each row, by every read that gives rows, newest first.
  std::vector<std::vector<std::string>> topicsByRead() {
    // Holds one list of topics for each read. A read that fails reports the failure and still adds
    // an empty list, so the caller's comparison fails for it as well.
    std::vector<std::vector<std::string>> out;
    const auto add = [&](const data::Result<std::vector<types::Briefing>>& list) {
      EXPECT_TRUE(list) << list.error().message;
      std::vector<std::string> topics;
      if (list) {
        for (const auto& b : *list) topics.push_back(b.Topic);
      }
      out.push_back(std::move(topics));
    };
    add(db_->ReadAll());
    add(db_->ReadByName("Teil"));
    // The upper bound is an id, here 1 << 30 = 1073741824, far above what these tests insert, and
    // 100 is the row limit.
    add(db_->ReadOlder("", 1 << 30, 100));
    // ReadNewer gives the oldest row first, unlike the other three reads, so its list is turned
    // round before it is compared with the same expected order.
    auto newer = db_->ReadNewer(0, 100);
    if (newer) std::reverse(newer->begin(), newer->end());
    add(newer);
    return out;
  }

  // Members are destroyed in reverse order, so db_ lets go of the handle before the scratch
  // database it was opened on is destroyed. The optional is there because the database can only be
  // created in SetUp, where a failure can be reported.
  std::optional<ScratchDatabase> scratch_;
  std::shared_ptr<data::DB> db_;
  std::string table_;
};

TEST_F(Storage, OpenSetsTheNameAndRefusesWrongAccounts) {
  EXPECT_EQ(db_->Name(), table_);
  // Each case changes one thing about a working account: the password, or the database name. Both
  // are expected to surface at the ping, not earlier.
  struct Case {
    std::string name;
    std::string user;
    std::string password;
    std::string database;
  } cases[] = {
      {"wrong password", scratch_->Env().user, "wrong-password-0815", table_},
      {"unknown database", scratch_->Env().user, scratch_->Env().password, table_ + "_none"},
  };
  for (const Case& c : cases) {
    setenv("DB_USER", c.user.c_str(), 1);
    setenv("DB_PASS", c.password.c_str(), 1);
    auto db = data::OpenDB(c.database);
    ASSERT_FALSE(db) << c.name;
    const std::string& m = db.error().message;
    EXPECT_TRUE(startsWith(m, "Open: db.Ping(): ")) << m;
    EXPECT_TRUE(endsWithLineFeed(m)) << m;
    // The error text may end up in front of a user or in a log, so the password must not appear in
    // it. In the second case that is the real password of the scratch account.
    EXPECT_EQ(m.find(c.password), std::string::npos) << c.name << ": " << m;
  }
}

TEST_F(Storage, ConnectionAnnouncesTheCollation) {
  // The question goes through the handle's own pool, because the collation belongs to a session;
  // asking on the administrator's connection would say nothing about the sessions the handle uses.
  auto lease = db_->ConnectionPool().Acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  auto rows = support::QueryAll(**lease, "SELECT @@collation_connection");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], "utf8mb4_general_ci");
}

TEST_F(Storage, GetLastIDYieldsTheHighestIdAndZeroForAnEmptyTable) {
  // Zero for an empty table is a successful result, not an error. In the last case 41 is inserted
  // between 3 and 7, so returning the first or the last inserted row would fail, and so would
  // comparing ids as text, where "7" sorts above "41".
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::int64_t want;
  } cases[] = {
      {"empty table", {}, 0},
      {"one row with id 41", {"41"}, 41},
      {"highest of several", {"3", "41", "7"}, 41},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(scratch_->Exec("DELETE FROM " + table_));
    for (const auto& id : c.ids) insertNames(id, "a", "b", "c", "d");
    auto got = db_->GetLastID();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(Storage, GetLastIDFailsOnAMissingTableAndLeavesTheValue) {
  ASSERT_TRUE(scratch_->Exec("DROP TABLE " + table_));
  // 99 is a marker: it is overwritten only when the call succeeds, so finding it unchanged at the
  // end confirms that the failed result supplied no id.
  std::int64_t got = 99;
  auto done = db_->GetLastID();
  if (done) got = *done;
  ASSERT_FALSE(done);
  EXPECT_TRUE(startsWith(done.error().message, "*DB.GetLastID: row.Scan(&i): "))
      << done.error().message;
  EXPECT_TRUE(endsWithLineFeed(done.error().message));
  EXPECT_NE(done.error().message.find("doesn't exist"), std::string::npos);
  EXPECT_EQ(got, 99);
}

TEST_F(Storage, WriteBriefingStoresOneRowPerParticipant) {
  // A briefing without participants is accepted and stores no row, since rows exist per
  // participant.
  ASSERT_TRUE(db_->WriteBriefing(briefing({})));
  auto none = scratch_->Query("SELECT COUNT(*) FROM " + table_);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0][0], "0");

  // The values carry an apostrophe, double quotes, a non-ASCII letter and an empty company, so
  // they come back unchanged only if they are passed as data and not as statement text.
  const auto b = briefing({participant(100, "Jo", "O'Brien", "ACME \"Tools\""),
                           participant(200, "Grete", "Müller", "")});
  ASSERT_TRUE(db_->WriteBriefing(b));
  auto rows = scratch_->Query("SELECT * FROM " + table_ + " ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const auto& row = (*rows)[r];
    EXPECT_NE(row[0], "100");  // the participant's own number is not written
    EXPECT_NE(row[0], "200");
    // Column 0 is the id, 1 to 6 are the briefing's fields and 7 to 9 the participant's. The end
    // iterator is exclusive, so begin() + 7 stops before participant_first. The six briefing
    // values must be repeated in each row.
    const std::vector<std::optional<std::string>> briefingColumns(row.begin() + 1, row.begin() + 7);
    EXPECT_EQ(briefingColumns, (std::vector<std::optional<std::string>>{
                                   b.FirstName, b.LastName, b.Date, b.Time, b.State, b.Location}));
    // The rows are sorted by id, so this index fits only if ids were given out in the order of the
    // participants.
    const auto& p = b.Participants[r];
    EXPECT_EQ(row[7], p.FirstName);
    EXPECT_EQ(row[8], p.LastName);
    EXPECT_EQ(row[9], p.Company);
  }
  EXPECT_LT(std::stoll(*(*rows)[0][0]), std::stoll(*(*rows)[1][0]));
}

// A briefing whose second row the server refuses leaves no row at all behind.
TEST_F(Storage, WriteBriefingIsAllOrNothing) {
  // The trigger lets the first participant's row through and refuses the second. A row has
  // therefore already been inserted when the failure comes, and the count of 0 below shows that it
  // was taken back.
  ASSERT_TRUE(scratch_->Exec("CREATE TRIGGER " + table_ + "_refuse BEFORE INSERT ON " + table_ +
                             " FOR EACH ROW BEGIN IF NEW.company = 'refuse me' THEN SIGNAL "
                             "SQLSTATE '45000' SET MESSAGE_TEXT = 'row refused'; END IF; END"));
  const auto b = briefing({participant(1, "First", "Row", "fine"),
                           participant(2, "Second", "Row", "refuse me"),
                           participant(3, "Third", "Row", "fine")});
  auto done = db_->WriteBriefing(b);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, kInsertFailed + "row refused\n");
  auto count = scratch_->Query("SELECT COUNT(*) FROM " + table_);
  ASSERT_TRUE(count);
  EXPECT_EQ((*count)[0][0], "0");

  // The handle keeps working afterwards.
  ASSERT_TRUE(db_->WriteBriefing(briefing({participant(4, "After", "Wards", "fine")})));
  auto all = db_->ReadAll();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Participants[0].FirstName, "After");
}

// A certification conflict (1213) or a node that is not ready (1047, 1180) leaves nothing
// behind, so the whole briefing is tried again; a refusal is reported at once. The trigger
// fails the first row's insert as often as the case says; the sequence counts every
// insert the server saw, and a sequence is not rolled back with the transaction.
TEST_F(Storage, WriteBriefingRetriesConflictsAndNodesNotReady) {
  // With two failures, attempts one and two each stop at their first row (draws 1 and 2), and
  // attempt three inserts both rows (draws 3 and 4): 4 inserts. One failure gives 1 + 2 = 3. With
  // 1000 failures a conflict ends after five attempts of one insert each, while a refusal ends
  // after one. The kind is compared only for cases that fail, so it has no effect on the stored
  // ones.
  struct Case {
    std::string name;
    unsigned code;
    int failures;
    bool stored;
    int inserts;  // the server saw this many (a stored briefing's two rows included)
    platform::ErrorKind kind;
  } cases[] = {
      {"two conflicts, then stored", 1213, 2, true, 4, platform::ErrorKind::kUnknown},
      {"a node not ready, then stored", 1047, 1, true, 3, platform::ErrorKind::kUnknown},
      {"outside the primary component, then stored", 1180, 1, true, 3,
       platform::ErrorKind::kUnknown},
      {"conflicts every time", 1213, 1000, false, 5, platform::ErrorKind::kConflict},
      {"refused", 1644, 1000, false, 1, platform::ErrorKind::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure count and error code are written into the trigger's body, so each case needs a
    // new one. The old trigger goes first, because creating one under an existing name would fail.
    ASSERT_TRUE(scratch_->Exec("DROP TRIGGER IF EXISTS " + table_ + "_flaky"));
    // Replacing the sequence restarts it at 1. NOCACHE keeps next_not_cached_value exact; with a
    // cache it would jump ahead by a whole block and the count of inserts could not be read from
    // it.
    ASSERT_TRUE(scratch_->Exec("CREATE OR REPLACE SEQUENCE " + table_ + "_tries NOCACHE"));
    ASSERT_TRUE(scratch_->Exec("TRUNCATE TABLE " + table_));
    // The SQLSTATE and the message are the same in each case and only MYSQL_ERRNO differs. Since
    // 1644 must not be retried although it carries the same deadlock text, the decision to retry
    // has to follow the error number.
    const auto created = scratch_->Exec(
        "CREATE TRIGGER " + table_ + "_flaky BEFORE INSERT ON " + table_ +
        " FOR EACH ROW BEGIN IF NEXTVAL(" + table_ + "_tries) <= " + std::to_string(c.failures) +
        " THEN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = " + std::to_string(c.code) +
        ", MESSAGE_TEXT = 'Deadlock found when trying to get lock; try restarting "
        "transaction'; END IF; END");
    ASSERT_TRUE(created) << created.error().message;

    auto done = db_->WriteBriefing(
        briefing({participant(1, "Anna", "Erste", "A"), participant(2, "Ben", "Zweite", "B")}));
    EXPECT_EQ(done.has_value(), c.stored) << (done ? "" : done.error().message);
    if (!done) {
      EXPECT_EQ(done.error().kind, c.kind);
      EXPECT_EQ(done.error().code, c.code);
      EXPECT_EQ(done.error().message, kInsertFailed +
                                          "Deadlock found when trying to get lock; try restarting "
                                          "transaction\n");
    }
    auto rows = scratch_->Query("SELECT COUNT(*) FROM " + table_);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ((*rows)[0][0], c.stored ? "2" : "0");
    // The sequence stores the number it would give next, so one is subtracted: after four draws it
    // holds 5, which means 4 inserts.
    auto tries = scratch_->Query("SELECT next_not_cached_value - 1 FROM " + table_ + "_tries");
    ASSERT_TRUE(tries) << tries.error().message;
    EXPECT_EQ((*tries)[0][0], std::to_string(c.inserts));
  }
  // The trigger draws from the sequence, so it is removed first; an insert between the two
  // statements would otherwise hit a missing sequence.
  ASSERT_TRUE(scratch_->Exec("DROP TRIGGER IF EXISTS " + table_ + "_flaky"));
  ASSERT_TRUE(scratch_->Exec("DROP SEQUENCE IF EXISTS " + table_ + "_tries"));
}

// With a list of servers, the handle goes to the first that answers: a dead address in
// front costs nothing but the attempt. A list that cannot be read stops the start.
TEST_F(Storage, OpenFailsOverPastAServerThatDoesNotAnswer) {
  // The destructor clears the variable on each way out, including the early return of a failed
  // ASSERT. Left set, the list would steer later tests in the same process to these addresses.
  struct Unset {
    ~Unset() { unsetenv("QUENDRAL_DB_ADDRS"); }
  } unset;
  setenv("QUENDRAL_DB_ADDRS", "127.0.0.1:1, 127.0.0.1:3306", 1);
  auto db = data::OpenDB(table_);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*db)->WriteBriefing(briefing({participant(1, "Über", "Zweit", "C")})));
  auto all = (*db)->ReadAll();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Participants[0].FirstName, "Über");

  // With nothing left to fall back on, the message gives the length of the list ("no server of 1")
  // and then the address with its reason.
  setenv("QUENDRAL_DB_ADDRS", "127.0.0.1:1", 1);
  auto dead = data::OpenDB(table_);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(startsWith(dead.error().message,
                         "Open: db.Ping(): no server of 1 is ready: "
                         "127.0.0.1:1: "))
      << dead.error().message;
  EXPECT_EQ(dead.error().kind, platform::ErrorKind::kConnectionLost);

  // The first address is usable, yet the empty entries make the whole list invalid. The error
  // carries the sql.Open prefix and not the ping's, so it is reported as a configuration error and
  // not as an unreachable server.
  setenv("QUENDRAL_DB_ADDRS", "127.0.0.1:3306,,", 1);
  auto malformed = data::OpenDB(table_);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message,
            "Open: sql.Open(\"mysql\", cfg.FormatDSN()): QUENDRAL_DB_ADDRS: empty address in "
            "the list\n");
}

TEST_F(Storage, ReadAllReturnsTheLastDeliveredRowFirst) {
  auto empty = db_->ReadAll();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  // Each value names its column and its row, such as "pl5", so two swapped columns or a mix of
  // rows would show in the comparison of row 5 below.
  insertRow("5", {"if5", "il5", "d5", "t5", "s5", "l5", "pf5", "pl5", "c5"});
  insertRow("6", {"if6", "il6", "d6", "t6", "s6", "l6", "pf6", "pl6", "c6"});
  insertRow("7", {"if7", "il7", "d7", "t7", "s7", "l7", "pf7", "pl7", "c7"});
  auto all = db_->ReadAll();
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(ids(*all), (std::vector<std::int64_t>{7, 6, 5}));
  const types::Briefing& b = all->back();
  const types::Participant& p = b.Participants.at(0);
  EXPECT_EQ((std::vector<std::string>{b.FirstName, b.LastName, b.Date, b.Time, b.State, b.Location,
                                      p.FirstName, p.LastName, p.Company}),
            (std::vector<std::string>{"if5", "il5", "d5", "t5", "s5", "l5", "pf5", "pl5", "c5"}));
  EXPECT_TRUE(p.Questions.empty());
}

TEST_F(Storage, ReadByNameMatchesAnyNameColumn) {
  insertNames("1", "Anna", "Berg", "Carl", "Dorn");
  insertNames("2", "Eva", "Fink", "Hannes", "Ivo");
  insertNames("3", "Karl", "Lang", "Maria", "aXn");
  insertNames("4", "Otto", "O''Neil", "Paul", "Quast");
  insertNames("5", "Sven", "Tal", "Ute", "Vogt");
  // "ann" stands in state, location and company here, none of which the search looks at, so id 6
  // must be missing from the result for "ann".
  insertRow("6", {"Wim", "Xu", "d", "t", "ann", "ann", "Yvo", "Zorn", "ann"});
  // "ann" finds Anna in row 1 and Hannes in row 2. "a_n" also finds aXn in row 3, because LIKE
  // wildcards in the search text keep their meaning; for the same reason "%" matches each row.
  struct Case {
    std::string search;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"ann", {2, 1}},           // Anna (any case), Hannes; not the date/company columns
      {"a_n", {3, 2, 1}},        // the underscore matches one byte: Ann, ann, aXn
      {"O'Neil", {4}},           // a quote is text
      {"' OR '1'='1", {}},       // and never alters the statement
      {"", {6, 5, 4, 3, 2, 1}},  // empty matches every row
      {"%", {6, 5, 4, 3, 2, 1}}, {"nobody", {}},
  };
  for (const Case& c : cases) {
    auto got = db_->ReadByName(c.search);
    ASSERT_TRUE(got) << c.search << ": " << got.error().message;
    EXPECT_EQ(ids(*got), c.want) << c.search;
  }
  // Reading everything once more confirms that none of the searches, the one with quotes included,
  // removed a row.
  auto all = db_->ReadAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 6u);
}

// Rows that do not fit the ten fields fail both reads with the row-reading message.
TEST_F(Storage, UnreadableRowsFailBothReads) {
  // In the NULL case a readable row sits beside the broken one. The read must still fail as a
  // whole instead of returning the part it could read.
  struct Case {
    std::string name;
    std::vector<std::string> fixture;
  } cases[] = {
      {"NULL company",
       {"ALTER TABLE %t MODIFY company TEXT NULL",
        "INSERT INTO %t VALUES (1, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'ok')",
        "INSERT INTO %t VALUES (2, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', NULL)"}},
      {"non-numeric id",
       {"ALTER TABLE %t MODIFY id VARCHAR(20) NOT NULL",
        "INSERT INTO %t VALUES ('x1', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i')"}},
  };
  for (const Case& c : cases) {
    // The fixtures alter the table itself, so each case gets a database of its own. OpenDB can
    // still use the account that SetUp put into the environment.
    auto fresh = ScratchDatabase::Create();
    ASSERT_TRUE(fresh) << fresh.error().message;
    for (std::string sql : c.fixture) {
      // Replaces one occurrence, so a statement may contain "%t" once. It must contain it: without
      // a match, replace would be given npos and throw.
      sql.replace(sql.find("%t"), 2, fresh->Name());
      auto done = fresh->Exec(sql);
      ASSERT_TRUE(done) << c.name << ": " << done.error().message;
    }
    auto db = data::OpenDB(fresh->Name());
    ASSERT_TRUE(db) << db.error().message;

    auto all = (*db)->ReadAll();
    ASSERT_FALSE(all) << c.name;
    EXPECT_TRUE(startsWith(all.error().message, kReadAllScan)) << all.error().message;
    EXPECT_TRUE(endsWithLineFeed(all.error().message));

    // An empty search matches each row, so the unreadable one is certain to be reached.
    auto some = (*db)->ReadByName("");
    ASSERT_FALSE(some) << c.name;
    EXPECT_TRUE(startsWith(some.error().message, kReadByNameScan)) << some.error().message;
    EXPECT_TRUE(endsWithLineFeed(some.error().message));
  }
}

// The reads name their columns: a column another reader added, or a changed order, does
// not change what a briefing reads as.
TEST_F(Storage, ReadsNameTheirColumns) {
  auto fresh = ScratchDatabase::Create();
  ASSERT_TRUE(fresh) << fresh.error().message;
  // FIRST puts the extra column ahead of id and moves the others along by one. A read that went by
  // position would take 'x' for the id and fail.
  for (std::string sql :
       {"ALTER TABLE %t ADD COLUMN extra TEXT FIRST",
        "INSERT INTO %t (extra, id, instructor_first, instructor_last, date, time, "
        "state, location, participant_first, participant_last, company) VALUES "
        "('x', 1, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i')"}) {
    sql.replace(sql.find("%t"), 2, fresh->Name());
    ASSERT_TRUE(fresh->Exec(sql));
  }
  auto db = data::OpenDB(fresh->Name());
  ASSERT_TRUE(db) << db.error().message;
  // Both reads have finished before the loop body starts. The search for "g" matches
  // participant_first of the one row.
  for (auto read : {(*db)->ReadAll(), (*db)->ReadByName("g")}) {
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 1u);
    const types::Briefing& b = read->front();
    const types::Participant& p = b.Participants.front();
    EXPECT_EQ(p.ID, 1);
    // The letters run in column order, so the joined text equals "abcdef" only when each field got
    // its own column.
    EXPECT_EQ(b.FirstName + b.LastName + b.Date + b.Time + b.State + b.Location, "abcdef");
    EXPECT_EQ(p.FirstName + p.LastName + p.Company, "ghi");
  }
}

TEST_F(Storage, MissingTableFailsWithTheQueryMessages) {
  // With the table gone the failure happens when the query is sent, before there is a row to read,
  // so the expected prefixes differ from kReadAllScan and kReadByNameScan.
  ASSERT_TRUE(scratch_->Exec("DROP TABLE " + table_));
  auto all = db_->ReadAll();
  ASSERT_FALSE(all);
  EXPECT_TRUE(
      startsWith(all.error().message, "*DB.ReadAll: db.Query(\"SELECT * FROM \"+db.Name): "))
      << all.error().message;
  auto some = db_->ReadByName("x");
  ASSERT_FALSE(some);
  EXPECT_TRUE(startsWith(some.error().message,
                         "*DB.ReadByName: db.Query(\"SELECT * FROM \"+db.Name+ WHERE "
                         "instructor_first LIKE ? OR instructor_last LIKE ? OR participant_first "
                         "LIKE ? OR participant_last LIKE ?\"): "))
      << some.error().message;
  auto write = db_->WriteBriefing(briefing({participant(1, "a", "b", "c")}));
  ASSERT_FALSE(write);
  EXPECT_TRUE(startsWith(write.error().message, kInsertFailed)) << write.error().message;
}

// The server ending an idle pooled session does not make the next operation fail.
TEST_F(Storage, SurvivesTheServerKillingAnIdleConnection) {
  // The id is kept outside the block while the lease ends with it. The connection thus goes back
  // to the pool and is idle when it is killed, which is the situation under test.
  std::uint64_t killed = 0;
  {
    auto lease = db_->ConnectionPool().Acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    killed = (*lease)->ThreadId();
  }
  ASSERT_TRUE(scratch_->Exec("KILL " + std::to_string(killed)));
  // KILL only asks the server to end the session. The loop waits until the process list no longer
  // shows it, since otherwise the write below could still run on a living connection and prove
  // nothing. The deadline of 20 seconds keeps a session that never ends from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto gone = scratch_->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                std::to_string(killed));
    ASSERT_TRUE(gone) << gone.error().message;
    if ((*gone)[0][0] == "0") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the session never ended";
    std::this_thread::yield();
  }
  ASSERT_TRUE(db_->WriteBriefing(briefing({participant(1, "Still", "Here", "x")})));
  auto all = db_->ReadAll();
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 1u);
}

// The paged reads and the counts against a real table with gaps in its ids, and a row
// that a slower transaction commits after rows above it (its id below the highest): the
// pages and the counts take it in once it is there.
TEST_F(Storage, PagesAndCountsFollowTheIdsAndTakeInRowsCommittedLate) {
  // The bounds of the paged reads are exclusive, so the largest and smallest 64-bit values stand
  // for "no bound" on either side.
  constexpr auto kTop = std::numeric_limits<std::int64_t>::max();
  constexpr auto kBottom = std::numeric_limits<std::int64_t>::min();
  {
    auto none = db_->CountAbove(kBottom);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(none->rows + none->firstID + none->lastID, 0);
    auto zero = db_->CountAll();
    ASSERT_TRUE(zero) << zero.error().message;
    EXPECT_EQ(*zero, 0);
  }
  // The ids 1, 2, 3, 5, 8 and 13 leave gaps, so a page computed from id arithmetic instead of by
  // counting rows would come out wrong.
  insertNames("1", "Ina", "Lehr", "Anna", "Meier");
  insertNames("2", "Ina", "Lehr", "Bert", "Bauer");
  insertNames("3", "Karl", "Stein", "Cem", "Meier");
  insertNames("5", "Karl", "Stein", "Dora", "Dorn");
  insertNames("8", "Ina", "Lehr", "Emil", "Meierhof");
  insertNames("13", "Jo", "Berg", "Fritz", "Fink");

  struct Read {
    std::string name;
    std::function<platform::Result<std::vector<types::Briefing>>()> read;
    std::vector<std::int64_t> want;
  };
  // ReadOlder takes ids below its bound, newest first; ReadNewer takes ids above it, oldest first;
  // ReadBetween leaves out both ends, so 1 to 8 gives 5, 3, 2. The limit applies after the search:
  // "meier" below 8 matches 3 and 1, and a limit of one keeps 3. Row 8 matches "meier" through
  // Meierhof.
  const Read reads[] = {
      {"newest three", [&] { return db_->ReadOlder("", kTop, 3); }, {13, 8, 5}},
      {"below 8", [&] { return db_->ReadOlder("", 8, 10); }, {5, 3, 2, 1}},
      {"below the lowest", [&] { return db_->ReadOlder("", 1, 10); }, {}},
      {"meier", [&] { return db_->ReadOlder("meier", kTop, 10); }, {8, 3, 1}},
      {"meier below 8, one", [&] { return db_->ReadOlder("meier", 8, 1); }, {3}},
      {"lehr below 3", [&] { return db_->ReadOlder("Lehr", 3, 10); }, {2, 1}},
      {"a quote is text", [&] { return db_->ReadOlder("' OR '1'='1", kTop, 10); }, {}},
      {"between 1 and 8", [&] { return db_->ReadBetween("", 1, 8, 10); }, {5, 3, 2}},
      {"between 1 and 13, meier", [&] { return db_->ReadBetween("meier", 1, 13, 10); }, {8, 3}},
      {"oldest two", [&] { return db_->ReadNewer(kBottom, 2); }, {1, 2}},
      {"above 3", [&] { return db_->ReadNewer(3, 10); }, {5, 8, 13}},
      {"above the highest", [&] { return db_->ReadNewer(13, 10); }, {}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    auto got = r.read();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(ids(*got), r.want);
  }
  struct Count {
    std::int64_t after, rows, first, last;
  };
  // rows counts the ids above the bound, while first and last describe the whole table. Above 5
  // there are two rows, 8 and 13, but first is still 1; above 13 there are none and last is still
  // 13.
  for (const Count& c :
       {Count{kBottom, 6, 1, 13}, Count{0, 6, 1, 13}, Count{5, 2, 1, 13}, Count{13, 0, 1, 13}}) {
    SCOPED_TRACE("above " + std::to_string(c.after));
    auto got = db_->CountAbove(c.after);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->rows, c.rows);
    EXPECT_EQ(got->firstID, c.first);
    EXPECT_EQ(got->lastID, c.last);
  }
  // "INA" finds rows 1, 2 and 8 through the instructor Ina, so this count ignores case as the
  // search does.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::int64_t>>{
           {"meier", 3}, {"", 6}, {"INA", 3}, {"nobody", 0}}) {
    auto got = db_->CountByName(name);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want) << name;
  }

  const auto countAll = [&] {
    auto got = db_->CountAll();
    EXPECT_TRUE(got) << got.error().message;
    // -1 cannot equal an expected count, so a failed call also fails the comparison that follows.
    return got ? *got : -1;
  };
  EXPECT_EQ(countAll(), 6);
  insertNames("20", "Jo", "Berg", "Gina", "Groß");
  EXPECT_EQ(countAll(), 7);
  // A transaction that takes its id (21) first and commits last, after row 22.
  auto slow = support::AdminConnection();
  // A second connection is needed, because the transaction has to stay open while other statements
  // commit beside it.
  ASSERT_TRUE(slow) << slow.error().message;
  const std::string columns =
      " (instructor_first, instructor_last, date, time, state, location, participant_first,"
      " participant_last, company) VALUES ";
  ASSERT_TRUE(slow->Execute("START TRANSACTION"));
  // Takes id 21, the next after 20, and stays uncommitted. The table is qualified with its
  // database because this connection is not opened on the scratch database by the test.
  ASSERT_TRUE(slow->Execute("INSERT INTO " + table_ + "." + table_ + columns +
                            "('Jo', 'Berg', 'd', 't', 's', 'l', 'Late', 'Row', 'c')"));
  ASSERT_TRUE(scratch_->Exec("INSERT INTO " + table_ + columns +
                             "('Jo', 'Berg', 'd', 't', 's', 'l', 'Early', 'Row', 'c')"));
  // Seven rows plus row 22 make 8; row 21 exists but is not visible until its transaction commits.
  // The page below skips it for the same reason and goes from 22 to 20.
  EXPECT_EQ(countAll(), 8);
  {
    auto newest = db_->ReadOlder("", kTop, 2);
    ASSERT_TRUE(newest);
    EXPECT_EQ(ids(*newest), (std::vector<std::int64_t>{22, 20}));
  }
  ASSERT_TRUE(slow->Execute("COMMIT"));
  EXPECT_EQ(countAll(), 9) << "the row committed late below the highest id";
  // Row 21 must now appear in its place by id, between 22 and 20, in both directions and in a
  // search. A reader that remembered 22 as the highest id seen and asked only for rows above it
  // would miss this one.
  for (const auto& [got, want] : std::vector<
           std::pair<platform::Result<std::vector<types::Briefing>>, std::vector<std::int64_t>>>{
           {db_->ReadOlder("", kTop, 3), {22, 21, 20}},
           {db_->ReadOlder("row", kTop, 10), {22, 21}},
           {db_->ReadNewer(20, 10), {21, 22}}}) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(ids(*got), want);
  }
  {
    auto late = db_->CountByName("late");
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, 1);
  }
  // Rows removed at either end: the count starts again.
  ASSERT_TRUE(scratch_->Exec("DELETE FROM " + table_ + " WHERE id IN (1, 22)"));
  // Nine rows less the two deleted leaves 7: ids 2, 3, 5, 8, 13, 20 and 21.
  EXPECT_EQ(countAll(), 7);
}

// The digest of rows as read is the one the database gives of the same rows, whatever
// they hold; a row changed or added among them changes it, one below them does not.
TEST_F(Storage, RowsAsReadGiveTheDatabasesDigestOfThem) {
  constexpr auto kTop = std::numeric_limits<std::int64_t>::max();
  // The rows hold what could make two digest computations differ: a quote, empty fields, markup
  // characters, a tab, a line feed, and text of two, three and four bytes per character in UTF-8.
  insertRow("3", {"Jürgen", "Ayşe", "2026-12-20", "09:00", "Bayern", "Halle 1", "O''Brien", "",
                  "A & <B>"});
  insertRow("5", {"Ina", "Lehr", "d", "t", "s", "l", "Tab\there", "Zeile\nzwei", "c"});
  insertRow("8", {"", "", "", "", "", "", "", "", ""});
  insertRow("13", {"Ünal", "Çelik", "20.12.2026", "9", "NRW", "Köln – Süd", "李", "😀", "GmbH"});
  // Computes the digest twice for the rows with an id of at least from: once from rows read
  // through the handle and filtered here, once by asking the database. The word "failed" stands in
  // when the database gives none, after the failure has been reported.
  const auto digests = [&](std::int64_t from) {
    auto read = db_->ReadOlder("", kTop, 100);
    EXPECT_TRUE(read) << read.error().message;
    std::vector<types::Briefing> rows;
    if (read) {
      for (auto& b : *read) {
        if (b.Participants.front().ID >= from) rows.push_back(std::move(b));
      }
    }
    auto taken = data::DigestFrom(*db_, from);
    EXPECT_TRUE(taken) << taken.error().message;
    return std::pair{data::RowsDigest(rows), taken ? taken->rows : std::string("failed")};
  };
  std::map<std::int64_t, std::string> before;
  // 1 lies below the lowest id and takes in all four rows; 14 lies above the highest and takes in
  // none, for which the digest is "0,0".
  for (const std::int64_t from : {1, 3, 5, 8, 13, 14}) {
    const auto [read, taken] = digests(from);
    EXPECT_EQ(read, taken) << "from " << from;
    before[from] = taken;
  }
  EXPECT_EQ(before[14], "0,0");
  ASSERT_TRUE(scratch_->Exec("UPDATE " + table_ + " SET company = 'd' WHERE id = 8"));
  insertNames("2", "Ina", "Lehr", "Alt", "Row");
  // The update touches row 8 and the insert adds row 2. From 1 both count, from 3 and 8 only the
  // update does, and from 13 neither, so that digest must stay the same.
  for (const auto& [from, changed] :
       std::vector<std::pair<std::int64_t, bool>>{{1, true}, {3, true}, {8, true}, {13, false}}) {
    const auto [read, taken] = digests(from);
    EXPECT_EQ(read, taken) << "from " << from;
    EXPECT_EQ(taken != before[from], changed) << "from " << from;
  }
}

TEST(ReverseOrder, SwapsTowardsTheMiddle) {
  // Covers the lengths where swapping towards the middle can go wrong: none, one, an even number,
  // and an odd number, where the middle element stays (6 in 5, 6, 7).
  struct Case {
    std::vector<std::int64_t> in;
    std::vector<std::int64_t> want;
  } cases[] = {
      {{}, {}}, {{1}, {1}}, {{1, 2}, {2, 1}}, {{5, 6, 7}, {7, 6, 5}}, {{1, 2, 3, 4}, {4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<types::Briefing> list;
    for (auto id : c.in) list.push_back(briefing({participant(id, "", "", "")}));
    data::reverseOrder(list);
    EXPECT_EQ(ids(list), c.want);
  }
}

// ---- topics ----

TEST_F(Storage, EveryRowOfAStoreCarriesItsTopicThroughEveryRead) {
  // An empty text means the topic table was found and can be used; otherwise the text holds the
  // reason. Topics() is asked after this call, as its answer depends on what was found.
  auto found = data::FindTopicTable(*db_);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, "");
  ASSERT_TRUE(db_->Topics());
  ASSERT_TRUE(db_->WriteBriefing(taught("Sicherer Umgang mit Leitern", {"A", "B"})));
  ASSERT_TRUE(db_->WriteBriefing(taught("Beispiel: Rechenfragen", {"C"})));
  // A row from before topics were kept.
  ASSERT_TRUE(scratch_->Exec("INSERT INTO " + scratch_->Name() +
                             " (instructor_first, instructor_last, date, time, state, location, "
                             "participant_first, participant_last, company) VALUES "
                             "('Ida', 'Ausbilder', 'd', 't', 's', 'l', 'D', 'Teil', 'Acme')"));
  // Newest first: the row added by hand has no topic and reads as empty, then comes C's row, then
  // A and B, which share the topic of their one briefing.
  const std::vector<std::string> want = {
      "", "Beispiel: Rechenfragen", "Sicherer Umgang mit Leitern", "Sicherer Umgang mit Leitern"};
  for (const auto& topics : topicsByRead()) EXPECT_EQ(topics, want);

  auto rows = scratch_->Query("SELECT briefing_id, topic FROM briefing_topic ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u) << "one topic row per stored row";

  // Topics in the given list are passed over, so the answer falls back to the older briefing's
  // topic. With an empty list the newest stored topic is returned; the newest row, which has none,
  // does not turn the answer into an empty text.
  const std::vector<std::string> builtIn = {"Beispiel: Rechenfragen"};
  auto last = data::LastTopic(*db_, builtIn);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(*last, "Sicherer Umgang mit Leitern");
  auto newest = data::LastTopic(*db_, {});
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, "Beispiel: Rechenfragen");
}

// A page's rows (ids close together) and a search's (far apart) get their own topics, the
// one written last where an id has two, and never the topic of an id between them.
TEST_F(Storage, RowsCloseTogetherOrFarApartGetTheirOwnTopics) {
  ASSERT_TRUE(data::FindTopicTable(*db_));
  // Id 3 is listed twice, and "t3 later" is the later row, so it is the one expected. Id 9 has a
  // topic so that 8 and 7 have a neighbour they must not borrow from.
  ASSERT_TRUE(scratch_->Exec(
      "INSERT INTO briefing_topic (briefing_id, topic) VALUES (1, 't1'), (2, 't2'), (3, 't3'), "
      "(4, 't4'), (5, 't5'), (6, 't6'), (1000, 't1000'), (3, 't3 later'), (9, 't9')"));
  const struct {
    std::vector<std::int64_t> ids;
    std::vector<std::string> want;
  } cases[] = {
      {{5, 3, 1}, {"t5", "t3 later", "t1"}},  // close together, 2 and 4 between them
      {{6, 2}, {"t6", "t2"}},                 // apart for their number, 3 to 5 between
      {{1000, 1}, {"t1000", "t1"}},
      {{8, 7}, {"", ""}},  // neighbours of a topic, without one themselves
      {{4}, {"t4"}},
  };
  for (const auto& c : cases) {
    std::vector<types::Briefing> list;
    // Builds a briefing that has nothing but a participant with an id, which is what ReadTopics
    // needs to look up the topic it writes into the same list.
    for (const std::int64_t id : c.ids) list.emplace_back().Participants.emplace_back().ID = id;
    auto read = data::ReadTopics(*db_, list);
    ASSERT_TRUE(read) << read.error().message;
    std::vector<std::string> got;
    for (const auto& b : list) got.push_back(b.Topic);
    EXPECT_EQ(got, c.want) << "ids from " << c.ids.front();
  }
}

// More rows than one statement lists: every id still gets its own number and topic, the
// one written last where it has two, and an id without one gets none. The ids lie far
// apart, as a search's do, so both reads list them.
TEST_F(Storage, NumbersAndTopicsOfMoreRowsThanOneStatementListsAreAllRead) {
  ASSERT_TRUE(data::FindNumberTable(*db_));
  ASSERT_TRUE(data::FindTopicTable(*db_));
  ASSERT_TRUE(db_->Numbers());
  ASSERT_TRUE(db_->Topics());
  // Two full statements and a half-filled one, so both the change from one statement to the next
  // and a last, shorter one are covered.
  const std::size_t count = 2 * data::kIdsPerStatement + data::kIdsPerStatement / 2;
  std::vector<std::int64_t> asked;
  std::map<std::int64_t, std::int64_t> numbers;
  std::map<std::int64_t, std::string> topics;
  std::string earlierNumbers, laterNumbers, earlierTopics, laterTopics;
  // Appends one group to a VALUES list, giving for example "(15, 1), (8, 2)". The value goes in as
  // it stands, so a text has to arrive already in quotes.
  const auto add = [](std::string& values, std::int64_t id, const std::string& value) {
    (((values += values.empty() ? "(" : ", (") += std::to_string(id)) += ", ") += value + ")";
  };
  for (std::size_t i = 0; i < count; ++i) {
    // Newest first, as a search gives them.
    const auto id = static_cast<std::int64_t>(7 * (count - i) + 1);
    asked.push_back(id);
    // Leaves out i = 5, 18, 31 and so on. These ids stay in the asked list but enter neither map,
    // so the reads must give nothing for them.
    if (i % 13 == 5) continue;  // a row stored before the side tables
    const auto number = static_cast<std::int64_t>(i + 1);
    const std::string topic = "Thema " + std::to_string(i);
    if (i % 10 == 0) {  // an id written twice: the later value counts
      add(earlierNumbers, id, "99999");
      add(earlierTopics, id, "'veraltet'");
    }
    add(laterNumbers, id, std::to_string(number));
    add(laterTopics, id, "'" + topic + "'");
    numbers[id] = number;
    topics[id] = topic;
  }
  // A neighbour of the asked ids that was not asked for is not read.
  add(laterNumbers, 3, "3");
  add(laterTopics, 3, "'nicht gefragt'");
  // The earlier values are inserted first, so that the later ones are the ones written last and
  // win for an id that has both.
  for (const std::string& values : {earlierNumbers, laterNumbers}) {
    ASSERT_TRUE(
        scratch_->Exec("INSERT INTO briefing_number (briefing_id, number) VALUES " + values));
  }
  for (const std::string& values : {earlierTopics, laterTopics}) {
    ASSERT_TRUE(scratch_->Exec("INSERT INTO briefing_topic (briefing_id, topic) VALUES " + values));
  }

  auto read = data::ReadNumbers(*db_, asked);
  ASSERT_TRUE(read) << read.error().message;
  // Copied into an ordered map so that one comparison covers it: a wrong number, an id without a
  // number that got one, and the unasked id 3 would each make the maps differ.
  const std::map<std::int64_t, std::int64_t> got(read->begin(), read->end());
  EXPECT_EQ(got, numbers);

  std::vector<types::Briefing> list;
  for (const std::int64_t id : asked) list.emplace_back().Participants.emplace_back().ID = id;
  auto taught = data::ReadTopics(*db_, list);
  ASSERT_TRUE(taught) << taught.error().message;
  std::size_t wrong = 0;
  for (const auto& b : list) {
    const auto want = topics.find(b.Participants.front().ID);
    // An id that is missing from the map must read as an empty topic. Differences are counted and
    // checked once after the loop, so a broken read gives one message and not one for each row.
    if (b.Topic != (want == topics.end() ? "" : want->second)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "of " << list.size() << " rows";
}

// Topic rows left behind by a briefing table emptied on its own never stop a store, and
// the topic written last for an id is the one shown.
TEST_F(Storage, ALeftoverTopicRowIsOverriddenNotARefusal) {
  ASSERT_TRUE(data::FindTopicTable(*db_));
  ASSERT_TRUE(db_->WriteBriefing(taught("Alt", {"A"})));
  // TRUNCATE also restarts the id counter, and the topic table is not touched. The next briefing
  // therefore gets id 1 again and meets the topic "Alt" that is still stored for id 1.
  ASSERT_TRUE(scratch_->Exec("TRUNCATE TABLE " + scratch_->Name()));
  auto stored = db_->WriteBriefing(taught("Neu", {"B"}));
  ASSERT_TRUE(stored) << stored.error().message;
  auto all = db_->ReadAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Participants.front().ID, 1);
  EXPECT_EQ(all->front().Topic, "Neu");
}

// Without the table, or without the right to use it, the handle keeps no topics and
// stores and reads as before; FindTopicTable says why.
TEST_F(Storage, WithoutTheTableOrItsGrantBriefingsAreStoredWithoutTopics) {
  struct Case {
    std::string name;
    std::string take;  // what the administrator does first
    std::string reason;
  };
  // The REVOKE statement is written with the name of the fixture's database, because the fresh one
  // does not exist yet; the loop puts in the fresh name before running it.
  const Case cases[] = {
      {"missing", "DROP TABLE briefing_topic", "doesn't exist"},
      {"not granted",
       "REVOKE ALL PRIVILEGES ON `" + scratch_->Name() + "`.`briefing_topic` FROM '" +
           scratch_->Env().user + "'@'127.0.0.1'",
       "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = ScratchDatabase::Create();
    ASSERT_TRUE(fresh) << fresh.error().message;
    std::string take = c.take;
    // The DROP statement does not contain the database name and is left as it is; it runs inside
    // the fresh database.
    if (const auto at = take.find(scratch_->Name()); at != std::string::npos) {
      take.replace(at, scratch_->Name().size(), fresh->Name());
    }
    // The table or the right is taken away before the handle is opened, so the handle never sees a
    // usable topic table.
    ASSERT_TRUE(fresh->Exec(take));
    auto handle = data::OpenDB(fresh->Name());
    ASSERT_TRUE(handle) << handle.error().message;
    auto& db = **handle;
    auto found = data::FindTopicTable(db);
    // A missing table or right is not an error of the call: it succeeds and returns the reason as
    // text.
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_NE(found->find(c.reason), std::string::npos) << *found;
    EXPECT_FALSE(db.Topics());
    // The briefing carries a topic that cannot be kept. Storing must succeed all the same, and the
    // row then reads back with an empty topic.
    ASSERT_TRUE(db.WriteBriefing(taught("Sicherer Umgang mit Leitern", {"A"})));
    auto all = db.ReadAll();
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().Topic, "");
    auto last = data::LastTopic(db, {});
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, "");
  }
}

}  // namespace
