// The name search through the running binary: rows seeded before it started (so not in
// the name index) are found, indexed while it serves and found the same way after; a
// stored briefing is found at once; an older database without the index tables searches
// as before and says so once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/app/app_support.hpp"

namespace app {
namespace {

using support::http::Client;
using support::http::Fields;

constexpr auto kDeadline = std::chrono::seconds(10);

class IndexedSearch : public AppTest {
 protected:
  std::vector<long long> search(Client& c, const std::string& name) {
    auto r = c.Post("/search/", {{"search", name}}, {{"HX-Request", "true"}});
    EXPECT_TRUE(r && r->status == 200);
    return r ? RowIds(r->body) : std::vector<long long>{};
  }

  long long indexEntries(const char* table) {
    auto rows = admin_->Query(std::string("SELECT COUNT(*) FROM quendral.") + table);
    EXPECT_TRUE(rows);
    return rows && !rows->empty() ? std::stoll(*(*rows)[0].at(0)) : -1;
  }

  // Stores one briefing of one participant through the form, as the instructor would.
  void store(Client& c, const std::string& first, const std::string& last) {
    auto code = AddParticipant(c);
    ASSERT_TRUE(code) << code.error().message;
    const long long n = std::stoll(code->substr(0, code->find('-')));
    Fields form = BriefingFields("Ina", "Lehr", "2026-12-21", "09:00", "Bayern", "Hof");
    for (auto& f : ParticipantFields(n, first, last, "Acme")) form.push_back(f);
    auto stored = c.Post("/submit-form/", form);
    ASSERT_TRUE(stored && stored->status == 200);
    EXPECT_FALSE(HasId(stored->body, "not-stored")) << stored->body;
  }

  struct Case {
    std::string search;
    std::vector<long long> want;
  };
  const std::vector<Case> cases_ = {
      {"jurgen", {3, 1}},  // Jürgen, Jurgen
      {"AYSE", {2}},      {"öztürk", {2}}, {"ann", {4}},   {"a_n", {4}},
      {"an%a", {4}},      {"ozt%rk", {2}}, {"nobody", {}}, {"lehr", {4, 3, 2, 1}},
  };
  const std::vector<SeedRow> seeded_ = {
      {1, "Ina", "Lehr", "Jürgen", "Alt", "Acme"},
      {2, "Ina", "Lehr", "Ayşe", "Öztürk", "Acme"},
      {3, "Ina", "Lehr", "Jurgen", "Neu", "Acme"},
      {4, "Ina", "Lehr", "Anna", "Berg", "Acme"},
  };
};

TEST_F(IndexedSearch, RowsFromBeforeTheIndexAreFoundBeforeAndAfterTheyAreIndexed) {
  ASSERT_NO_FATAL_FAILURE(StartWith(seeded_));
  Client c;
  ASSERT_TRUE(SignIn(c));
  // Whether or not the start has indexed them yet, the search finds them.
  for (const auto& tc : cases_) EXPECT_EQ(search(c, tc.search), tc.want) << tc.search;
  ASSERT_TRUE(server_->Proc().WaitForStderr("4 rows indexed for the name search", kDeadline))
      << server_->Proc().Stderr();
  EXPECT_EQ(indexEntries("briefing_name_cover"), 1);
  for (const auto& tc : cases_) EXPECT_EQ(search(c, tc.search), tc.want) << tc.search;

  // A stored briefing brings its own entries, in its own transaction.
  ASSERT_NO_FATAL_FAILURE(store(c, "Jürgen", "Zander"));
  EXPECT_EQ(indexEntries("briefing_name_cover"), 2);
  const auto found = search(c, "zander");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(search(c, "jurgen"), (std::vector<long long>{found[0], 3, 1}));
}

TEST_F(IndexedSearch, AnOlderDatabaseWithoutTheIndexSearchesAsBeforeAndSaysSoOnce) {
  ASSERT_TRUE(admin_->Reset(seeded_));
  ASSERT_TRUE(admin_->Exec("DROP TABLE quendral.briefing_name_gram"));
  auto s = Server::Start({StandardEnv(accounts_), false, true, {}});
  ASSERT_TRUE(s) << s.error().message;
  server_ = std::move(*s);
  ASSERT_TRUE(server_->Proc().WaitForStderr("quendral.briefing_name_gram: ", kDeadline));
  Client c;
  ASSERT_TRUE(SignIn(c));
  for (const auto& tc : cases_) EXPECT_EQ(search(c, tc.search), tc.want) << tc.search;
  ASSERT_NO_FATAL_FAILURE(store(c, "Jürgen", "Zander"));
  EXPECT_EQ(search(c, "zander").size(), 1u);
  EXPECT_EQ(indexEntries("briefing_name_cover"), 0) << "nothing indexed without the index";
  std::size_t notices = 0;
  for (const auto& line : Lines(server_->Proc().Stderr())) {
    if (line.find("quendral.briefing_name_gram: ") == std::string::npos) continue;
    ++notices;
    EXPECT_TRUE(StartsWithLogPrefix(line)) << line;
    EXPECT_NE(line.find("names are searched by reading every row"), std::string::npos) << line;
  }
  EXPECT_EQ(notices, 1u) << server_->Proc().Stderr();
  // The table comes back for the tests after this one.
  ASSERT_TRUE(admin_->RestoreGrants());
}

}  // namespace
}  // namespace app
