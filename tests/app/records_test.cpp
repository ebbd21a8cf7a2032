// The record for audits over HTTP: the attendance sheet of one briefing, the CSV export
// (all rows and a search's), and the table and search paged past 500 rows.
#include "tests/app/app_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

namespace app {
namespace {

using support::http::Client;
using support::http::Fields;
using support::http::Response;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kHeader =
    "id;instructor_first;instructor_last;date;time;state;location;participant_first;"
    "participant_last;company;thema;siegel\r\n";

// The hidden fields of the form in the row that loads older rows, in page order.
Fields moreFields(const std::string& body) {
  Fields out;
  const auto at = body.find("id=\"more-rows\"");
  if (at == std::string::npos) return out;
  const std::string row = body.substr(at, body.find("</tr>", at) - at);
  static const std::regex re(R"re(<input type="hidden" name="([a-z]+)" value="([^"]*)")re");
  for (std::sregex_iterator it(row.begin(), row.end(), re), end; it != end; ++it) {
    out.emplace_back((*it)[1].str(), (*it)[2].str());
  }
  return out;
}

std::string rowCount(const std::string& body) {
  static const std::regex re(R"re(<p id="row-count"[^>]*>\s*([^<]*?)\s*</p>)re");
  std::smatch m;
  return std::regex_search(body, m, re) ? m[1].str() : std::string();
}

class Records : public AppTest {};

// Rows 1-2, 3-5 and 6 are three briefings: consecutive rows that share instructor, date,
// time, state and place. Row 6 has row 1's instructor but is not next to it.
TEST_F(Records, AttendanceSheetHoldsTheBriefingsRows) {
  ASSERT_NO_FATAL_FAILURE(StartWith({
      {1, "Ina", "Lehr", "Anna", "Meier", "Nord"},
      {2, "Ina", "Lehr", "Bert", "Bauer", "Ost"},
      {3, "Karl", "Stein", "Cem", "Yılmaz", "Süd & Co"},
      {4, "Karl", "Stein", "Dora", "<Dorn>", "West"},
      {5, "Karl", "Stein", "Emil", "Erb", "Mitte"},
      {6, "Ina", "Lehr", "Fritz", "Fink", "Nord"},
  }));
  Client c;
  ASSERT_TRUE(SignIn(c));

  auto table = c.Get("/internal-login/");
  ASSERT_TRUE(table);
  static const std::regex link(R"re(href="/attendance/\?id=([0-9]+)")re");
  std::vector<std::string> links;
  for (std::sregex_iterator it(table->body.begin(), table->body.end(), link), end; it != end;
       ++it) {
    links.push_back((*it)[1].str());
  }
  EXPECT_EQ(links, (std::vector<std::string>{"6", "5", "2"})) << "one link per briefing";

  struct Case {
    std::string id;
    std::vector<long long> rows;
    std::string instructor;
  };
  const Case cases[] = {
      {"3", {3, 4, 5}, "Karl Stein"}, {"4", {3, 4, 5}, "Karl Stein"},
      {"5", {3, 4, 5}, "Karl Stein"}, {"1", {1, 2}, "Ina Lehr"},
      {"6", {6}, "Ina Lehr"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("id " + tc.id);
    auto sheet = c.Get("/attendance/?id=" + tc.id);
    ASSERT_TRUE(sheet) << sheet.error().message;
    EXPECT_EQ(sheet->status, 200);
    EXPECT_EQ(sheet->Header("Content-Type"), "text/html; charset=utf-8");
    const std::string& b = sheet->body;
    EXPECT_EQ(RowIds(b), tc.rows);
    for (const std::string& want :
         {std::string("Nachweis über die Unterweisung"), tc.instructor, std::string("02.01.2026"),
          std::string("09:00"), std::string("Bayern"), std::string("Halle 1"),
          std::string("Inhalt / Thema"), std::string("Unterschrift")}) {
      EXPECT_NE(b.find(want), std::string::npos) << want;
    }
    EXPECT_EQ(b.find("2026-01-02"), std::string::npos) << "the date is shown the German way";
  }
  // The participants in order, numbered from 1, names escaped.
  auto sheet = c.Get("/attendance/?id=4");
  ASSERT_TRUE(sheet);
  const std::string& b = sheet->body;
  const auto cem = b.find("Yılmaz"), dora = b.find("&lt;Dorn&gt;"), emil = b.find("Erb");
  ASSERT_NE(cem, std::string::npos);
  EXPECT_LT(cem, dora);
  EXPECT_LT(dora, emil);
  EXPECT_NE(b.find("Süd &amp; Co"), std::string::npos);
  EXPECT_NE(b.find("<td class=\"nr\">3</td>"), std::string::npos);
  EXPECT_EQ(b.find("<Dorn>"), std::string::npos);

  // An id without a row, or no id at all, is a page that says so.
  for (const char* target : {"/attendance/?id=99", "/attendance/?id=abc", "/attendance/",
                             "/attendance/?id=9223372036854775807"}) {
    SCOPED_TRACE(target);
    auto missing = c.Get(target);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(HasId(missing->body, "attendance-missing")) << missing->body;
    EXPECT_TRUE(RowIds(missing->body).empty());
  }

  Client stranger;
  auto refused = stranger.Get("/attendance/?id=4");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(IsSignInArea(refused->body));
  EXPECT_EQ(refused->body.find("Karl"), std::string::npos);
}

TEST_F(Records, ExportIsCSVWithEveryRowNewestFirst) {
  ASSERT_NO_FATAL_FAILURE(StartWith({
      {1, "Ina", "Lehr", "Anna", "Meier", "Nord"},
      {2, "Jörg", "Größe", "Łukasz", "Żółć", "Çelik Ünal"},
      {3, "Ina", "Lehr", "say \"hi\"", "a;b", "line\nfeed"},
      {7, "=SUM(A1)", "+49", "-5", "@home", "\tTab"},
      {8, "Ina", "Lehr", "\rCR", "a-b", "x=1"},
  }));
  Client c;
  ASSERT_TRUE(SignIn(c));
  auto r = c.Get("/export/");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(std::regex_match(
      r->Header("Content-Disposition"),
      std::regex(R"re(attachment; filename="unterweisungen-[0-9]{4}-[0-9]{2}-[0-9]{2}\.csv")re")))
      << r->Header("Content-Disposition");
  const std::string briefing = ";2026-01-02;09:00;Bayern;Halle 1;";
  const std::string want =
      std::string(kBOM) + std::string(kHeader) + "8;Ina;Lehr" + briefing +
      "\"'\rCR\";a-b;x=1;;\r\n" + "7;'=SUM(A1);'+49" + briefing + "'-5;'@home;'\tTab;;\r\n" +
      "3;Ina;Lehr" + briefing + "\"say \"\"hi\"\"\";\"a;b\";\"line\nfeed\";;\r\n" + "2;Jörg;Größe" +
      briefing + "Łukasz;Żółć;Çelik Ünal;;\r\n" + "1;Ina;Lehr" + briefing + "Anna;Meier;Nord;;\r\n";
  EXPECT_EQ(r->body, want);

  // The table's own values pass as well: nothing in the briefing columns needs a guard.
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.quendral"));
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.briefing_topic"));
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.briefing_name_gram"));
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.briefing_name"));
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.briefing_name_cover"));
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.briefing_number"));
  auto empty = c.Get("/export/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, std::string(kBOM) + std::string(kHeader));

  Client stranger;
  auto refused = stranger.Get("/export/");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(IsSignInArea(refused->body));
}

// The export of a search holds exactly the rows the search shows, in the same order.
TEST_F(Records, ExportOfASearchHoldsWhatTheSearchFinds) {
  ASSERT_NO_FATAL_FAILURE(StartWith({
      {1, "Jörg", "Größe", "Anna", "Meier", "Nord"},
      {2, "Ina", "Lehr", "aXn", "Roth", "Sued"},
      {3, "Meike", "Schulz", "Tom", "Berg", "Ost"},
      {4, "Karl", "Stein", "Jo", "Ohmeier", "Mitte"},
      {5, "Ina", "Lehr", "Sean", "O'Brien", "Meierei"},
  }));
  Client c;
  ASSERT_TRUE(SignIn(c));
  struct Case {
    std::string query;  // as a browser sends it
    std::string search;
  };
  const Case cases[] = {
      {"mei", "mei"},         {"a_n", "a_n"}, {"%27", "'"},       {"Gr%C3%B6%C3%9Fe", "Größe"},
      {"Meierei", "Meierei"}, {"", ""},       {"+Lehr", " Lehr"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("search '" + tc.search + "'");
    auto shown = c.Post("/search/", {{"search", tc.search}});
    ASSERT_TRUE(shown);
    auto exported = c.Get("/export/?search=" + tc.query);
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->status, 200);
    const std::string head = std::string(kBOM) + std::string(kHeader);
    EXPECT_EQ(exported->body.substr(0, head.size()), head);
    std::vector<long long> ids;
    const auto lines = Lines(exported->body.substr(head.size()));
    for (const auto& line : lines) ids.push_back(std::stoll(line));
    EXPECT_EQ(ids, RowIds(shown->body));
  }
}

// 501 rows: the first answer holds the newest 500 and says how many there are; the 501st
// comes with the next page; none twice, none missing. The search pages the same way.
TEST_F(Records, TableAndSearchPagePastFiveHundredRows) {
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  const auto fill = [&](int from, int to) {
    return admin_->Exec(
        "INSERT INTO quendral.quendral (id, instructor_first, instructor_last, date, time, state,"
        " location, participant_first, participant_last, company) SELECT seq, 'Ina', 'Lehr',"
        " '2026-01-02', '09:00', 'Bayern', 'Halle 1', CONCAT('P', seq),"
        " IF(seq % 2 = 0, 'Even', 'Odd'), 'Firma' FROM quendral.seq_" +
        std::to_string(from) + "_to_" + std::to_string(to));
  };
  {
    auto filled = fill(1, 500);
    ASSERT_TRUE(filled) << filled.error().message;
  }
  Client c;
  ASSERT_TRUE(SignIn(c));

  // 500 rows are one page, as ever.
  auto page = c.Get("/internal-login/");
  ASSERT_TRUE(page);
  EXPECT_EQ(RowIds(page->body).size(), 500u);
  EXPECT_EQ(rowCount(page->body), "500 Einträge");
  EXPECT_FALSE(HasId(page->body, "more-rows"));

  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.quendral"));
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.briefing_topic"));
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.briefing_name_gram"));
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.briefing_name"));
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.briefing_name_cover"));
  ASSERT_TRUE(admin_->Exec("TRUNCATE TABLE quendral.briefing_number"));
  ASSERT_TRUE(fill(1, 500));
  // The 501st row comes from a submission, which carries the participant it stores.
  auto code = AddParticipant(c);
  ASSERT_TRUE(code) << code.error().message;
  const std::string n = code->substr(0, code->find('-'));
  std::vector<long long> want(501);
  for (int i = 0; i < 501; ++i) want[i] = 501 - i;

  struct Case {
    std::string name;
    std::function<platform::Result<Response>()> first;
    bool view;  // the first answer is the view with its count, not rows alone
  };
  const Case cases[] = {
      {"submission",
       [&] {
         return c.Post("/submit-form/", {{"participant-first-" + n, "P501"},
                                         {"participant-last-" + n, "Odd"},
                                         {"participant-company-" + n, "Firma"}});
       },
       true},
      {"table", [&] { return c.Get("/internal-login/"); }, true},
      {"search",
       [&] {
         return c.Post("/search/", {{"search", "p"}}, {{"HX-Request", "true"}});
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto first = tc.first();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->status, 200);
    std::vector<long long> ids = RowIds(first->body);
    ASSERT_EQ(ids.size(), 500u);
    if (tc.view) {
      EXPECT_EQ(rowCount(first->body), "500 von 501 Einträgen");
    }
    EXPECT_EQ(AttrOfId(first->body, "more-rows", "data-total"), "501");
    const Fields more = moreFields(first->body);
    ASSERT_EQ(more.size(), 4u) << first->body.substr(first->body.size() - 2000);

    // With the page script: the next rows and no further loading row.
    auto next = c.Post("/older-rows/", more, {{"HX-Request", "true"}});
    ASSERT_TRUE(next);
    EXPECT_EQ(RowIds(next->body), std::vector<long long>{1});
    EXPECT_FALSE(HasId(next->body, "more-rows"));
    EXPECT_EQ(next->body.find("<html"), std::string::npos);
    for (const long long id : RowIds(next->body)) ids.push_back(id);
    EXPECT_EQ(ids, want);
    EXPECT_EQ(std::set<long long>(ids.begin(), ids.end()).size(), 501u);

    // Without it: a whole page of the older rows that says where they stand.
    auto plain = c.Post("/older-rows/", more);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->body.find("<html"), std::string::npos);
    EXPECT_EQ(RowIds(plain->body), std::vector<long long>{1});
    EXPECT_EQ(rowCount(plain->body), "Einträge 501 bis 501 von 501");
  }

  // A search pages over the rows it finds, and only those: 251 odd rows are one page;
  // with 500 more, 751 take two.
  auto odd = c.Post("/search/", {{"search", "odd"}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(RowIds(odd->body).size(), 251u);
  EXPECT_FALSE(HasId(odd->body, "more-rows"));
  ASSERT_TRUE(fill(502, 1001));
  ASSERT_TRUE(admin_->Exec("UPDATE quendral.quendral SET participant_last = 'Odd' WHERE id > 501"));
  auto first = c.Post("/search/", {{"search", "odd"}});
  ASSERT_TRUE(first);
  std::vector<long long> ids = RowIds(first->body);
  EXPECT_EQ(ids.size(), 500u);
  EXPECT_EQ(AttrOfId(first->body, "more-rows", "data-total"), "751");
  auto rest = c.Post("/older-rows/", moreFields(first->body), {{"HX-Request", "true"}});
  ASSERT_TRUE(rest);
  EXPECT_FALSE(HasId(rest->body, "more-rows"));
  for (const long long id : RowIds(rest->body)) ids.push_back(id);
  std::vector<long long> odds;
  for (long long id = 1001; id >= 502; --id) odds.push_back(id);
  for (long long id = 501; id >= 1; id -= 2) odds.push_back(id);
  EXPECT_EQ(ids, odds);
}

// The server keeps its parsed templates only once their files are 2 s old; until then
// every page is rendered anew and none is kept. Waits (up to a deadline) till they are.
void awaitSettledTemplates(const std::filesystem::path& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    bool settled = true;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      struct stat st {};
      if (stat(entry.path().c_str(), &st) != 0) continue;
      for (const timespec& t : {st.st_mtim, st.st_ctim}) {
        settled =
            settled && (now.tv_sec - t.tv_sec) * 1000 + (now.tv_nsec - t.tv_nsec) / 1000000 > 2500;
      }
    }
    if (settled) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the template files did not settle";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The newest page is served again between loads only while nothing it shows changed:
// each change another process could make (here the administrator's connection) is on the
// next load, whole and from the page script, and a load after it shows the same.
TEST_F(Records, TheNewestPageShowsEachChangeOnTheNextLoad) {
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  const auto fill = [&](int from, int to) {
    return admin_->Exec(
        "INSERT INTO quendral.quendral (id, instructor_first, instructor_last, date, time, state,"
        " location, participant_first, participant_last, company) SELECT seq, 'Ina', 'Lehr',"
        " '2026-01-02', '09:00', 'Bayern', 'Halle 1', CONCAT('P', seq), 'Last', 'Firma'"
        " FROM quendral.seq_" +
        std::to_string(from) + "_to_" + std::to_string(to));
  };
  // Ids 1 and 590 are taken by stores that commit later than the rows above them.
  ASSERT_TRUE(fill(2, 589));
  ASSERT_TRUE(fill(591, 700));
  ASSERT_NO_FATAL_FAILURE(awaitSettledTemplates(server_->Dir().Path() / "templates"));
  Client c;
  ASSERT_TRUE(SignIn(c));
  const auto load = [&](bool htmx) {
    return htmx ? c.Get("/internal-login/", {{"HX-Request", "true"}}) : c.Get("/internal-login/");
  };
  auto first = load(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(RowIds(first->body).size(), 500u);
  EXPECT_EQ(rowCount(first->body), "500 von 698 Einträgen");
  for (int i = 0; i < 3; ++i) {
    auto again = load(false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, first->body) << "load " << i + 2;
  }

  std::set<long long> stored;
  for (long long id = 2; id <= 700; ++id) stored.insert(id);
  stored.erase(590);
  struct Case {
    std::string name;
    std::string sql;
    std::string shown;  // in the page after the change
    long long added = 0, removed = 0;
  };
  const std::string row =
      ", 'Ina', 'Lehr', '2026-01-02', '09:00', 'Bayern', 'Halle 1', '%', 'Last', 'Firma')";
  const auto insert = [&](long long id, std::string_view first) {
    std::string values = row;
    values.replace(values.find('%'), 1, first);
    return "INSERT INTO quendral.quendral VALUES (" + std::to_string(id) + values;
  };
  const Case cases[] = {
      {"a row committed late under a lower id", insert(590, "Spät"), ">Spät<", 590},
      {"a row stored by another process", insert(701, "Neu"), ">Neu<", 701},
      {"a row committed late below the page", insert(1, "Alt"), "", 1},
      {"a row changed by hand",
       "UPDATE quendral.quendral SET participant_last = 'Anders' WHERE id = 650", ">Anders<"},
      {"a topic",
       "INSERT INTO quendral.briefing_topic (briefing_id, topic) VALUES (640, 'Leitern')",
       "Thema:</span> Leitern"},
      {"a seal",
       "INSERT INTO quendral.briefing_seal VALUES (1, 701, 701, '701', 0, REPEAT('0', 64), "
       "REPEAT('a', 64), '2026-01-02T09:00:00Z')",
       "title=\"Siegel Nr. 1 · aaaaaaaaaaaaaaaa\""},
      {"a row removed", "DELETE FROM quendral.quendral WHERE id = 701", "", 0, 701},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(admin_->Exec(tc.sql));
    if (tc.added != 0) stored.insert(tc.added);
    if (tc.removed != 0) stored.erase(tc.removed);
    std::vector<long long> want(stored.rbegin(), std::next(stored.rbegin(), 500));
    std::string count;
    for (const bool htmx : {true, false, false}) {
      auto page = load(htmx);
      ASSERT_TRUE(page);
      EXPECT_EQ(RowIds(page->body), want) << htmx;
      if (!tc.shown.empty()) {
        EXPECT_NE(page->body.find(tc.shown), std::string::npos) << htmx;
      }
      EXPECT_EQ(page->body.find("<html") != std::string::npos, !htmx);
      if (count.empty()) count = rowCount(page->body);
      EXPECT_EQ(rowCount(page->body), count);
    }
  }
  auto last = load(false);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body.find(">Neu<"), std::string::npos);
  EXPECT_NE(last->body.find(">Spät<"), std::string::npos);
}

}  // namespace
}  // namespace app
