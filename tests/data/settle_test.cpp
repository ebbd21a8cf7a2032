// A store whose connection is cut at its commit: the outcome is settled by the rows the
// inserts made, so nothing is stored twice and nothing stored is reported as lost.
#include "packages/data/db.hpp"

#include <gtest/gtest.h>

#include "packages/data/verify.hpp"

#include "platform/mysql/mysql.hpp"
#include "tests/support/commit_cutter.hpp"
#include "tests/support/db_env.hpp"

namespace {

using support::CommitCutter;

class Settle : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENDRAL_REQUIRE_DB();
    auto created = support::ScratchDatabase::Create();
    ASSERT_TRUE(created) << created.error().message;
    scratch.emplace(std::move(*created));
    auto started = CommitCutter::Start();
    ASSERT_TRUE(started) << started.error().message;
    relay = std::move(*started);
    auto settings = support::AppSettings(scratch->Name());
    ASSERT_TRUE(settings) << settings.error().message;
    settings->port = relay->Port();
    auto db = std::make_shared<data::DB>(scratch->Name(),
                                         platform::mysql::Pool::Make(std::move(*settings)));
    this->db = db;
  }

  std::size_t rows() {
    auto rows = scratch->Query("SELECT id FROM " + scratch->Name());
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? rows->size() : 0;
  }

  // The seals in the chain, each with the rows it covers; the chain must check intact.
  std::vector<std::string> sealedRows() {
    auto seals = scratch->Query("SELECT row_ids FROM briefing_seal ORDER BY seq");
    EXPECT_TRUE(seals) << seals.error().message;
    std::vector<std::string> out;
    for (const auto& s : seals ? *seals : std::vector<support::Row>{}) out.push_back(*s.at(0));
    auto check = data::VerifyChain(*db);
    EXPECT_TRUE(check) << check.error().message;
    if (check) {
      EXPECT_TRUE(check->Intact());
    }
    return out;
  }

  static types::Briefing briefing() {
    types::Briefing b;
    b.FirstName = "Ina";
    b.Date = "2026-12-20";
    for (const char* name : {"Ayşe", "Max"}) {
      types::Participant p;
      p.FirstName = name;
      b.Participants.push_back(p);
    }
    return b;
  }

  std::optional<support::ScratchDatabase> scratch;
  std::unique_ptr<CommitCutter> relay;
  std::shared_ptr<const data::DB> db;
};

TEST_F(Settle, ACommitWhoseAnswerIsLostCountsAsStoredOnce) {
  relay->CutNextCommit(CommitCutter::Cut::kAfterCommit);
  data::UnsettledStore unsettled;
  const auto stored = db->WriteBriefing(briefing(), &unsettled);
  EXPECT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(relay->Cuts(), 1);
  EXPECT_TRUE(unsettled.ids.empty());
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(sealedRows().size(), 1u) << "sealed once, in the store's own transaction";
}

TEST_F(Settle, ACommitCutBeforeItArrivesIsNotStoredAndCanBeSentAgain) {
  relay->CutNextCommit(CommitCutter::Cut::kBeforeCommit);
  data::UnsettledStore unsettled;
  const auto failed = db->WriteBriefing(briefing(), &unsettled);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, platform::ErrorKind::kConnectionLost) << failed.error().message;
  EXPECT_EQ(failed.error().message.rfind("*DB.WriteBriefing: db.Exec(", 0), 0u);
  EXPECT_EQ(relay->Cuts(), 1);
  EXPECT_TRUE(unsettled.ids.empty()) << "the outcome is known: nothing was stored";
  EXPECT_EQ(rows(), 0u);
  EXPECT_TRUE(sealedRows().empty());
  EXPECT_TRUE(db->WriteBriefing(briefing(), &unsettled));
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(sealedRows().size(), 1u);
}

// While the database cannot be asked, the store stays unsettled with the ids it received;
// once it answers, the rows are found, and only rows holding what was written count.
TEST_F(Settle, AStoreThatCannotBeSettledYetKeepsItsRowsToSettleLater) {
  ASSERT_TRUE(db->ReadAll());  // a pooled connection for the store, before new ones are refused
  relay->Refuse(true);
  relay->CutNextCommit(CommitCutter::Cut::kAfterCommit);
  data::UnsettledStore unsettled;
  const auto unknown = db->WriteBriefing(briefing(), &unsettled, std::chrono::milliseconds(600));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, platform::ErrorKind::kConnectionLost);
  ASSERT_EQ(unsettled.ids.size(), 2u);
  EXPECT_EQ(rows(), 2u) << "the commit went through";
  EXPECT_FALSE(db->Settle(unsettled)) << "the database cannot be asked yet";

  relay->Refuse(false);
  auto found = db->Settle(unsettled);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(*found);
  const auto sealed = sealedRows();
  ASSERT_EQ(sealed.size(), 1u) << "settled as stored, sealed exactly once";
  EXPECT_EQ(sealed[0], std::to_string(unsettled.ids[0]) + "," + std::to_string(unsettled.ids[1]));

  auto other = unsettled;
  for (auto& p : other.briefing.Participants) p.FirstName += " (other)";
  found = db->Settle(other);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_FALSE(*found) << "rows with other contents under the same ids are not this store's";
  other = unsettled;
  other.briefing.Participants[1].FirstName = "someone else";
  EXPECT_FALSE(db->Settle(other)) << "one transaction never leaves half its rows";
}

// A commit the database answers with an error: a cluster's certification conflict means
// nothing was stored, so the briefing is sent again and stored once; any other failure
// of the commit leaves the outcome open, so it is settled by looking for the rows before
// it is reported (here not stored: the failure is said and nothing is left to settle).
TEST_F(Settle, ACommitConflictIsRetriedAndAnotherCommitFailureIsSettled) {
  struct Case {
    std::string name;
    unsigned code;
    std::string state, text;
    bool stored;
    platform::ErrorKind kind;  // of the failure reported when not stored
  };
  const Case cases[] = {
      {"certification conflict", 1213, "40001",
       "WSREP detected deadlock/conflict and aborted the transaction. Try restarting the "
       "transaction",
       true, platform::ErrorKind::kUnknown},
      {"error during commit", 1180, "HY000", "Got error 6 \"No such device\" during COMMIT", false,
       platform::ErrorKind::kNotReady},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(scratch->Exec("TRUNCATE TABLE " + scratch->Name()));
    const int cutsBefore = relay->Cuts();
    relay->FailNextCommit(tc.code, tc.state, tc.text);
    data::UnsettledStore unsettled;
    const auto done = db->WriteBriefing(briefing(), &unsettled);
    EXPECT_EQ(relay->Cuts(), cutsBefore + 1) << "the commit was answered by the relay";
    EXPECT_TRUE(unsettled.ids.empty()) << "the outcome is known";
    EXPECT_EQ(done.has_value(), tc.stored) << (done ? "" : done.error().message);
    if (!done) {
      EXPECT_EQ(done.error().kind, tc.kind);
      EXPECT_EQ(done.error().code, tc.code);
      EXPECT_NE(done.error().message.find(tc.text), std::string::npos) << done.error().message;
    }
    EXPECT_EQ(rows(), tc.stored ? 2u : 0u);
    if (!tc.stored) {
      EXPECT_TRUE(db->WriteBriefing(briefing(), &unsettled)) << "sent again, it is stored";
      EXPECT_EQ(rows(), 2u);
    }
  }
}

}  // namespace
