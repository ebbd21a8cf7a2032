// The name search at size, run by bench/tools/search.sh on a private instance whose
// briefing table that script has filled:
//   search_bench index     empties the name index and indexes every row, as Quendral does
//                          for rows stored before the index; prints the time and the size
//   search_bench measure   each search as "/search/" makes it (the first page of 500,
//                          and the count when there are more), reading every row (as
//                          without the index) and through the index; prints both and
//                          whether they found the same ids
// With DB_ADMIN_USER / DB_ADMIN_PASS (to empty the index and read its size) and
// DB_USER / DB_PASS (the application's account, as Quendral opens it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "packages/data/db.hpp"
#include "packages/data/names_index.hpp"
#include "platform/mysql/mysql.hpp"

namespace {

constexpr std::size_t kPageRows = 500;  // the table's page
constexpr int kRequests = 10;

int fail(const std::string& what, const platform::Error& e) {
  std::fprintf(stderr, "search_bench: %s: %s\n", what.c_str(), e.message.c_str());
  return 1;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// What one search gives: the first page's ids and the count ("/search/" counts only when
// there is more than a page).
struct Found {
  std::vector<std::int64_t> ids;
  std::int64_t count = 0;
  bool operator==(const Found&) const = default;
};

// Where the time of the last search went: the page, the count.
double pageMs = 0;
double countMs = 0;

platform::Result<Found> search(const data::DB& db, const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  countMs = 0;
  auto page = db.ReadOlder(name, std::numeric_limits<std::int64_t>::max(), kPageRows + 1);
  if (!page) return std::unexpected(page.error());
  Found found;
  for (const auto& b : *page) found.ids.push_back(b.Participants.front().ID);
  found.count = static_cast<std::int64_t>(page->size());
  pageMs = msSince(start);
  if (page->size() > kPageRows) {
    found.ids.pop_back();
    const auto counting = std::chrono::steady_clock::now();
    auto count = db.CountByName(name);
    countMs = msSince(counting);
    if (!count) return std::unexpected(count.error());
    found.count = *count;
  }
  return found;
}

struct Timed {
  Found found;
  double p50 = 0;
  double slowest = 0;
  double pageP50 = 0;
  double countP50 = 0;
};

platform::Result<Timed> timed(const data::DB& db, const std::string& name) {
  Timed t;
  auto warm = search(db, name);  // the pages it reads come into the buffer pool
  if (!warm) return std::unexpected(warm.error());
  t.found = std::move(*warm);
  std::vector<double> ms, pages, counts;
  for (int i = 0; i < kRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto again = search(db, name);
    ms.push_back(msSince(start));
    pages.push_back(pageMs);
    counts.push_back(countMs);
    if (!again) return std::unexpected(again.error());
    if (!(*again == t.found)) return platform::Fail("the same search found other rows");
  }
  std::sort(ms.begin(), ms.end());
  std::sort(pages.begin(), pages.end());
  std::sort(counts.begin(), counts.end());
  t.p50 = ms[(ms.size() - 1) / 2];
  t.pageP50 = pages[(pages.size() - 1) / 2];
  t.countP50 = counts[(counts.size() - 1) / 2];
  t.slowest = ms.back();
  return t;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "index" && mode != "measure") {
    std::fprintf(stderr, "usage: search_bench index|measure\n");
    return 2;
  }
  platform::mysql::Settings admin;
  admin.user = env("DB_ADMIN_USER");
  admin.password = env("DB_ADMIN_PASS");
  admin.database = "quendral";
  auto conn = platform::mysql::Connection::Open(admin);
  if (!conn) return fail("admin connection", conn.error());
  auto opened = data::OpenDB("quendral");
  if (!opened) return fail("open", opened.error());
  const std::shared_ptr<data::DB> db = *opened;
  if (db->Names() == nullptr) {
    std::fprintf(stderr, "search_bench: no name index: %s\n", db->Unindexed().c_str());
    return 1;
  }
  std::int64_t rows = 0;
  {
    auto n = db->CountAll();
    if (!n) return fail("count", n.error());
    rows = *n;
  }

  if (mode == "index") {
    for (const char* sql : {"TRUNCATE TABLE briefing_name_gram", "TRUNCATE TABLE briefing_name",
                            "TRUNCATE TABLE briefing_name_cover"}) {
      if (auto done = conn->Execute(sql); !done) return fail(sql, done.error());
    }
    const auto start = std::chrono::steady_clock::now();
    auto indexed = data::IndexNames(*db);
    if (!indexed) return fail("index", indexed.error());
    const double took = msSince(start) / 1000;
    if (auto done = conn->Execute("ANALYZE TABLE briefing_name_gram, briefing_name, quendral");
        !done) {
      return fail("analyze", done.error());
    }
    auto size = conn->Query(
        "SELECT (SELECT COUNT(*) FROM briefing_name_gram), (SELECT SUM(n) FROM "
        "briefing_name_gram), (SELECT COUNT(*) FROM briefing_name), (SELECT SUM(LENGTH(ids)) FROM "
        "briefing_name_gram) + (SELECT SUM(LENGTH(ids)) FROM briefing_name), (SELECT "
        "SUM(data_length + index_length) / 1048576 FROM information_schema.TABLES WHERE "
        "table_schema = 'quendral' AND table_name IN ('briefing_name_gram', 'briefing_name', "
        "'briefing_name_cover')), (SELECT (data_length + index_length) / 1048576 FROM "
        "information_schema.TABLES WHERE table_schema = 'quendral' AND table_name = 'quendral')");
    if (!size) return fail("size", size.error());
    auto next = size->Next();
    if (!next || !*next) return fail("size", {"no row"});
    const auto text = [&](std::size_t i) { return std::string(size->Text(i)); };
    std::printf(
        "| %lld | %.1f s | %s names, %s gram entries listing %s names, %.1f MB of lists | %s MiB "
        "| %s MiB |",
        static_cast<long long>(*indexed), took, text(2).c_str(), text(0).c_str(), text(1).c_str(),
        std::atof(text(3).c_str()) / 1e6, text(4).c_str(), text(5).c_str());
    std::printf("\n");
    return 0;
  }

  auto covered = data::NamesIndexed(*db);
  if (!covered) return fail("covered", covered.error());
  if (!*covered) {
    std::fprintf(stderr, "search_bench: the index does not hold every row; run index first\n");
    return 1;
  }
  // The index's own share: whether it holds every row, and the rows a search finds.
  {
    std::vector<double> check, narrow;
    std::size_t offered = 0;
    for (int i = 0; i < kRequests; ++i) {
      auto start = std::chrono::steady_clock::now();
      (void)data::NamesIndexed(*db);
      check.push_back(msSince(start));
      start = std::chrono::steady_clock::now();
      auto c = data::NameMatches(*db, "zander", std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max());
      narrow.push_back(msSince(start));
      offered = c ? c->size() : 0;
    }
    std::sort(check.begin(), check.end());
    std::sort(narrow.begin(), narrow.end());
    std::fprintf(
        stderr,
        "index check p50 %.2f ms; rows of \"zander\" from the index p50 %.2f ms (%zu rows)\n",
        check[(check.size() - 1) / 2], narrow[(narrow.size() - 1) / 2], offered);
  }
  // The same database read as without the index.
  auto scan = std::make_shared<data::DB>(*db);
  scan->SetNames(nullptr, scan->Unindexed());
  int differ = 0;
  for (const char* name : {"zander", "nobody", "Teilnehmer12345", "ausbilder3", "er"}) {
    auto before = timed(*scan, name);
    if (!before) return fail(std::string("scan ") + name, before.error());
    auto after = timed(*db, name);
    if (!after) return fail(std::string("index ") + name, after.error());
    const bool same = before->found == after->found;
    differ += same ? 0 : 1;
    std::printf("| %lld | \"%s\" | %lld | %.1f / %.1f | %.1f / %.1f (page %.1f, count %.1f) | %s |",
                static_cast<long long>(rows), name, static_cast<long long>(after->found.count),
                before->p50, before->slowest, after->p50, after->slowest, after->pageP50,
                after->countP50, same ? "same" : "DIFFERENT");
    std::printf("\n");
  }
  return differ == 0 ? 0 : 1;
}
