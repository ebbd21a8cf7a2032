// Submission, table and search against a throwaway database on the private server.
#include "packages/server/server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/server/fixture.hpp"
#include "tests/support/db_env.hpp"

namespace {

namespace http = platform::http;

class Submit : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENDRAL_REQUIRE_DB();
    servertest::UseTemplates();
    auto created = support::ScratchDatabase::Create();
    ASSERT_TRUE(created) << created.error().message;
    scratch.emplace(std::move(*created));
    ::setenv("DB_USER", scratch->Env().user.c_str(), 1);
    ::setenv("DB_PASS", scratch->Env().password.c_str(), 1);
    auto opened = data::OpenDB(scratch->Name());
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    // As at start-up after a highest stored id of 41.
    state.participantCounter = 41;
    state.submissionCounter = 42;
  }

  std::size_t Rows() {
    auto rows = scratch->Query("SELECT id FROM " + scratch->Name());
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? rows->size() : 0;
  }

  void Privilege(const std::string& verb, const std::string& what) {
    const std::string table = "`" + scratch->Name() + "`.`" + scratch->Name() + "`";
    const std::string who = "'" + scratch->Env().user + "'@'127.0.0.1'";
    const std::string sql = verb == "GRANT" ? "GRANT " + what + " ON " + table + " TO " + who
                                            : "REVOKE " + what + " ON " + table + " FROM " + who;
    ASSERT_TRUE(scratch->Exec(sql)) << sql;
  }

  std::optional<support::ScratchDatabase> scratch;
  std::shared_ptr<const data::DB> db;
  server::State state;
};

constexpr std::string_view kForm =
    "instructor-first=Ina&instructor-last=Berg&date=2026-01-02&time=09%3A30&state=NRW&"
    "location=Halle&participant-first-42=Max&participant-last-42=Meier&"
    "participant-company-42=ACME&participant-first-43=Eva&participant-last-43=Roth&"
    "participant-company-43=Beta";

TEST_F(Submit, ReadsTheIssuedNumbersOnceAndLogsTheBriefing) {
  const auto add = server::AddParticipant(state);
  (void)servertest::Do(add);
  (void)servertest::Do(add);
  const auto submit = server::SubmitForm(state, db);
  std::string log;
  http::ResponseRecorder w;
  {
    servertest::CaptureLog capture;
    w = servertest::Do(submit, "POST", "/submit-form/", kForm);
    log = capture.Text();
  }
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "TABLE Ina Ina");
  EXPECT_EQ(Rows(), 2u);
  EXPECT_EQ(state.submissionCounter, 44);
  EXPECT_EQ(servertest::WithoutLogPrefix(log),
            "&{{Ina Berg} 2026-01-02 09:30 NRW Halle [{42 {Max Meier} ACME []} "
            "{43 {Eva Roth} Beta []}]}\n");

  const auto again = servertest::Do(submit, "POST", "/submit-form/", kForm);
  EXPECT_EQ(again.body, "TABLE Ina Ina");
  EXPECT_EQ(Rows(), 2u);
  EXPECT_EQ(state.submissionCounter, 44);
}

TEST_F(Submit, AFailedStoreIsShownLoggedAndCanBeSentAgain) {
  const auto add = server::AddParticipant(state);
  (void)servertest::Do(add);
  (void)servertest::Do(add);
  const auto submit = server::SubmitForm(state, db);
  Privilege("REVOKE", "INSERT");
  std::string log;
  http::ResponseRecorder w;
  {
    servertest::CaptureLog capture;
    w = servertest::Do(submit, "POST", "/submit-form/", kForm);
    log = capture.Text();
  }
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body.rfind("NOT-STORED Die Datenbank hat das Speichern abgelehnt (", 0), 0u)
      << w.body;
  // The database's own reason, not just "failed".
  EXPECT_NE(w.body.find("denied"), std::string::npos) << w.body;
  EXPECT_EQ(w.Header("HX-Retarget"), "#submit-status");
  EXPECT_EQ(w.Header("HX-Reswap"), "innerHTML");
  EXPECT_EQ(Rows(), 0u);
  EXPECT_EQ(state.submissionCounter, 42);
  EXPECT_NE(log.find("*DB.WriteBriefing: "), std::string::npos) << log;

  Privilege("GRANT", "INSERT");
  const auto resent = servertest::Do(submit, "POST", "/submit-form/", kForm);
  EXPECT_EQ(resent.body, "TABLE Ina Ina");
  EXPECT_EQ(Rows(), 2u);
  EXPECT_EQ(state.submissionCounter, 44);
}

// The page says what is known: "abgelehnt" only when the database refused; a node that
// takes nothing is named as such. The trigger fails every insert with the case's error.
TEST_F(Submit, AFailedStoreSaysWhatIsKnownInPlainWords) {
  struct Case {
    unsigned code;
    std::string want;
  } cases[] = {
      {1644, "NOT-STORED Die Datenbank hat das Speichern abgelehnt (eine Regel der Tabelle)."},
      {1213,
       "NOT-STORED Die Datenbank hat das Speichern abgelehnt, weil zugleich andere Änderungen "
       "liefen, auch bei mehreren neuen Versuchen (eine Regel der Tabelle)."},
      {1047,
       "NOT-STORED Der Datenbankserver nimmt gerade nichts an (er startet noch oder hat die "
       "Verbindung zu den anderen Servern des Verbunds verloren), auch bei mehreren neuen "
       "Versuchen (eine Regel der Tabelle)."},
  };
  const auto add = server::AddParticipant(state);
  const auto submit = server::SubmitForm(state, db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(scratch->Exec("DROP TRIGGER IF EXISTS " + scratch->Name() + "_fails"));
    ASSERT_TRUE(scratch->Exec("CREATE TRIGGER " + scratch->Name() + "_fails BEFORE INSERT ON " +
                              scratch->Name() + " FOR EACH ROW SIGNAL SQLSTATE '40001' SET " +
                              "MYSQL_ERRNO = " + std::to_string(c.code) +
                              ", MESSAGE_TEXT = 'eine Regel der Tabelle'"));
    (void)servertest::Do(add);
    http::ResponseRecorder w;
    {
      servertest::CaptureLog capture;
      w = servertest::Do(submit, "POST", "/submit-form/", kForm);
    }
    EXPECT_EQ(w.body, c.want);
    EXPECT_EQ(Rows(), 0u);
  }
}

TEST_F(Submit, FailedReadsAreLoggedAndRenderedWithoutTheList) {
  server::InstructorAccess access({"ausbilder", "pw"});
  const auto id = access.SignIn("ausbilder", "pw");
  ASSERT_TRUE(id);
  Privilege("REVOKE", "SELECT");
  struct Case {
    http::Handler handler;
    std::string target, body, want, logged;
  };
  const Case cases[] = {
      {server::SubmitForm(state, db), "/submit-form/", "instructor-first=Ina", "TABLE unread",
       "SubmitForm: db.ReadAll(): *DB.ReadAll: "},
      {server::DisplayTable(db, access), "/internal-login/", "username=ausbilder&password=pw",
       "CONTENT unread", "DisplayTable: *DB.ReadAll: "},
      {server::DisplaySearchResults(db), "/search/", "search=a", "ROWS unread",
       "DisplayResults: db.ReadByName(r.PostFormValue()): *DB.ReadByName: "},
  };
  for (const auto& c : cases) {
    std::string log;
    http::ResponseRecorder w;
    {
      servertest::CaptureLog capture;
      w = servertest::Do(c.handler, "POST", c.target, c.body);
      log = capture.Text();
    }
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(w.body, c.want) << c.target;
    EXPECT_NE(servertest::WithoutLogPrefix(log).find(c.logged), std::string::npos)
        << c.target << ": " << log;
  }
}

TEST_F(Submit, SignInShowsTheTableNewestFirstAndSearchFindsRows) {
  ASSERT_TRUE(scratch->Exec(
      "INSERT INTO " + scratch->Name() +
      " (instructor_first, instructor_last, date, time, state, location, participant_first,"
      " participant_last, company) VALUES ('Ann','A','d','t','s','l','p','q','c'),"
      " ('Bea','B','d','t','s','l','Meike','q','c'), ('Cem','C','d','t','s','l','p','q','c')"));
  server::InstructorAccess access({"ausbilder", "pw"});
  const auto table = server::DisplayTable(db, access);
  const auto w =
      servertest::Do(table, "POST", "/internal-login/", "username=ausbilder&password=pw");
  EXPECT_EQ(w.body, "CONTENT Cem Bea Ann");
  const std::string cookie(w.Header("Set-Cookie"));
  ASSERT_EQ(cookie.rfind("session=", 0), 0u);
  const std::string id = cookie.substr(8, 64);
  auto r = http::MakeRequest("GET", "/internal-login/");
  r.headers.emplace_back("Cookie", "session=" + id);
  http::ResponseRecorder shown;
  table(shown, r);
  EXPECT_EQ(shown.body, "CONTENT Cem Bea Ann");

  const auto search = server::DisplaySearchResults(db);
  EXPECT_EQ(servertest::Do(search, "POST", "/search/", "search=mei").body, "ROWS Bea");
  EXPECT_EQ(servertest::Do(search, "POST", "/search/", "search=").body, "ROWS Cem Bea Ann");
  EXPECT_EQ(servertest::Do(search, "POST", "/search/", "search=%27").body, "ROWS");
}

}  // namespace
