// The seal chain against the real database: stores are sealed in their own transaction,
// the encoding is the documented one, and every kind of change made behind Quendral's back
// (as the database's administrator) is found and named by the check.
#include "packages/data/seal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "packages/data/db.hpp"
#include "packages/data/verify.hpp"
#include "platform/mysql/mysql.hpp"
#include "tests/support/db_env.hpp"

namespace {

using data::SealBreak;
using Kind = data::SealBreak::Kind;
using support::ScratchDatabase;

// Each hasher takes the previous seal's hash, the seal's number, its time, the count of rows older
// than the chain and the number of rows to come, and is then fed the rows by id. The ids 41 and 44
// show that a seal's rows need not be adjacent. Any change to the encoding changes these digests,
// and with them the check of every seal already stored.
TEST(SealHash, FollowsTheDocumentedEncoding) {
  // The values docs/seal.md's Python gives for the same rows.
  const std::array<std::string_view, 9> jorg = {
      "Ina", "Lehr", "2026-12-21", "09:00", "Bayern", "Halle 1", "Jörg", "Müller", "Bau GmbH"};
  const std::array<std::string_view, 9> ann = {"Ina",     "Lehr", "2026-12-21", "09:00", "Bayern",
                                               "Halle 1", "Ann",  "a",          ""};
  // Run together, the last three fields of both records read "Anna": "Ann" + "a" + "" and "Anna" +
  // "" + "". Only an encoding that marks where each field ends can tell them apart.
  const std::array<std::string_view, 9> anna = {"Ina",     "Lehr", "2026-12-21", "09:00", "Bayern",
                                                "Halle 1", "Anna", "",           ""};
  data::SealHasher h(data::kGenesisHash, 1, "2026-12-21T06:40:00Z", 3, 2);
  h.AddRow(41, jorg);
  h.AddRow(44, ann);
  EXPECT_EQ(h.Finish(), "20bbb97274df80f0c09521e434d8f8d45df252d43de9abfa3039a887146a37c7");
  data::SealHasher moved(data::kGenesisHash, 1, "2026-12-21T06:40:00Z", 3, 2);
  moved.AddRow(41, jorg);
  moved.AddRow(44, anna);
  EXPECT_EQ(moved.Finish(), "337fa721ca73eaf52ce6fbea3d688870d74f0feffcd8e071889f6773b23b309b")
      << "a letter moved from one column to the next is another record";
  // With no rows added, the digest still covers the header values, so an empty seal has a fixed
  // value of its own.
  data::SealHasher none(data::kGenesisHash, 1, "2026-12-21T06:40:00Z", 0, 0);
  EXPECT_EQ(none.Finish(), "ebeb7e0f7a72494cd1e062b673a55eb3514de6e3f6daa288b36b3411c3b1391c");
}

TEST(SealText, RowIDsAndKeptSealsParse) {
  struct IDCase {
    std::string_view text;
    std::optional<std::vector<std::int64_t>> want;
  };
  // A list must be non-empty, strictly ascending and written without spaces or stray commas. "2,1"
  // fails on order and "1,1" on the repeat, so a set of rows has just one accepted spelling, the
  // one RowIDsText writes.
  const IDCase ids[] = {
      {"12,15,18", std::vector<std::int64_t>{12, 15, 18}},
      {"7", std::vector<std::int64_t>{7}},
      {"", std::nullopt},
      {"1,,2", std::nullopt},
      {"2,1", std::nullopt},
      {"1,1", std::nullopt},
      {"1, 2", std::nullopt},
      {"1,2,", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : ids) EXPECT_EQ(data::ParseRowIDs(c.text), c.want) << c.text;
  EXPECT_EQ(data::RowIDsText(std::vector<std::int64_t>{3, 4, 9}), "3,4,9");
  // The label shows the first 16 digits of the hash: the 20 given here lose their last "0123".
  EXPECT_EQ(data::SealLabel(12, "0123456789abcdef0123"), "Nr. 12 · 0123456789abcdef");

  struct KeptCase {
    std::string_view text;
    std::int64_t seq;  // 0: none
    std::string_view prefix;
  };
  // What a person may type back from a printed label: words before the number and the dot between
  // are optional, and capitals are lowered, so "0123ABCD" gives "0123abcd". Eight digits are
  // enough and four are not. The number must be present and above 0, which leaves 0 free to mark
  // the refused cases here.
  const KeptCase kept[] = {
      {"Nr. 12 · 0123456789abcdef", 12, "0123456789abcdef"},
      {"12 0123ABCD", 12, "0123abcd"},
      {"Siegel Nr. 7 · deadbeef00", 7, "deadbeef00"},
      {"Nr. 12", 0, ""},
      {"Nr. 12 · 0123", 0, ""},
      {"Nr. 0 · 0123456789", 0, ""},
      {"abcdefabcdef", 0, ""},
  };
  for (const auto& c : kept) {
    const auto parsed = data::ParseKeptSeal(c.text);
    // A refused text yields an empty optional, so the loop moves on before the fields below are
    // read.
    if (c.seq == 0) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->seq, c.seq) << c.text;
    EXPECT_EQ(parsed->prefix, c.prefix) << c.text;
  }
}

// Builds a briefing with one participant per name, and so one table row per name. Only the
// instructor's and participants' first names vary; the other fields stay fixed, so a test can tell
// its rows apart by these alone.
types::Briefing briefing(std::string instructor, std::vector<std::string> names) {
  types::Briefing b;
  b.FirstName = std::move(instructor);
  b.LastName = "Lehr";
  b.Date = "2026-12-21";
  b.Time = "09:00";
  b.State = "Bayern";
  b.Location = "Halle 1";
  for (auto& n : names) {
    types::Participant p;
    p.FirstName = std::move(n);
    p.LastName = "Teil";
    p.Company = "Bau GmbH";
    b.Participants.push_back(std::move(p));
  }
  return b;
}

// Gives each test a scratch database of its own, so row ids and seal numbers start at 1 and can be
// written as literals. Tests store and check through db_, the handle the application would use,
// and reach around it through scratch_ to read or alter the tables directly. db_ is declared last
// and therefore destroyed first, before the database it is open on.
class SealChain : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENDRAL_REQUIRE_DB();
    auto created = ScratchDatabase::Create();
    ASSERT_TRUE(created) << created.error().message;
    scratch_.emplace(std::move(*created));
    // OpenDB is handed just a database name, so the account goes in through the environment and
    // must be set before open() runs. The final 1 overwrites what an earlier test left there.
    setenv("DB_USER", scratch_->Env().user.c_str(), 1);
    setenv("DB_PASS", scratch_->Env().password.c_str(), 1);
    db_ = open();
  }

  // Opens one more handle on the same scratch database. gtest's ASSERT macros need a void
  // function, so a failure is recorded with EXPECT and null is returned; a test that opens its own
  // handle asserts on it before use.
  std::shared_ptr<data::DB> open() {
    auto handle = data::OpenDB(scratch_->Name());
    EXPECT_TRUE(handle) << handle.error().message;
    return handle ? *handle : nullptr;
  }

  // Three briefings of two rows each: rows 1 to 6 under seals 1 to 3.
  void storeThree() {
    for (const char* who : {"Ina", "Ole", "Uta"}) {
      auto stored =
          db_->WriteBriefing(briefing(who, {std::string(who) + "-1", std::string(who) + "-2"}));
      ASSERT_TRUE(stored) << stored.error().message;
    }
  }

  void exec(const std::string& sql) {
    auto done = scratch_->Exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  // The default page is far larger than what a test here stores, so the walk fits in one page;
  // smaller values make it cross page boundaries. Without a kept seal, the chain is checked only
  // against itself.
  data::ChainCheck check(std::size_t page = 10000, std::optional<data::KeptSeal> kept = {}) {
    auto checked = data::VerifyChain(*db_, kept, page);
    EXPECT_TRUE(checked) << checked.error().message;
    return checked ? *checked : data::ChainCheck{};
  }

  // The briefing table bears the name of its database, so the scratch database's name serves for
  // both.
  std::string table() const { return scratch_->Name(); }

  std::optional<ScratchDatabase> scratch_;
  std::shared_ptr<data::DB> db_;
};

TEST_F(SealChain, EachStoreIsSealedInOneChainThatChecksIntact) {
  storeThree();
  auto seals = scratch_->Query(
      "SELECT seq, first_id, last_id, row_ids, earlier_rows, prev_hash, hash, sealed_at FROM "
      "briefing_seal ORDER BY seq");
  ASSERT_TRUE(seals) << seals.error().message;
  ASSERT_EQ(seals->size(), 3u);
  // The first seal has no predecessor and must name the genesis hash; after that, prev carries
  // each seal's hash to the next turn.
  std::string prev(data::kGenesisHash);
  for (std::size_t i = 0; i < seals->size(); ++i) {
    const auto& s = (*seals)[i];
    EXPECT_EQ(*s[0], std::to_string(i + 1));
    // Two rows per store: for i = 1 the seal is number 2 and lists "3,4", with first_id 3 and
    // last_id 4.
    EXPECT_EQ(*s[3], std::to_string(2 * i + 1) + "," + std::to_string(2 * i + 2));
    EXPECT_EQ(*s[1], std::to_string(2 * i + 1));
    EXPECT_EQ(*s[2], std::to_string(2 * i + 2));
    EXPECT_EQ(*s[4], "0");
    EXPECT_EQ(*s[5], prev) << "each seal names the one before";
    // Twenty characters is the length of a time written like 2026-12-21T06:40:00Z.
    EXPECT_EQ(s[7]->size(), 20u);
    prev = *s[6];
    // Recomputed from the rows as an auditor would read them.
    auto rows = scratch_->Query("SELECT " + data::SealedColumns() + " FROM " + table() +
                                " WHERE id IN (" + *s[3] + ") ORDER BY id");
    ASSERT_TRUE(rows);
    data::SealHasher h(*s[5], static_cast<std::int64_t>(i + 1), *s[7], 0, rows->size());
    for (const auto& r : *rows) {
      std::array<std::string_view, 9> fields;
      // Column 0 is the row's id, so the nine sealed fields start at column 1. The views point
      // into rows, which outlives the AddRow call.
      for (std::size_t f = 0; f < 9; ++f) fields[f] = *r[f + 1];
      h.AddRow(std::stoll(*r[0]), fields);
    }
    EXPECT_EQ(h.Finish(), *s[6]);
  }
  const auto c = check();
  EXPECT_TRUE(c.Intact());
  EXPECT_EQ(c.seals, 3);
  EXPECT_EQ(c.rows, 6);
  EXPECT_EQ(c.earlierRows, 0);
  ASSERT_TRUE(c.last);
  EXPECT_EQ(c.last->seq, 3);
  EXPECT_EQ(c.last->hash, prev);

  auto latest = data::LatestSeal(*db_);
  // Two layers to test: the outer result tells whether the query worked, the inner optional
  // whether there is a seal at all.
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->hash, prev);
  // The ids are passed in descending order and the answer is keyed by row id, so each mark is
  // looked up by its row: row 3 lies in seal 2, row 6 in seal 3.
  auto marks = data::SealsOf(*db_, std::vector<std::int64_t>{6, 5, 4, 3});
  ASSERT_TRUE(marks) << marks.error().message;
  ASSERT_EQ(marks->size(), 4u);
  EXPECT_EQ(marks->at(3).seq, 2);
  EXPECT_EQ(marks->at(6).seq, 3);
  EXPECT_EQ(marks->at(6).hash, prev);

  // A seal kept outside: the chain's seal of that number must start with its digits.
  EXPECT_TRUE(check(10000, data::KeptSeal{3, prev.substr(0, 16)}).keptChecked);
  // Two ways to differ: the right number with other digits, and the right digits under number 4,
  // which a chain of three does not have. Both are reported under the kept seal's number.
  for (const data::KeptSeal& wrong :
       {data::KeptSeal{3, "0123456789abcdef"}, data::KeptSeal{4, prev.substr(0, 16)}}) {
    const auto differs = check(10000, wrong);
    ASSERT_EQ(differs.breaks.size(), 1u);
    EXPECT_EQ(differs.breaks[0].kind, Kind::KeptDiffers);
    EXPECT_EQ(differs.breaks[0].seq, wrong.seq);
  }
}

// Each change as the database's root would make it, and the breaks the check must name,
// whatever the size of its pages.
TEST_F(SealChain, EveryChangeBehindQuendralsBackIsFoundAndNamed) {
  // seq is 0 when the break belongs to no seal, as with uncovered rows. For changed or missing
  // rows, first is the seal's first row, not the one touched: deleting row 4 reports 3. For a
  // missing seal it is the first row of the next seal, hence 5 for seal 2.
  struct Want {
    Kind kind;
    std::int64_t seq, first;
  };
  struct Case {
    std::string name;
    std::vector<std::string> sql;  // %t stands for the briefing table
    std::vector<Want> want;
  };
  // Some changes show up twice. A replaced hash in seal 2 no longer matches its rows, nor the
  // prev_hash that seal 3 holds. Cutting seal 2 to row 3 spoils its hash and leaves row 4
  // uncovered. A last_id of 9 contradicts the list "3,4", so the seal counts as damaged and covers
  // nothing. Deleting the newest seal leaves no gap in the numbers, so it is noticed only by rows
  // 5 and 6 being uncovered.
  const Case cases[] = {
      {"a name changed",
       {"UPDATE %t SET participant_last = 'Meier' WHERE id = 3"},
       {{Kind::RowsChanged, 2, 3}}},
      {"a date changed",
       {"UPDATE %t SET date = '2026-12-22' WHERE id IN (5, 6)"},
       {{Kind::RowsChanged, 3, 5}}},
      {"a row deleted", {"DELETE FROM %t WHERE id = 4"}, {{Kind::RowsMissing, 2, 3}}},
      {"a whole briefing deleted",
       {"DELETE FROM %t WHERE id IN (3, 4)"},
       {{Kind::RowsMissing, 2, 3}}},
      {"a foreign row",
       {"INSERT INTO %t (instructor_first, instructor_last, date, time, state, location, "
        "participant_first, participant_last, company) VALUES ('Ina', 'Lehr', '2026-12-21', "
        "'09:00', 'Bayern', 'Halle 1', 'Fritz', 'Fremd', 'Bau GmbH')"},
       {{Kind::RowsUncovered, 0, 7}}},
      {"a foreign row below the chain",
       {"INSERT INTO %t VALUES (-1, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i')"},
       {{Kind::EarlierRows, 0, -1}}},
      {"a seal deleted",
       {"DELETE FROM briefing_seal WHERE seq = 2"},
       {{Kind::SealMissing, 2, 5}, {Kind::RowsUncovered, 0, 3}}},
      {"the newest seal deleted",
       {"DELETE FROM briefing_seal WHERE seq = 3"},
       {{Kind::RowsUncovered, 0, 5}}},
      {"a seal's hash replaced",
       {"UPDATE briefing_seal SET hash = REPEAT('a', 64) WHERE seq = 2"},
       {{Kind::ChainBroken, 3, 5}, {Kind::RowsChanged, 2, 3}}},
      {"a seal's rows cut short",
       {"UPDATE briefing_seal SET row_ids = '3', last_id = 3 WHERE seq = 2"},
       {{Kind::RowsChanged, 2, 3}, {Kind::RowsUncovered, 0, 4}}},
      {"a seal's columns contradict each other",
       {"UPDATE briefing_seal SET last_id = 9 WHERE seq = 2"},
       {{Kind::SealDamaged, 2, 3}, {Kind::RowsUncovered, 0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes would pile up in one database, so each case gets a new one: SetUp creates it and
    // reopens db_, and storeThree again yields rows 1 to 6 under seals 1 to 3.
    TearDown();
    scratch_.reset();
    SetUp();
    storeThree();
    // The statement is taken by value so that %t can be replaced without touching the case. Only
    // the first %t is replaced, so a statement may name the table once.
    for (std::string sql : c.sql) {
      if (const auto at = sql.find("%t"); at != std::string::npos) sql.replace(at, 2, table());
      exec(sql);
    }
    for (const std::size_t page : {std::size_t{1}, std::size_t{2}, std::size_t{10000}}) {
      SCOPED_TRACE("pages of " + std::to_string(page));
      const auto found = check(page);
      EXPECT_FALSE(found.Intact());
      ASSERT_EQ(found.breaks.size(), c.want.size());
      // Breaks are compared by position, so their order is part of what is expected: the broken
      // link at seal 3 comes before the changed rows of seal 2.
      for (std::size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(found.breaks[i].kind, c.want[i].kind) << i;
        EXPECT_EQ(found.breaks[i].seq, c.want[i].seq) << i;
        EXPECT_EQ(found.breaks[i].first, c.want[i].first) << i;
      }
    }
  }
}

TEST_F(SealChain, RowsFromBeforeTheChainAreCountedByTheFirstSeal) {
  exec("INSERT INTO " + table() + " VALUES (1, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i')");
  exec("INSERT INTO " + table() + " VALUES (2, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i')");
  const auto none = check();
  ASSERT_EQ(none.breaks.size(), 1u) << "rows but no seal prove nothing";
  EXPECT_EQ(none.breaks[0].kind, Kind::NoChain);
  EXPECT_EQ(none.breaks[0].count, 2);

  // The new rows follow the two inserted by hand and get ids 3 to 8. The first seal records the
  // two older rows as a count, and c.rows counts just the six sealed ones.
  storeThree();
  const auto c = check();
  EXPECT_TRUE(c.Intact());
  EXPECT_EQ(c.earlierRows, 2);
  EXPECT_EQ(c.rows, 6);

  exec("DELETE FROM " + table() + " WHERE id = 1");
  const auto gone = check();
  ASSERT_EQ(gone.breaks.size(), 1u);
  EXPECT_EQ(gone.breaks[0].kind, Kind::EarlierRows);
  // The break carries both numbers: one older row found, two recorded.
  EXPECT_EQ(gone.breaks[0].count, 1);
  EXPECT_EQ(gone.breaks[0].expected, 2);
}

// Two stores whose row ids interleave, as concurrent stores' do: each seal covers its own
// rows, and the walk meets them in the order of the ids.
TEST_F(SealChain, InterleavedStoresAreSealedAndCheckedApart) {
  auto settings = support::AppSettings(table());
  ASSERT_TRUE(settings);
  auto a = platform::mysql::Connection::Open(*settings);
  auto b = platform::mysql::Connection::Open(*settings);
  ASSERT_TRUE(a && b);
  const std::string insert = "INSERT INTO " + table() +
                             " (instructor_first, instructor_last, date, time, state, location, "
                             "participant_first, participant_last, company) VALUES ";
  // Both transactions are open at once and insert in turn, so the ids, handed out at insert and
  // not at commit, fall as 1 and 3 for a, 2 and 4 for b.
  ASSERT_TRUE(a->Begin());
  ASSERT_TRUE(b->Begin());
  ASSERT_TRUE(a->Execute(insert + "('A', 'x', 'd', 't', 's', 'l', 'a1', 'x', 'c')"));
  ASSERT_TRUE(b->Execute(insert + "('B', 'x', 'd', 't', 's', 'l', 'b1', 'x', 'c')"));
  ASSERT_TRUE(a->Execute(insert + "('A', 'x', 'd', 't', 's', 'l', 'a2', 'x', 'c')"));
  ASSERT_TRUE(b->Execute(insert + "('B', 'x', 'd', 't', 's', 'l', 'b2', 'x', 'c')"));
  auto sealedA = data::WriteSeal(*a, table(), std::vector<std::int64_t>{1, 3});
  ASSERT_TRUE(sealedA) << sealedA.error().message;
  ASSERT_TRUE(a->Commit());
  // b began before seal 1 was committed, yet its seal must link to it. Sealing b after a's commit
  // also fixes which of the two is number 1.
  auto sealedB = data::WriteSeal(*b, table(), std::vector<std::int64_t>{2, 4});
  ASSERT_TRUE(sealedB) << sealedB.error().message;
  ASSERT_TRUE(b->Commit());
  EXPECT_EQ(sealedA->seq, 1);
  EXPECT_EQ(sealedB->seq, 2);
  EXPECT_EQ(sealedB->prevHash, sealedA->hash);
  for (const std::size_t page : {std::size_t{1}, std::size_t{3}, std::size_t{10000}}) {
    EXPECT_TRUE(check(page).Intact()) << page;
  }
  auto marks = data::SealsOf(*db_, std::vector<std::int64_t>{2, 3});
  ASSERT_TRUE(marks);
  EXPECT_EQ(marks->at(2).seq, 2);
  EXPECT_EQ(marks->at(3).seq, 1);
}

// Many stores at once, through two handles as two instances would: every one sealed, the
// chain without a gap.
TEST_F(SealChain, ConcurrentStoresAllSealedInOneChain) {
  const auto other = open();
  ASSERT_TRUE(other);
  constexpr int kClients = 12, kEach = 4;
  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while the thread runs; the rest may be
    // captured by reference since the threads are joined before those locals end. Even clients use
    // one handle and odd ones the other, six each.
    clients.emplace_back([&, c] {
      const data::DB& db = c % 2 == 0 ? *db_ : *other;
      for (int i = 0; i < kEach; ++i) {
        const std::string who = "c" + std::to_string(c) + "-" + std::to_string(i);
        if (auto stored = db.WriteBriefing(briefing(who, {who + "a", who + "b"})); !stored) {
          // A failed store is counted and reported, and the client goes on with its next one.
          ++failed;
          ADD_FAILURE() << stored.error().message;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  const auto c = check();
  EXPECT_TRUE(c.Intact());
  EXPECT_EQ(c.seals, kClients * kEach);
  EXPECT_EQ(c.rows, 2 * kClients * kEach);
  ASSERT_TRUE(c.last);
  // 12 clients with 4 stores each make 48 seals and 96 rows. A newest number equal to the count of
  // seals means no number was skipped.
  EXPECT_EQ(c.last->seq, kClients * kEach);
}

TEST_F(SealChain, AnOlderDatabaseWithoutTheSealTableStoresAsBefore) {
  // The table is dropped before the second handle is opened, so that handle finds it absent and
  // names it in Unsealed(), while db_ was opened when it was still there.
  exec("DROP TABLE briefing_seal");
  const auto older = open();
  ASSERT_TRUE(older);
  EXPECT_NE(older->Unsealed().find("briefing_seal"), std::string::npos) << older->Unsealed();
  auto stored = older->WriteBriefing(briefing("Ina", {"Ayşe", "Max"}));
  ASSERT_TRUE(stored) << stored.error().message;
  auto rows = older->ReadAll();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  auto checked = data::VerifyChain(*older);
  // Checking a chain that cannot exist is an error of kind not found, whereas asking for the seals
  // of rows or for the latest seal succeeds with nothing. A caller that only displays seals thus
  // needs no special case for an older database.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, platform::ErrorKind::kNotFound);
  auto marks = data::SealsOf(*older, std::vector<std::int64_t>{1, 2});
  ASSERT_TRUE(marks);
  EXPECT_TRUE(marks->empty());
  auto latest = data::LatestSeal(*older);
  ASSERT_TRUE(latest);
  EXPECT_FALSE(*latest);

  // A handle opened while the table existed no longer stores once it is gone: nothing is
  // stored unsealed.
  auto refused = db_->WriteBriefing(briefing("Ole", {"Eva"}));
  EXPECT_FALSE(refused);
  // Still the two rows from before: the refused briefing's row was not left behind.
  rows = older->ReadAll();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

}  // namespace
