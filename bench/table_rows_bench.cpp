// The table page's rows from the database to template values, both ways the server has:
// through briefings (ReadOlder, then ToValue of the list) and straight from the result
// (ReadOlderInto a TableRows). Each page read is the table's newest 501 rows with their
// topics, or the same by a search; the figure is this process's CPU (the client's share of
// the read and the values), not the database's. Run against a private instance whose
// briefing table holds rows, with DB_USER / DB_PASS of the application's account:
//   BENCH_SEARCH=Mustermann table_rows_bench   (empty or unset: the table as opened)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "packages/data/db.hpp"
#include "packages/data/digest.hpp"
#include "packages/server/values.hpp"

namespace {

constexpr std::size_t kRead = 501;  // a page and the row that tells older ones remain
constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();

std::shared_ptr<data::DB> db;
std::string search;

// As before: the rows become briefings, whose strings then become the values.
void ThroughBriefings(benchmark::State& state) {
  for (auto _ : state) {
    auto page = db->ReadOlder(search, kTop, kRead);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    auto digest = data::RowsDigest(*page);
    page->pop_back();
    auto values = server::ToValue(*page);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(ThroughBriefings);

// Straight from the result into the values' arena.
void StraightFromTheResult(benchmark::State& state) {
  for (auto _ : state) {
    server::TableRows page;
    page.Reserve(kRead);
    if (auto read = db->ReadOlderInto(search, kTop, kRead, page); !read) {
      state.SkipWithError(read.error().message.c_str());
      return;
    }
    auto digest = page.Digest();
    page.DropLast();
    auto values = page.Values();
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(StraightFromTheResult);

}  // namespace

int main(int argc, char** argv) {
  if (const char* s = std::getenv("BENCH_SEARCH")) search = s;
  auto opened = data::OpenDB("quendral");
  if (!opened) {
    std::fprintf(stderr, "table_rows_bench: %s\n", opened.error().message.c_str());
    return 1;
  }
  db = std::move(*opened);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  db.reset();
  return 0;
}
