// Submission, table and search against a throwaway database on the private server.
#include "packages/server/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/mysql/mysql.hpp"
#include "platform/sync/within.hpp"
#include "tests/server/fixture.hpp"
#include "tests/support/commit_cutter.hpp"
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

  // Starts the relay that can cut commits, and a handle on the scratch database that
  // reaches it through the relay.
  void StartRelay() {
    auto started = support::CommitCutter::Start();
    ASSERT_TRUE(started) << started.error().message;
    relay = std::move(*started);
    auto settings = support::AppSettings(scratch->Name());
    ASSERT_TRUE(settings) << settings.error().message;
    settings->port = relay->Port();
    auto handle = std::make_shared<data::DB>(scratch->Name(),
                                             platform::mysql::Pool::Make(std::move(*settings)));
    cut = std::move(handle);
  }

  std::unique_ptr<support::CommitCutter> relay;
  std::shared_ptr<const data::DB> cut;
  std::optional<support::ScratchDatabase> scratch;
  std::shared_ptr<const data::DB> db;
  server::State state;
};

constexpr std::string_view kForm =
    "instructor-first=Ina&instructor-last=Berg&date=2026-01-02&time=09%3A30&state=NRW&"
    "location=Halle&participant-first-42=Max&participant-last-42=Meier&"
    "participant-company-42=ACME&participant-first-43=Eva&participant-last-43=Roth&"
    "participant-company-43=Beta";

TEST_F(Submit, StoresTheCarriedNumbersOnceAndLogsTheBriefing) {
  const auto add = server::AddParticipant(state);
  (void)servertest::DoHtmx(add);
  (void)servertest::DoHtmx(add);
  const auto submit = server::SubmitForm(state, db);
  std::string log;
  http::ResponseRecorder w;
  {
    servertest::CaptureLog capture;
    w = servertest::Do(submit, "POST", "/submit-form/", kForm);
    log = capture.Text();
  }
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "STORED 2 02.01.2026 Halle|CONTENT Ina Ina");
  EXPECT_EQ(Rows(), 2u);
  EXPECT_EQ(servertest::WithoutLogPrefix(log),
            "&{{Ina Berg} 2026-01-02 09:30 NRW Halle [{42 {Max Meier} ACME []} "
            "{43 {Eva Roth} Beta []}]}\n");
  {
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.briefings.OfSession(""), nullptr) << "the next briefing starts afresh";
  }

  // The same form again stores nothing and says so, naming the numbers.
  const auto again = servertest::DoHtmx(submit, "POST", "/submit-form/", kForm);
  EXPECT_EQ(
      again.body.rfind("NOTHING-STORED Die Teilnehmer Nr. 42, 43 sind bereits gespeichert", 0), 0u)
      << again.body;
  EXPECT_EQ(again.Header("HX-Retarget"), "#submit-status");
  EXPECT_EQ(Rows(), 2u);
}

TEST_F(Submit, AFailedStoreIsShownLoggedAndCanBeSentAgain) {
  const auto add = server::AddParticipant(state);
  (void)servertest::DoHtmx(add);
  (void)servertest::DoHtmx(add);
  const auto submit = server::SubmitForm(state, db);
  Privilege("REVOKE", "INSERT");
  std::string log;
  http::ResponseRecorder w;
  {
    servertest::CaptureLog capture;
    w = servertest::DoHtmx(submit, "POST", "/submit-form/", kForm);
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
  EXPECT_NE(log.find("*DB.WriteBriefing: "), std::string::npos) << log;
  {
    std::lock_guard lock(state.mu);
    ASSERT_EQ(state.briefings.OfSession("")->Participants().size(), 2u);
    for (const auto& p : state.briefings.OfSession("")->Participants())
      EXPECT_FALSE(p.storing) << p.number;
  }

  // A whole load gets the form again, with the notice above it.
  const auto whole = servertest::Do(submit, "POST", "/submit-form/", kForm);
  EXPECT_EQ(whole.body.rfind("NOT-STORED ", 0), 0u) << whole.body;
  EXPECT_NE(whole.body.find("FORM 43 42 43"), std::string::npos) << whole.body;

  Privilege("GRANT", "INSERT");
  const auto resent = servertest::Do(submit, "POST", "/submit-form/", kForm);
  EXPECT_EQ(resent.body, "STORED 2 02.01.2026 Halle|CONTENT Ina Ina");
  EXPECT_EQ(Rows(), 2u);
}

// Exactly the open numbers a form carries are stored: a number is carried when any of its
// three fields is in the request, even empty; the others stay open for the page that
// holds them; withdrawn numbers and numbers written otherwise are never stored.
TEST_F(Submit, StoresExactlyTheOpenNumbersTheFormCarries) {
  const auto add = server::AddParticipant(state);
  for (int i = 0; i < 4; ++i) (void)servertest::DoHtmx(add);  // 42 … 45
  const auto withdraw = server::WithdrawParticipant(state);
  (void)servertest::DoHtmx(withdraw, "POST", "/withdraw-participant/", "participant=45");
  const auto submit = server::SubmitForm(state, db);
  std::string log;
  {
    servertest::CaptureLog capture;
    const auto w =
        servertest::Do(submit, "POST", "/submit-form/",
                       "instructor-first=Ina&instructor-last=Berg&date=d&time=t&state=s&location=l&"
                       "participant-company-43=&participant-first-042=X&participant-first-45=Wd&"
                       "participant-last-42=Roth&participant-first-999=Z");
    EXPECT_EQ(w.body, "STORED 2 d l|CONTENT Ina Ina");
    log = capture.Text();
  }
  EXPECT_EQ(servertest::WithoutLogPrefix(log),
            "&{{Ina Berg} d t s l [{42 { Roth}  []} {43 { }  []}]}\n");
  auto rows = scratch->Query("SELECT participant_first, participant_last, company FROM " +
                             scratch->Name() + " ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (support::Row{"", "Roth", ""}));
  EXPECT_EQ((*rows)[1], (support::Row{"", "", ""}));
  {
    std::lock_guard lock(state.mu);
    // 44 was not carried and stays open; 45 stays withdrawn until the briefing closes.
    ASSERT_EQ(state.briefings.OfSession("")->Participants().size(), 2u);
    EXPECT_EQ(state.briefings.OfSession("")->Participants()[0].number, 44);
    EXPECT_FALSE(state.briefings.OfSession("")->Participants()[0].storing);
    EXPECT_TRUE(state.briefings.OfSession("")->Participants()[1].withdrawn);
    // The briefing is still open: what was typed stays for the page holding 44.
    EXPECT_EQ(state.briefings.OfSession("")->Draft().FirstName, "Ina");
  }

  // A request carrying nothing open (an image pointing here, a GET) stores nothing.
  for (const char* method : {"GET", "HEAD", "POST"}) {
    const auto w = servertest::DoHtmx(submit, method, "/submit-form/");
    EXPECT_EQ(w.body, "NOTHING-STORED Das Formular enthält keinen offenen Teilnehmer.") << method;
  }
  EXPECT_EQ(Rows(), 2u);
  // A withdrawn number is called withdrawn, not stored: while its briefing is open and
  // after it was stored.
  EXPECT_EQ(servertest::DoHtmx(submit, "POST", "/submit-form/", "participant-first-45=Wd").body,
            "NOTHING-STORED Teilnehmer Nr. 45 wurde entfernt und nicht gespeichert.");
  const auto last = servertest::Do(submit, "POST", "/submit-form/",
                                   "instructor-first=Ina&participant-first-44=Ute");
  EXPECT_EQ(last.body, "STORED 1  |CONTENT Ina Ina Ina");
  EXPECT_EQ(Rows(), 3u);
  {
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.briefings.OfSession(""), nullptr)
        << "the withdrawn number leaves with the briefing";
  }
  EXPECT_EQ(servertest::DoHtmx(submit, "POST", "/submit-form/",
                               "participant-first-42=X&participant-first-45=Wd")
                .body,
            "NOTHING-STORED Die Teilnehmer Nr. 42 sind bereits gespeichert, von einer anderen "
            "Seite oder einem früheren Senden. Nichts wurde doppelt gespeichert. Teilnehmer Nr. "
            "45 wurde entfernt und nicht gespeichert.");
}

// A failed store gives back exactly its numbers, whatever ran meanwhile: another page's
// submission does not take them, and the resend stores them once under its own briefing.
TEST_F(Submit, AFailedStoreGivesBackItsNumbersToItsOwnPage) {
  const auto add = server::AddParticipant(state);
  for (int i = 0; i < 3; ++i) (void)servertest::DoHtmx(add);  // 42, 43, 44
  const auto submit = server::SubmitForm(state, db);
  const std::string first =
      "instructor-first=Ina&instructor-last=Berg&date=d1&time=t&state=s&location=l&"
      "participant-first-42=Max&participant-first-43=Eva";
  Privilege("REVOKE", "INSERT");
  const auto failed = servertest::DoHtmx(submit, "POST", "/submit-form/", first);
  EXPECT_EQ(failed.body.rfind("NOT-STORED ", 0), 0u) << failed.body;
  Privilege("GRANT", "INSERT");
  // Another page on the same briefing, holding only 44.
  const auto other =
      servertest::Do(submit, "POST", "/submit-form/",
                     "instructor-first=Olaf&instructor-last=Ost&date=d2&time=t&state=s&location=l&"
                     "participant-first-44=Udo");
  EXPECT_EQ(other.body, "STORED 1 d2 l|CONTENT Olaf");
  const auto resent = servertest::Do(submit, "POST", "/submit-form/", first);
  EXPECT_EQ(resent.body, "STORED 2 d1 l|CONTENT Ina Ina Olaf");
  auto rows = scratch->Query("SELECT instructor_first, date, participant_first FROM " +
                             scratch->Name() + " ORDER BY participant_first");
  ASSERT_TRUE(rows) << rows.error().message;
  const std::vector<support::Row> want = {
      {"Ina", "d1", "Eva"}, {"Ina", "d1", "Max"}, {"Olaf", "d2", "Udo"}};
  EXPECT_EQ(*rows, want);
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
    (void)servertest::DoHtmx(add);
    http::ResponseRecorder w;
    {
      servertest::CaptureLog capture;
      w = servertest::DoHtmx(submit, "POST", "/submit-form/", kForm);
    }
    EXPECT_EQ(w.body, c.want);
    EXPECT_EQ(Rows(), 0u);
  }
}

// A submission whose commit goes through but whose answer is lost: settled at once when
// the database answers, else held (neither given back nor taken by another page) until
// the resend settles it. Nothing is ever stored twice.
TEST_F(Submit, ALostCommitAnswerIsSettledAndNeverStoredTwice) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  const auto submit = server::SubmitForm(state, cut);
  const auto add = server::AddParticipant(state);
  for (int i = 0; i < 4; ++i) (void)servertest::DoHtmx(add);  // 42 … 45

  relay->CutNextCommit(support::CommitCutter::Cut::kAfterCommit);
  EXPECT_EQ(servertest::DoHtmx(submit, "POST", "/submit-form/", kForm).body,
            "STORED 2 02.01.2026 Halle|CONTENT Ina Ina");
  EXPECT_EQ(relay->Cuts(), 1);
  EXPECT_EQ(Rows(), 2u);

  const std::string form = "instructor-first=Ida&participant-first-44=Kim&participant-first-45=Lea";
  ASSERT_TRUE(cut->ReadAll());  // a pooled connection for the store, before new ones are refused
  relay->Refuse(true);
  relay->CutNextCommit(support::CommitCutter::Cut::kAfterCommit);
  const auto unsettled = servertest::DoHtmx(submit, "POST", "/submit-form/", form);
  EXPECT_EQ(unsettled.body.rfind("NOT-STORED Die Verbindung zur Datenbank ist beim Speichern "
                                 "abgerissen",
                                 0),
            0u)
      << unsettled.body;
  EXPECT_EQ(Rows(), 4u) << "the commit went through";
  // Held: another page cannot take the numbers, which are not called stored yet, and they
  // cannot be withdrawn.
  EXPECT_EQ(servertest::DoHtmx(submit, "POST", "/submit-form/", "participant-first-44=X")
                .body.rfind("NOTHING-STORED Die Teilnehmer Nr. 44 werden gerade gespeichert", 0),
            0u);
  (void)servertest::DoHtmx(server::WithdrawParticipant(state), "POST", "/withdraw-participant/",
                           "participant=45");
  {
    std::lock_guard lock(state.mu);
    ASSERT_EQ(state.briefings.OfSession("")->Participants().size(), 2u);
    for (const auto& p : state.briefings.OfSession("")->Participants()) {
      EXPECT_TRUE(p.storing) << p.number;
      EXPECT_FALSE(p.withdrawn) << p.number;
    }
  }

  relay->Refuse(false);
  const auto resent = servertest::DoHtmx(submit, "POST", "/submit-form/", form);
  EXPECT_EQ(
      resent.body.rfind("NOTHING-STORED Die Teilnehmer Nr. 44, 45 sind bereits gespeichert", 0), 0u)
      << resent.body;
  EXPECT_EQ(Rows(), 4u);
  std::lock_guard lock(state.mu);
  EXPECT_EQ(state.briefings.OfSession(""), nullptr);
}

// A lost commit answer whose commit never happened: while it cannot be settled the
// numbers are said to be still storing, never stored; once settled they are open again
// and the same form stores them, once.
TEST_F(Submit, ALostCommitThatNeverHappenedIsStoredByTheResend) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  const auto submit = server::SubmitForm(state, cut);
  const auto add = server::AddParticipant(state);
  for (int i = 0; i < 2; ++i) (void)servertest::DoHtmx(add);  // 42, 43

  ASSERT_TRUE(cut->ReadAll());  // a pooled connection for the store, before new ones are refused
  relay->Refuse(true);
  relay->CutNextCommit(support::CommitCutter::Cut::kBeforeCommit);
  const auto lost = servertest::DoHtmx(submit, "POST", "/submit-form/", kForm);
  EXPECT_EQ(lost.body.rfind("NOT-STORED Die Verbindung zur Datenbank ist beim Speichern", 0), 0u)
      << lost.body;
  EXPECT_EQ(Rows(), 0u);
  const auto early = servertest::DoHtmx(submit, "POST", "/submit-form/", kForm);
  EXPECT_EQ(
      early.body.rfind("NOTHING-STORED Die Teilnehmer Nr. 42, 43 werden gerade gespeichert", 0), 0u)
      << early.body;
  EXPECT_EQ(early.body.find("bereits gespeichert"), std::string::npos) << early.body;

  relay->Refuse(false);
  EXPECT_EQ(servertest::DoHtmx(submit, "POST", "/submit-form/", kForm).body,
            "STORED 2 02.01.2026 Halle|CONTENT Ina Ina");
  EXPECT_EQ(Rows(), 2u);
  const auto again = servertest::DoHtmx(submit, "POST", "/submit-form/", kForm);
  EXPECT_EQ(
      again.body.rfind("NOTHING-STORED Die Teilnehmer Nr. 42, 43 sind bereits gespeichert", 0), 0u)
      << again.body;
  EXPECT_EQ(Rows(), 2u);
}

// A database that stops answering right after it committed (its process stopped): the
// submission still answers within its wait, saying what was stored, with the list it could
// not read; the rows are there once, and nothing stays held for them.
TEST_F(Submit, ADatabaseThatStopsAnsweringRightAfterTheCommitDoesNotHoldThePage) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  // Room for the store on a loaded machine; what the test checks does not depend on it.
  state.stores.wait = std::chrono::milliseconds(3000);
  const auto add = server::AddParticipant(state);
  for (int i = 0; i < 2; ++i) (void)servertest::DoHtmx(add);  // 42, 43
  const auto submit = server::SubmitForm(state, cut);

  relay->CutNextCommit(support::CommitCutter::Cut::kStallAfterCommit);
  std::promise<http::ResponseRecorder> answered;
  auto answer = answered.get_future();
  bool inTime = false;
  std::string log;
  {
    servertest::CaptureLog capture;
    std::thread sender(
        [&] { answered.set_value(servertest::DoHtmx(submit, "POST", "/submit-form/", kForm)); });
    // Far beyond the wait: only a page held until the database answers again misses it.
    inTime = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(relay->Stalled()) << "the commit was never answered";
    relay->Stall(false);
    sender.join();
    log = capture.Text();
  }
  ASSERT_TRUE(inTime) << "no answer while the database did not answer after its commit";
  const auto w = answer.get();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "STORED 2 02.01.2026 Halle|CONTENT unread");
  EXPECT_EQ(w.Header("HX-Push-Url"), "/internal-login/");
  EXPECT_NE(servertest::WithoutLogPrefix(log).find(
                "SubmitForm: the table after the store: the database did not answer within "
                "3000 ms\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Rows(), 2u);
  {
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.briefings.OfSession(""), nullptr) << "nothing is held for the stored numbers";
  }
  EXPECT_EQ(servertest::DoHtmx(submit, "POST", "/submit-form/", kForm)
                .body.rfind("NOTHING-STORED Die Teilnehmer Nr. 42, 43 sind bereits gespeichert", 0),
            0u);
  EXPECT_EQ(Rows(), 2u);
  // The table read given up on goes on once the database answers; the test ends after it,
  // as what it reads and renders with is gone once the process ends.
  EXPECT_TRUE(
      platform::sync::WaitForWork(std::chrono::steady_clock::now() + std::chrono::seconds(30)))
      << "the read given up on never ended";
}

TEST_F(Submit, FailedReadsAreLoggedAndRenderedWithoutTheList) {
  server::InstructorAccess access({"ausbilder", "pw"});
  const auto id = access.SignIn("ausbilder", "pw");
  ASSERT_TRUE(id);
  (void)servertest::DoHtmx(server::AddParticipant(state));
  Privilege("REVOKE", "SELECT");
  // A sealed store reads the chain's head and its own rows: an account that cannot read
  // stores nothing (never a row without its seal), and the number stays open.
  const auto refused = servertest::DoHtmx(server::SubmitForm(state, db), "POST", "/submit-form/",
                                          "instructor-first=Ina&participant-first-42=P");
  EXPECT_EQ(refused.body.rfind("NOT-STORED ", 0), 0u) << refused.body;
  // Where the database has no seal table the store needs no read: it is stored, and only
  // the table's read fails.
  auto older = std::make_shared<data::DB>(*db);
  older->SetUnsealed("no seal table");
  struct Case {
    http::Handler handler;
    std::string target, body, want, logged;
  };
  const Case cases[] = {
      {server::SubmitForm(state, older), "/submit-form/",
       "instructor-first=Ina&participant-first-42=P", "STORED 1  |CONTENT unread",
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
      w = servertest::DoHtmx(c.handler, "POST", c.target, c.body);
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
  EXPECT_EQ(servertest::DoHtmx(search, "POST", "/search/", "search=mei").body, "ROWS Bea");
  EXPECT_EQ(servertest::DoHtmx(search, "POST", "/search/", "search=").body, "ROWS Cem Bea Ann");
  EXPECT_EQ(servertest::DoHtmx(search, "POST", "/search/", "search=%27").body, "ROWS");
  // A whole load (a search without scripts) gets the table view with the rows found.
  EXPECT_EQ(servertest::Do(search, "POST", "/search/", "search=mei").body, "CONTENT Bea");
}

}  // namespace
