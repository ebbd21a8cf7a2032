#include "packages/data/names_index.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "packages/data/db.hpp"
#include "tests/support/db_env.hpp"

namespace {

using support::ScratchDatabase;

constexpr auto kTop = std::numeric_limits<std::int64_t>::max();
constexpr auto kBottom = std::numeric_limits<std::int64_t>::min();

TEST(NameIndexText, LiteralRunsAreWhatTheSearchNeedsInOnePiece) {
  struct Case {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"Jürgen", {"Jürgen"}},
      {"a_n", {"a", "n"}},
      {"ann%marie", {"ann", "marie"}},
      {"%%__", {}},
      {"50\\%", {"50"}},  // the escaped character is left to the server
      {"back\\slash", {"back", "lash"}},
      {"end\\", {"end"}},
      {"O'Neil", {"O'Neil"}},
      {"", {}},
      {"bad\xC3", {}},  // not UTF-8: no runs, so the search reads every row
      {"\xF0\x9F\x99\x82x", {"\xF0\x9F\x99\x82x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(data::literalRuns(c.name), c.want) << c.name;
}

TEST(NameIndexText, GramsAreThreeCharactersWithAsciiInLowerCase) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"Jürgen", {"jür", "ürg", "rge", "gen"}},
      {"AYŞE", {"ayŞ", "yŞe"}},  // only ASCII: the collation takes care of the rest
      {"Anna", {"ann", "nna"}},
      {"aaaa", {"aaa"}},  // each once
      {"ab", {}},
      {"Ann ", {"ann", "nn "}},
      {"x\xF0\x9F\x99\x82yz", {"x\xF0\x9F\x99\x82y", "\xF0\x9F\x99\x82yz"}},
  };
  for (const Case& c : cases) EXPECT_EQ(data::nameGrams(c.text), c.want) << c.text;
}

TEST(NameIndexText, IdsSurviveTheirText) {
  const std::vector<std::vector<std::int64_t>> lists = {
      {},
      {1},
      {1, 2, 3, 31, 32, 33, 1023, 1024, 1025},
      {7, 1000000, 1000001, 9000000000000000000},
  };
  for (const auto& ids : lists) {
    const std::string text = data::encodeIds(ids);
    std::vector<std::int64_t> back;
    ASSERT_TRUE(data::decodeIds(text, back)) << text;
    EXPECT_EQ(back, ids) << text;
  }
  EXPECT_EQ(data::encodeIds(std::vector<std::int64_t>{1, 2, 3}), "111");
  EXPECT_EQ(data::encodeIds(std::vector<std::int64_t>{100, 200}),
            "A3A3");  // as docs/search.md says
  std::vector<std::int64_t> out;
  EXPECT_FALSE(data::decodeIds("1 2", out));  // not a digit
  EXPECT_FALSE(data::decodeIds("1_", out));   // a digit that promises more, and none came
}

types::Briefing briefing(std::string first, std::string last,
                         std::vector<std::pair<std::string, std::string>> people) {
  types::Briefing b;
  b.FirstName = std::move(first);
  b.LastName = std::move(last);
  b.Date = "2026-12-21";
  b.Time = "09:00";
  b.State = "Bayern";
  b.Location = "Halle 1";
  for (auto& [f, l] : people) {
    types::Participant p;
    p.FirstName = std::move(f);
    p.LastName = std::move(l);
    p.Company = "Zander GmbH";  // the company is not searched
    b.Participants.push_back(std::move(p));
  }
  return b;
}

std::vector<std::int64_t> ids(const std::vector<types::Briefing>& list) {
  std::vector<std::int64_t> out;
  for (const auto& b : list) out.push_back(b.Participants.front().ID);
  return out;
}

// A throwaway database, a handle with the index and one that reads every row (as
// without the index), so each search can be held against the plain scan.
class NameSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENDRAL_REQUIRE_DB();
    auto db = ScratchDatabase::Create();
    ASSERT_TRUE(db) << db.error().message;
    scratch_.emplace(std::move(*db));
    setenv("DB_USER", scratch_->Env().user.c_str(), 1);
    setenv("DB_PASS", scratch_->Env().password.c_str(), 1);
    auto handle = data::OpenDB(scratch_->Name());
    ASSERT_TRUE(handle) << handle.error().message;
    db_ = *handle;
    ASSERT_TRUE(db_->Names()) << db_->Unindexed();
    scan_ = std::make_shared<data::DB>(*db_);
    scan_->SetNames(nullptr, scan_->Unindexed());
  }

  void store(const types::Briefing& b) {
    auto stored = db_->WriteBriefing(b);
    ASSERT_TRUE(stored) << stored.error().message;
  }

  // Every way a search reads rows gives the scan's rows: the first page, pages of two
  // walked down, and the count.
  void expectSameAsScan(const std::string& search) {
    auto want = scan_->ReadOlder(search, kTop, 1000);
    ASSERT_TRUE(want) << want.error().message;
    auto got = db_->ReadOlder(search, kTop, 1000);
    ASSERT_TRUE(got) << search << ": " << got.error().message;
    EXPECT_EQ(ids(*got), ids(*want)) << search;
    std::vector<std::int64_t> paged;
    for (std::int64_t before = kTop;;) {
      auto page = db_->ReadOlder(search, before, 2);
      ASSERT_TRUE(page) << page.error().message;
      if (page->empty()) break;
      for (const auto id : ids(*page)) paged.push_back(id);
      before = paged.back();
    }
    EXPECT_EQ(paged, ids(*want)) << search << " in pages of two";
    auto count = db_->CountByName(search);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, static_cast<std::int64_t>(want->size())) << search;
    auto all = db_->ReadByName(search);
    ASSERT_TRUE(all);
    EXPECT_EQ(ids(*all), ids(*want)) << search << " by ReadByName";
  }

  // Whether the search went through the index (it holds every row and the search has a
  // run of three characters).
  bool narrowed(const std::string& search) {
    return data::NameMatches(*db_, search, kBottom, kTop).has_value();
  }

  std::optional<ScratchDatabase> scratch_;
  std::shared_ptr<data::DB> db_;
  std::shared_ptr<data::DB> scan_;
};

TEST_F(NameSearch, FindsTheRowsAScanFinds) {
  store(briefing("Jürgen", "Öztürk",
                 {{"Ayşe", "Yılmaz"}, {"Anna", "Straße"}, {"ann", "O'Neil"}, {"Ann ", "Berg"}}));
  store(briefing("Jurgen", "Zander", {{"Hans", "Under_Score"}, {"Hans", "UnderXScore"}}));
  store(briefing("Ida", "Lehr",
                 {{"100%", "Rabatt"},
                  {"back\\slash", "Weg"},
                  {"Émile", "ZOLA"},
                  {"Mia", "Ünal"},
                  {"x\xF0\x9F\x99\x82yz", "Kim"},
                  {"Li", "Wu"}}));
  ASSERT_TRUE(*data::NamesIndexed(*db_));
  struct Case {
    std::string search;
    bool throughIndex;  // a literal run of three characters
  } cases[] = {
      {"Jurgen", true},  // finds Jürgen and Jurgen
      {"JÜRG", true},
      {"ayse", true},  // ş is s
      {"AYŞE", true},
      {"oztu", true},
      {"strase", true},  // ß is s, one character for one
      {"strasse", true},
      {"emile", true},
      {"unal", true},
      {"ann", true},
      {"ann ", true},         // the trailing space counts in LIKE
      {"nn B", true},         // runs across no column: a miss
      {"under_score", true},  // "_" is any one character: both
      {"under\\_score", true},
      {"100%", true},
      {"100\\%", true},
      {"%rabatt", true},
      {"back\\\\slash", true},
      {"back\\slash", true},
      {"slash", true},
      {"o'neil", true},
      {"\xF0\x9F\x99\x82yz", true},
      {"zander", true},  // an instructor, not the company
      {"nobody", true},  // a miss
      {"an", false},     // two characters: read every row
      {"a", false},
      {"w", false},
      {"%", false},
      {"_", false},
      {"a_n", false},
      {"j%n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(narrowed(c.search), c.throughIndex);
    expectSameAsScan(c.search);
  }
  // The index narrows: a name of one row offers only that row.
  auto few = data::NameMatches(*db_, "Yılmaz", kBottom, kTop);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 1u);
  auto none = data::NameMatches(*db_, "nobody", kBottom, kTop);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(NameSearch, RowsStoredBeforeTheIndexAreFoundAndIndexedLater) {
  // Rows from before the index: added as the administrator, so they have no entries.
  for (const char* names : {"'Ina', 'Lehr', 'd', 't', 's', 'l', 'Jürgen', 'Alt', 'c'",
                            "'Ina', 'Lehr', 'd', 't', 's', 'l', 'Ayşe', 'Alt', 'c'"}) {
    ASSERT_TRUE(scratch_->Exec("INSERT INTO " + scratch_->Name() +
                               " (instructor_first, instructor_last, date, time, state, "
                               "location, participant_first, participant_last, company) "
                               "VALUES (" +
                               names + ")"));
  }
  store(briefing("Karl", "Neu", {{"Jurgen", "Neu"}}));
  auto indexed = data::NamesIndexed(*db_);
  ASSERT_TRUE(indexed) << indexed.error().message;
  EXPECT_FALSE(*indexed);
  // Until they are indexed, a search reads every row, and finds them.
  EXPECT_FALSE(narrowed("jurgen"));
  auto before = db_->ReadOlder("jurgen", kTop, 10);
  ASSERT_TRUE(before);
  EXPECT_EQ(ids(*before), (std::vector<std::int64_t>{3, 1}));

  auto added = data::IndexNames(*db_);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, 2);
  EXPECT_TRUE(*data::NamesIndexed(*db_));
  EXPECT_TRUE(narrowed("jurgen"));
  for (const char* search : {"jurgen", "ayse", "lehr", "neu", "alt"}) expectSameAsScan(search);

  // A row added by hand above them: read every row again until it is indexed too.
  ASSERT_TRUE(scratch_->Exec("INSERT INTO " + scratch_->Name() +
                             " VALUES (10, 'Ina', 'Lehr', 'd', 't', 's', 'l', 'Jürg', 'Spät', "
                             "'c')"));
  EXPECT_FALSE(narrowed("jurg"));
  expectSameAsScan("jurg");
  added = data::IndexNames(*db_);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1);
  EXPECT_TRUE(narrowed("jurg"));
  expectSameAsScan("jurg");
  added = data::IndexNames(*db_);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0);

  // A row removed by hand: its entries stay, and the rows shown are asked their LIKE again,
  // so it is not shown.
  ASSERT_TRUE(scratch_->Exec("DELETE FROM " + scratch_->Name() + " WHERE id = 2"));
  for (const char* search : {"ayse", "lehr"}) {
    auto want = scan_->ReadOlder(search, kTop, 10);
    auto got = db_->ReadOlder(search, kTop, 10);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(ids(*got), ids(*want)) << search;
  }
  // Its count is the index's until the table's count notices the row is gone (a handle's
  // first count reads every row): from then on the search reads every row.
  auto fresh = data::OpenDB(scratch_->Name());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*data::NamesIndexed(**fresh));
  scan_ = std::make_shared<data::DB>(**fresh);
  scan_->SetNames(nullptr, scan_->Unindexed());
  db_ = *fresh;
  expectSameAsScan("ayse");
  expectSameAsScan("lehr");
}

TEST_F(NameSearch, WithoutTheIndexTablesStoresAndSearchesAsBefore) {
  for (const char* table : {"briefing_name_gram", "briefing_name", "briefing_name_cover"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(scratch_->Exec(std::string("CREATE TABLE kept LIKE ") + table));
    ASSERT_TRUE(scratch_->Exec(std::string("DROP TABLE ") + table));
    auto older = data::OpenDB(scratch_->Name());
    ASSERT_TRUE(older) << older.error().message;
    EXPECT_FALSE((*older)->Names());
    EXPECT_NE((*older)->Unindexed().find(table), std::string::npos) << (*older)->Unindexed();
    auto stored = (*older)->WriteBriefing(briefing("Ida", "Lehr", {{"Jürgen", "Alt"}}));
    ASSERT_TRUE(stored) << stored.error().message;
    auto found = (*older)->ReadOlder("jurgen", kTop, 10);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);
    auto count = (*older)->CountByName("jurgen");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);
    ASSERT_TRUE(scratch_->Exec(std::string("RENAME TABLE kept TO ") + table));
    ASSERT_TRUE(scratch_->Exec("DELETE FROM " + scratch_->Name()));
  }
}

}  // namespace

namespace {

// The entries are written in the store's own transaction: a store that fails after them
// (here at the seal, last) leaves none behind.
TEST_F(NameSearch, AStoreThatFailsLeavesNoEntries) {
  ASSERT_TRUE(scratch_->Exec("REVOKE INSERT ON `" + scratch_->Name() + "`.`briefing_seal` FROM '" +
                             scratch_->Env().user + "'@'127.0.0.1'"));
  auto stored = db_->WriteBriefing(briefing("Ida", "Lehr", {{"Jürgen", "Zander"}}));
  ASSERT_FALSE(stored);
  for (const char* table :
       {"briefing_name_gram", "briefing_name", "briefing_name_cover", "briefing_seal"}) {
    auto rows = scratch_->Query(std::string("SELECT COUNT(*) FROM ") + table);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ((*rows)[0][0], "0") << table;
  }
  auto none = scratch_->Query("SELECT COUNT(*) FROM " + scratch_->Name());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0][0], "0");
}

// An account without the index's grants: as a database without its tables.
TEST_F(NameSearch, WithoutTheGrantsSearchesAsBefore) {
  ASSERT_TRUE(scratch_->Exec("REVOKE ALL PRIVILEGES ON `" + scratch_->Name() +
                             "`.`briefing_name` FROM '" + scratch_->Env().user + "'@'127.0.0.1'"));
  auto older = data::OpenDB(scratch_->Name());
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_FALSE((*older)->Names());
  EXPECT_NE((*older)->Unindexed().find("denied"), std::string::npos) << (*older)->Unindexed();
  ASSERT_TRUE((*older)->WriteBriefing(briefing("Ida", "Lehr", {{"Jürgen", "Alt"}})));
  auto count = (*older)->CountByName("jurgen");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
}

}  // namespace
