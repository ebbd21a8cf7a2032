// The seal through the real binary and database: a submitted briefing is sealed, its seal
// shows on the sheet, in the export and the table, "/verify/" and scripts/verify find and
// name every change made as the database's root, and an older database without the seal
// table records as before.
#include "tests/app/app_support.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>

namespace app {
namespace {

using support::http::Client;
using support::http::Fields;

// Submits briefings through the form of a running server and checks their seals from several
// sides: the pages, the export, scripts/verify and the seal table itself. The fixture's submit
// takes the session's open briefing, draws a code for each participant against it and then posts
// the form; the client has to be signed in first. Changes to stored data are made through admin_,
// past the server, and then both the page and the script must name them. The script's exit status
// tells three outcomes apart: 0 for an unchanged record, 1 for a difference found, 2 for a check
// that could not be made.
Fields concat(std::initializer_list<Fields> parts) {
  Fields out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// scripts/verify on the test instance, with the checker this build made: its exit status
// and what it printed.
std::pair<int, std::string> runVerify(const std::string& extra = "") {
  // The variable is set for this one command. The paths are quoted here, but extra goes in as it
  // is, so callers quote what holds spaces, as they do for a seal or a settings file.
  const std::string command = "QUENDRAL_VERIFY_BIN='" + std::string(QUENDRAL_BINARY_DIR) +
                              "/quendral-verify' '" + std::string(QUENDRAL_SOURCE_DIR) +
                              "/scripts/verify' " + extra + " 2>&1";
  FILE* out = popen(command.c_str(), "r");
  // No test expects -1, so a script that could not be started fails the caller's check and shows
  // this text.
  if (out == nullptr) return {-1, "popen failed"};
  std::string text;
  // The output is read to its end before pclose, so a long report neither blocks the script on a
  // full pipe nor gets cut off.
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), out)) text.append(buf.data(), n);
  const int status = pclose(out);
  // pclose returns a wait status, not the exit code, so it has to be unpacked. A script ended by a
  // signal has no exit code and counts as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The id of the session's open briefing, which its form carries.
std::string openBriefing(Client& c) {
  auto form = c.Get("/new-briefing/");
  EXPECT_TRUE(form);
  // Empty when there was no answer; the callers stop on that. ASSERT cannot be used here, since it
  // returns without a value.
  return form ? AttrOfId(form->body, "briefing", "data-briefing") : std::string();
}

class Seal : public AppTest {
 protected:
  // Signs in and stores one briefing of the given participants through the form.
  void submit(Client& c, const std::vector<std::string>& names) {
    // Each briefing in a hall of its own, so the table and the sheet tell them apart.
    Fields form = BriefingFields("Ina", "Lehr", "2026-12-21", "09:00", "Bayern",
                                 "Halle " + std::to_string(++briefings_));
    const std::string briefing = openBriefing(c);
    // A fatal failure leaves submit alone and not the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(briefing.empty());
    form.push_back({"briefing", briefing});
    for (const auto& name : names) {
      // The code is issued for the same briefing that the form names, one code per participant.
      auto code = AddParticipant(c, {{"briefing", briefing}});
      ASSERT_TRUE(code) << code.error().message;
      // The digits before the first "-" are the participant's number, under which the form carries
      // the fields: a code that begins "42-" gives 42.
      const long long n = std::stoll(code->substr(0, code->find('-')));
      form = concat({form, ParticipantFields(n, name, "Teil", "Bau GmbH")});
    }
    auto r = c.Post("/submit-form/", form);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->status, 200);
  }

  std::string verifyPage(Client& c) {
    auto r = c.Get("/verify/");
    EXPECT_TRUE(r) << r.error().message;
    // With no answer the caller gets an empty page, on which its search for a text then fails.
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << server_->Proc().Stderr();
    return r->body;
  }

  // Starts at 0 for each test, as GoogleTest builds a new fixture every time, but runs on within
  // one: in EveryChangeAsRootIsFoundAndNamed the second case uses "Halle 4" to "Halle 6".
  int briefings_ = 0;

  // Read straight from the table, so the expected labels do not come from the pages under test.
  // Anything but exactly one row is a failure and gives an empty string.
  std::string hashOf(long long seq) {
    auto rows =
        admin_->Query("SELECT hash FROM quendral.briefing_seal WHERE seq = " + std::to_string(seq));
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && rows->size() == 1 ? *(*rows)[0][0] : std::string();
  }
};

TEST_F(Seal, ASubmittedBriefingIsSealedShownEverywhereAndChecksIntact) {
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  Client c;
  ASSERT_TRUE(SignIn(c));
  // Two briefings with two and one participants: entries 1 and 2 come under seal 1, entry 3 under
  // seal 2. The counts and the export lines below follow from this.
  ASSERT_NO_FATAL_FAILURE(submit(c, {"Anna", "Bert"}));
  ASSERT_NO_FATAL_FAILURE(submit(c, {"Cem"}));
  // A label is the seal's number and the first 16 characters of its hash, and it has to look the
  // same wherever it is shown.
  const std::string label1 = "Nr. 1 · " + hashOf(1).substr(0, 16);
  const std::string label2 = "Nr. 2 · " + hashOf(2).substr(0, 16);

  const std::string page = verifyPage(c);
  EXPECT_NE(page.find("Der Nachweis ist unverändert: 2 Unterweisungen, 3 Einträge, letztes "
                      "Siegel " +
                      label2 + "."),
            std::string::npos)
      << page;
  const auto [status, out] = runVerify();
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Der Nachweis ist unverändert: 2 Unterweisungen, 3 Einträge"),
            std::string::npos)
      << out;
  const auto [keptStatus, keptOut] = runVerify("--kept '" + label1 + "'");
  EXPECT_EQ(keptStatus, 0) << keptOut;
  EXPECT_NE(keptOut.find("Das außen aufbewahrte Siegel stimmt überein."), std::string::npos);
  // The record itself is intact; the status is 1 because the seal kept outside does not match the
  // stored one.
  const auto [wrongStatus, wrongOut] = runVerify("--kept 'Nr. 1 · 0123456789abcdef'");
  EXPECT_EQ(wrongStatus, 1) << wrongOut;
  // The database a settings file names, its account read from the file as text.
  const auto settings = server_->Dir().Path() / "quendral.conf";
  {
    // The inner block closes the file before the script reads it. The comment, the unrelated
    // setting, the bare user and the quoted password are the forms the script has to cope with.
    std::ofstream conf(settings);
    conf << "# a settings file\nQUENDRAL_LISTEN=:8080\nDB_USER=" << accounts_.user << "\nDB_PASS=\""
         << accounts_.password << "\"\nQUENDRAL_DB_ADDRS=127.0.0.1:3306\n";
  }
  const auto [namedStatus, namedOut] = runVerify("'" + settings.string() + "'");
  EXPECT_EQ(namedStatus, 0) << namedOut;
  {
    std::ofstream conf(settings);
    // The same account with a wrong password, so the login alone can be what fails.
    conf << "DB_USER=" << accounts_.user << "\nDB_PASS=wrong\n";
  }
  const auto [deniedStatus, deniedOut] = runVerify("'" + settings.string() + "'");
  EXPECT_EQ(deniedStatus, 2) << "a check that cannot log in could not check: " << deniedOut;

  // The sheet's footer, the export's last column, the table's sheet links.
  auto sheet = c.Get("/attendance/?id=1");
  ASSERT_TRUE(sheet);
  EXPECT_NE(sheet->body.find("Siegel: <span class=\"seal\">" + label1 + "</span>"),
            std::string::npos)
      << sheet->body;
  auto csv = c.Get("/export/");
  ASSERT_TRUE(csv);
  const auto lines = Lines(csv->body);
  // A heading and three entries.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(";company;thema;siegel\r")) << "the topic, then the seal";
  EXPECT_TRUE(lines[1].starts_with("3;") && lines[1].ends_with(";" + label2 + "\r")) << lines[1];
  EXPECT_TRUE(lines[3].starts_with("1;") && lines[3].ends_with(";" + label1 + "\r")) << lines[3];
  auto table = c.Get("/internal-login/");
  ASSERT_TRUE(table);
  EXPECT_NE(table->body.find("title=\"Siegel " + label2 + "\">Nachweis drucken"),
            std::string::npos);
  EXPECT_NE(table->body.find("title=\"Siegel " + label1 + "\">Nachweis drucken"),
            std::string::npos);
  EXPECT_NE(table->body.find("href=\"/verify/\""), std::string::npos);
  auto latest = c.Get("/latest-seal/");
  ASSERT_TRUE(latest);
  EXPECT_NE(latest->body.find(label2), std::string::npos) << latest->body;

  // A client that never signed in gets the sign-in area and no seal from either address.
  Client stranger;
  for (const char* target : {"/verify/", "/latest-seal/"}) {
    auto refused = stranger.Get(target);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(IsSignInArea(refused->body)) << target;
    EXPECT_EQ(refused->body.find("Siegel Nr."), std::string::npos);
  }
}

// Each change as the database's root makes it: found and named by the page and the script.
TEST_F(Seal, EveryChangeAsRootIsFoundAndNamed) {
  struct Case {
    std::string name;
    std::string sql;
    std::string finding;
  };
  // Three briefings stand when the change is made: Anna and Bert are entries 1 and 2 under seal 1,
  // Cem is 3 under seal 2, Dora is 4 under seal 3. So Bert's deletion is reported as entry 2, and
  // the foreign row becomes entry 5.
  const Case cases[] = {
      {"a name changed",
       "UPDATE quendral.quendral SET participant_last = 'Meier' WHERE participant_first = 'Bert'",
       "Unterweisung ab Eintrag 1 (Siegel Nr. 1): Einträge wurden geändert"},
      {"a row deleted", "DELETE FROM quendral.quendral WHERE participant_first = 'Bert'",
       "Unterweisung ab Eintrag 1 (Siegel Nr. 1): 1 Eintrag fehlt (gelöscht: 2)."},
      {"a foreign row",
       "INSERT INTO quendral.quendral (instructor_first, instructor_last, date, time, state, "
       "location, participant_first, participant_last, company) VALUES ('Ina', 'Lehr', "
       "'2026-12-21', '09:00', 'Bayern', 'Halle 1', 'Fritz', 'Fremd', 'Bau GmbH')",
       "Eintrag 5: von keinem Siegel gedeckt, also außerhalb von Quendral gespeichert"},
      {"a seal deleted", "DELETE FROM quendral.briefing_seal WHERE seq = 2",
       "Siegel Nr. 2 fehlt: es wurde gelöscht."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a new server on an emptied table, so one change cannot show up in the next
    // case's findings.
    if (server_) server_.reset();
    ASSERT_NO_FATAL_FAILURE(StartWith({}));
    Client c;
    ASSERT_TRUE(SignIn(c));
    ASSERT_NO_FATAL_FAILURE(submit(c, {"Anna", "Bert"}));
    ASSERT_NO_FATAL_FAILURE(submit(c, {"Cem"}));
    // With a third briefing seal 2 lies in the middle, and its deletion leaves a gap between seals
    // 1 and 3.
    ASSERT_NO_FATAL_FAILURE(submit(c, {"Dora"}));
    ASSERT_TRUE(admin_->Exec(tc.sql));
    const std::string page = verifyPage(c);
    EXPECT_NE(page.find("Der Nachweis wurde verändert"), std::string::npos) << page;
    // The headline alone would pass for any change; the finding must be the one that fits this
    // case.
    EXPECT_NE(page.find(tc.finding), std::string::npos) << page;
    const auto [status, out] = runVerify();
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(tc.finding), std::string::npos) << out;
  }
}

// Submissions from many clients at once: every one sealed, one chain without a break.
TEST_F(Seal, ConcurrentSubmissionsAreAllSealedInOneChain) {
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  constexpr int kClients = 8;
  // One client per thread, each with a session and an open briefing of its own.
  std::vector<Client> clients(kClients);
  std::vector<Fields> forms(kClients);
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(SignIn(clients[i]));
  }
  // Each session's codes are issued first, then all submit at once.
  for (int i = 0; i < kClients; ++i) {
    const std::string briefing = openBriefing(clients[i]);
    ASSERT_FALSE(briefing.empty());
    auto code = AddParticipant(clients[i], {{"briefing", briefing}});
    ASSERT_TRUE(code);
    const long long n = std::stoll(code->substr(0, code->find('-')));
    forms[i] = concat({BriefingFields("Ina", "Lehr", "2026-12-21", "09:00", "Bayern",
                                      "Halle " + std::to_string(i)),
                       ParticipantFields(n, "P" + std::to_string(i), "Teil", "Bau GmbH"),
                       {{"briefing", briefing}}});
  }
  std::vector<std::thread> threads;
  // Counted by all threads, hence atomic. The threads make no assertions; the count is checked
  // after they have been joined.
  std::atomic<int> stored{0};
  for (int i = 0; i < kClients; ++i) {
    // The number is captured by value because the loop goes on changing it. Each thread touches
    // its own client and form and nothing of the others'.
    threads.emplace_back([&, i] {
      auto r = clients[i].Post("/submit-form/", forms[i]);
      if (r && r->status == 200) ++stored;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), kClients);
  auto rows = admin_->Count();
  ASSERT_TRUE(rows);
  auto seals = admin_->Query("SELECT COUNT(*), MIN(seq), MAX(seq) FROM quendral.briefing_seal");
  ASSERT_TRUE(seals);
  // Each briefing has a single participant here, so rows and briefings are the same number.
  EXPECT_EQ(*(*seals)[0][0], std::to_string(*rows)) << "one seal per stored briefing";
  EXPECT_EQ(*(*seals)[0][1], "1");
  // With eight briefings the seals run from 1 to 8, and eight distinct numbers in that range leave
  // no gap. That the links of the chain fit together is left to runVerify below.
  EXPECT_EQ(*(*seals)[0][2], std::to_string(*rows));
  const auto [status, out] = runVerify();
  EXPECT_EQ(status, 0) << out;
}

// An older database: no seal table. Quendral says so once at start-up and records as before;
// the check cannot be made and says why.
TEST_F(Seal, AnOlderDatabaseWithoutTheSealTableRecordsAsBefore) {
  ASSERT_TRUE(admin_->Reset({}));
  // Renamed rather than dropped, so the table comes back as it was.
  ASSERT_TRUE(admin_->Exec("RENAME TABLE quendral.briefing_seal TO quendral.briefing_seal_away"));
  struct PutBack {
    Admin& admin;
    // Runs on every way out of the test, a failed ASSERT included, so later tests find the table
    // again.
    ~PutBack() {
      (void)admin.Exec("RENAME TABLE quendral.briefing_seal_away TO quendral.briefing_seal");
    }
  } putBack{*admin_};
  // Started after the table is out of the way, since the notice is given at start-up.
  auto started = Server::Start({StandardEnv(accounts_), false, true, {}});
  ASSERT_TRUE(started) << started.error().message;
  server_ = std::move(*started);
  ASSERT_TRUE(server_->Proc().WaitForStderr("stored without a seal", kDeadline));
  Client c;
  ASSERT_TRUE(SignIn(c));
  ASSERT_NO_FATAL_FAILURE(submit(c, {"Anna", "Bert"}));
  auto count = admin_->Count();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
  const std::string err = server_->Proc().Stderr();
  // The first and the last occurrence are the same place, so the notice stands there once, even
  // after a briefing was stored.
  EXPECT_EQ(err.find("stored without a seal"), err.rfind("stored without a seal")) << "said once";
  EXPECT_NE(err.find("briefing_seal"), std::string::npos) << err;
  // In the log's own form, with its date and time, like every other line.
  const std::size_t at = err.find("stored without a seal");
  // The character after the last newline before the notice, or 0 when the notice is on the first
  // line. What lies between there and the notice must begin with date and time.
  const std::size_t lineStart =
      err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
  EXPECT_TRUE(std::regex_search(err.substr(lineStart, at - lineStart),
                                std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << err.substr(lineStart, at - lineStart);
  const std::string page = verifyPage(c);
  EXPECT_NE(page.find("Die Prüfung war nicht möglich: Die Datenbank hat keine Siegel-Tabelle"),
            std::string::npos)
      << page;
  auto sheet = c.Get("/attendance/?id=1");
  ASSERT_TRUE(sheet);
  EXPECT_NE(sheet->body.find("Siegel: keines"), std::string::npos);
  const auto [status, out] = runVerify();
  // Neither intact nor changed: without the table there was nothing to check against.
  EXPECT_EQ(status, 2) << out;
}

}  // namespace
}  // namespace app
