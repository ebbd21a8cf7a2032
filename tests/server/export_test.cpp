// The record's reads against a real table of many rows: the export read in ranges on
// several connections, an export whose database goes away after its first batch, and
// the attendance sheet's briefing gathered in batches both ways from one row, and older
// rows asked for with forged numbers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/server/records.hpp"
#include "platform/mysql/mysql.hpp"
#include "tests/server/fixture.hpp"
#include "tests/support/commit_cutter.hpp"
#include "tests/support/db_env.hpp"

namespace {

namespace http = platform::http;

// A recorder that calls back once the first piece of a streamed body is made: the moment
// a download has begun and can no longer answer with an error status.
class WatchedRecorder : public http::ResponseRecorder {
 public:
  std::function<void()> afterFirstPiece;
  void Stream(http::BodySource next) override {
    bool first = true;
    http::ResponseRecorder::Stream([&](std::string& out) {
      const http::Piece p = next(out);
      if (first && afterFirstPiece) afterFirstPiece();
      first = false;
      return p;
    });
  }
};

class RecordReads : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENDRAL_REQUIRE_DB();
    servertest::UseTemplates();
    auto created = support::ScratchDatabase::Create();
    ASSERT_TRUE(created) << created.error().message;
    scratch.emplace(std::move(*created));
    auto started = support::CommitCutter::Start();
    ASSERT_TRUE(started) << started.error().message;
    relay = std::move(*started);
    auto settings = support::AppSettings(scratch->Name());
    ASSERT_TRUE(settings) << settings.error().message;
    settings->port = relay->Port();
    auto handle = std::make_shared<data::DB>(scratch->Name(),
                                             platform::mysql::Pool::Make(std::move(*settings)));
    db = std::move(handle);
  }

  // Rows with the ids from..to, participant "P<id>"; the briefing's columns from the
  // arguments, so neighbouring ranges can be one briefing or two.
  void fill(long long from, long long to, const std::string& instructor = "Ina",
            const std::string& time = "09:00") {
    const auto done = scratch->Exec(
        "INSERT INTO " + scratch->Name() +
        " (id, instructor_first, instructor_last, date, time, state, location, participant_first,"
        " participant_last, company) SELECT seq, '" +
        instructor + "', 'Lehr', '2026-01-02', '" + time +
        "', 'Bayern', 'Halle 1', CONCAT('P', seq), 'Teil', 'Firma' FROM seq_" +
        std::to_string(from) + "_to_" + std::to_string(to));
    ASSERT_TRUE(done) << done.error().message;
  }

  // The first column of every line after the header.
  static std::vector<long long> csvIds(const std::string& body) {
    std::vector<long long> ids;
    std::size_t at = body.find("\r\n");
    while (at != std::string::npos && at + 2 < body.size()) {
      ids.push_back(std::stoll(body.substr(at + 2, body.find(';', at + 2) - at - 2)));
      at = body.find("\r\n", at + 2);
    }
    return ids;
  }

  std::optional<support::ScratchDatabase> scratch;
  std::unique_ptr<support::CommitCutter> relay;
  std::shared_ptr<const data::DB> db;
};

// Ids in three clusters far apart: the ranges cut from the lowest to the highest id are
// mostly empty, a few hold far more than a batch. Every row comes once, newest first.
TEST_F(RecordReads, ExportHoldsEveryRowOnceNewestFirstWhateverTheGapsBetweenIds) {
  ASSERT_NO_FATAL_FAILURE(fill(1, 12000));
  ASSERT_NO_FATAL_FAILURE(fill(500000, 500003));
  ASSERT_NO_FATAL_FAILURE(fill(2000000, 2007000));
  const auto r = servertest::Do(server::ExportCSV(db), "GET", "/export/");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.cut);
  std::vector<long long> want;
  for (long long id = 2007000; id >= 2000000; --id) want.push_back(id);
  for (long long id = 500003; id >= 500000; --id) want.push_back(id);
  for (long long id = 12000; id >= 1; --id) want.push_back(id);
  EXPECT_EQ(csvIds(r.body), want);
}

// Once the download has begun its status is sent: a read that fails later must cut the
// body short (no last chunk, so the browser reports the download failed), never end it
// as if every row had come.
TEST_F(RecordReads, AnExportWhoseReadFailsAfterTheFirstBatchIsCutShortAndLogged) {
  ASSERT_NO_FATAL_FAILURE(fill(1, 60000));
  servertest::CaptureLog log;
  WatchedRecorder w;
  w.afterFirstPiece = [&] {
    relay->Refuse(true);
    relay->CutAll();
  };
  server::ExportCSV(db)(w, http::MakeRequest("GET", "/export/"));
  relay->Refuse(false);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.cut) << "the download must not look complete";
  const std::vector<long long> ids = csvIds(w.body);
  EXPECT_LT(ids.size(), 60000u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i], 60000 - static_cast<long long>(i)) << "no row missing before the cut";
  }
  // Reads run ahead of the download: the cut meets a range's rows or, read just before it,
  // their seals; either is the read that failed, and is what the log names.
  const std::string logged = servertest::WithoutLogPrefix(log.Text());
  EXPECT_TRUE(logged.starts_with("ExportCSV: *DB.ReadOlder: ") ||
              logged.starts_with("ExportCSV: SealsOf: "))
      << logged;
}

// A briefing of 450 rows from row 1001 to 1450 between two others: from any of its rows
// the sheet gathers exactly those, past the reads' batches of 200 either way.
TEST_F(RecordReads, TheSheetGathersAWholeBriefingFromAnyOfItsRows) {
  ASSERT_NO_FATAL_FAILURE(fill(1, 1000, "Karl"));
  ASSERT_NO_FATAL_FAILURE(fill(1001, 1450));
  ASSERT_NO_FATAL_FAILURE(fill(1451, 1460, "Ina", "10:00"));
  struct Case {
    long long id;
    long long first, last;  // the rows gathered; 0, 0 for none
  };
  const Case cases[] = {
      {1001, 1001, 1450}, {1200, 1001, 1450}, {1201, 1001, 1450}, {1450, 1001, 1450},
      {1000, 1, 1000},    {1, 1, 1000},       {1455, 1451, 1460}, {1461, 0, 0},
      {0, 0, 0},          {-7, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("row " + std::to_string(tc.id));
    auto rows = server::ReadBriefingOf(*db, tc.id);
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<long long> got, want;
    for (const auto& b : *rows) got.push_back(b.Participants.front().ID);
    for (long long id = tc.first; tc.first != 0 && id <= tc.last; ++id) want.push_back(id);
    EXPECT_EQ(got, want);
  }
}

// The numbers of the form that loads older rows come back from the client and can be
// anything: each is read as a number or falls back, a forged one changes at most what
// the count says, and none reaches the statement as text or overflows the count.
TEST_F(RecordReads, OlderRowsTakeForgedNegativeAndMalformedNumbers) {
  ASSERT_NO_FATAL_FAILURE(fill(1, 1200));
  servertest::WriteTemplate(
      "table.html",
      "{{define \"paged-page\"}}COUNT {{.Count}} ROWS{{range .Rows}}{{range .Participants}} "
      "{{.ID}}{{end}}{{end}}{{if .More}} MORE {{.More.Before}} {{.More.Total}} "
      "{{.More.Next}}{{end}}{{end}}"
      "{{define \"rows\"}}ROWS{{range .}}{{range .Participants}} {{.ID}}{{end}}{{end}}{{end}}"
      "{{define \"more\"}} MORE {{.Before}} {{.Total}} {{.Next}}{{end}}");
  const auto ids = [](long long from, long long to) {
    std::string out;
    for (long long id = from; id >= to; --id) out += " " + std::to_string(id);
    return out;
  };
  struct Case {
    std::string form, count, rows, more;
  };
  const Case cases[] = {
      {"before=701&total=1200&first=501", "Einträge 501 bis 1.000 von 1.200", ids(700, 201),
       " MORE 201 1200 1001"},
      {"before=201&total=1200&first=1001", "Einträge 1.001 bis 1.200 von 1.200", ids(200, 1), ""},
      {"before=abc&total=1200&first=1", "500 von 1.200 Einträgen", ids(1200, 701),
       " MORE 701 1200 501"},
      {"before=&total=&first=", "500 von 500 Einträgen", ids(1200, 701), " MORE 701 0 501"},
      {"before=99999999999999999999&total=1200", "500 von 1.200 Einträgen", ids(1200, 701),
       " MORE 701 1200 501"},
      {"before=-5&total=1200&first=501", "Einträge 501 bis 500 von 1.200", "", ""},
      {"before=701&total=-3&first=501", "Einträge 501 bis 1.000 von 1.000", ids(700, 201),
       " MORE 201 -3 1001"},
      {"before=701&total=999999999999&first=501", "Einträge 501 bis 1.000 von 999.999.999.999",
       ids(700, 201), " MORE 201 999999999999 1001"},
      {"before=701&total=1200&first=-100", "500 von 1.200 Einträgen", ids(700, 201),
       " MORE 201 1200 501"},
      {"before=701 OR 1=1&total=1200", "500 von 1.200 Einträgen", ids(1200, 701),
       " MORE 701 1200 501"},
      {"before=701&search=%27 OR 1=1 --&total=1200&first=501", "Einträge 501 bis 500 von 1.200", "",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.form);
    const auto page = servertest::Do(server::DisplayOlderRows(db), "POST", "/older-rows/", tc.form);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "COUNT " + tc.count + " ROWS" + tc.rows + tc.more);
    const auto rows =
        servertest::DoHtmx(server::DisplayOlderRows(db), "POST", "/older-rows/", tc.form);
    EXPECT_EQ(rows.status, 200);
    EXPECT_EQ(rows.body, "ROWS" + tc.rows + tc.more);
  }
  // A first row number near the largest there is stays a number: the count and the next
  // page's number are never negative.
  const auto far = servertest::Do(server::DisplayOlderRows(db), "POST", "/older-rows/",
                                  "before=701&total=1200&first=9223372036854775807");
  EXPECT_EQ(far.status, 200);
  const std::string count = far.body.substr(0, far.body.find(" ROWS"));
  EXPECT_EQ(count.find('-'), std::string::npos) << count;
  const std::string next = far.body.substr(far.body.rfind(' ') + 1);
  EXPECT_NE(next.front(), '-') << next;
}

}  // namespace
