// The check of the record at size: fills the database of a private instance with N rows in
// briefings of ten, each sealed as a store would seal it, then checks the whole record as
// "/verify/" does and prints the time and the memory it took. Run by bench/tools/seal.sh.
//   seal_bench ROWS     with DB_ADMIN_USER / DB_ADMIN_PASS (to fill) and DB_USER / DB_PASS
// It empties quendral.quendral and quendral.briefing_seal of that instance first.
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "packages/data/db.hpp"
#include "packages/data/seal.hpp"
#include "packages/data/verify.hpp"
#include "platform/mysql/mysql.hpp"

namespace {

// Scans /proc/self/status for the line that starts with field and reads the number behind it.
// Callers pass the colon too, as in "VmRSS:"; atol skips the blanks after it and stops at the
// unit. Gives -1 when no line matches.
long rssKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Adds the quotes and escapes nothing, so the text must hold no quote or backslash of its own; the
// generated names and places hold none.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

int fail(const std::string& what, const platform::Error& e) {
  std::fprintf(stderr, "seal_bench: %s: %s\n", what.c_str(), e.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const long long total = argc > 1 ? std::atoll(argv[1]) : 1000000;
  constexpr long long kPerBriefing = 10;
  // Must stay a multiple of kPerBriefing: the flush below tests the last id of a briefing, which
  // moves in steps of ten.
  constexpr long long kPerInsert = 2000;
  platform::mysql::Settings admin;
  admin.user = std::getenv("DB_ADMIN_USER") ? std::getenv("DB_ADMIN_USER") : "";
  admin.password = std::getenv("DB_ADMIN_PASS") ? std::getenv("DB_ADMIN_PASS") : "";
  admin.database = "quendral";
  auto conn = platform::mysql::Connection::Open(admin);
  if (!conn) return fail("admin connection", conn.error());
  for (const char* sql : {"TRUNCATE TABLE quendral", "TRUNCATE TABLE briefing_seal"}) {
    if (auto done = conn->Execute(sql); !done) return fail(sql, done.error());
  }

  const auto filling = std::chrono::steady_clock::now();
  // Each seal takes in the hash of the one before it; the first has none, so the chain starts from
  // the fixed genesis hash.
  std::string prev(data::kGenesisHash);
  std::string rows, seals;
  long long seq = 0;
  const std::string at = "2026-12-21T06:40:00Z";
  for (long long id = 1; id <= total; id += kPerBriefing) {
    // The last briefing may be shorter: with 25 rows the ids run 1 to 10, 11 to 20 and 21 to 25,
    // and the third hasher is told 5 rows.
    const long long last = std::min(total, id + kPerBriefing - 1);
    data::SealHasher hasher(prev, ++seq, at, 0, static_cast<std::size_t>(last - id + 1));
    std::vector<std::int64_t> ids;
    for (long long r = id; r <= last; ++r) {
      const std::string first = "Vorname" + std::to_string(r);
      const std::string lastName = "Nachname" + std::to_string(r % 977);
      const std::string hall = "Halle " + std::to_string(seq % 50);
      // These are views, so hall, first and lastName are named locals that outlive them. The same
      // array feeds the hash and the INSERT, in the same order, so what is sealed is what is
      // stored.
      const std::array<std::string_view, 9> fields = {
          "Ina", "Lehr", "2026-12-21", "09:00", "Bayern", hall, first, lastName, "Bau GmbH"};
      hasher.AddRow(r, fields);
      ids.push_back(r);
      rows += rows.empty() ? "" : ",";
      rows += "(" + std::to_string(r);
      for (const auto f : fields) rows += "," + quoted(std::string(f));
      rows += ")";
    }
    const std::string hash = hasher.Finish();
    seals += seals.empty() ? "" : ",";
    // The sequence number, previous hash and time must be the ones the hasher was given, or the
    // check would compute another hash.
    seals += "(" + std::to_string(seq) + "," + std::to_string(id) + "," + std::to_string(last) +
             "," + quoted(data::RowIDsText(ids)) + ",0," + quoted(prev) + "," + quoted(hash) + "," +
             quoted(at) + ")";
    prev = hash;
    // Sends whole briefings only, rows before their seals. With 2,500 rows the first flush carries
    // 2,000 rows and 200 seals, and the second, through last == total, the remaining 500 and 50.
    if (last % kPerInsert == 0 || last == total) {
      if (auto done = conn->Execute("INSERT INTO quendral VALUES " + rows); !done) {
        return fail("insert rows", done.error());
      }
      if (auto done = conn->Execute("INSERT INTO briefing_seal VALUES " + seals); !done) {
        return fail("insert seals", done.error());
      }
      rows.clear();
      seals.clear();
    }
  }
  const double filled =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - filling).count();
  std::printf("filled %lld rows under %lld seals in %.1f s\n", total, seq, filled);

  auto db = data::OpenDB("quendral");
  if (!db) return fail("open", db.error());
  // Taken once, after the filling, so all three rounds print the same starting figure. The peak
  // covers the process's whole life, the filling included.
  const long before = rssKiB("VmRSS:");
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto checked = data::VerifyChain(**db);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!checked) return fail("check", checked.error());
    std::printf(
        "check %d: %s, %lld seals, %lld rows in %.2f s; RSS %ld KiB before, %ld KiB "
        "after, peak %ld KiB\n",
        round + 1, checked->Intact() ? "intact" : "BROKEN", static_cast<long long>(checked->seals),
        static_cast<long long>(checked->rows), took, before, rssKiB("VmRSS:"), rssKiB("VmHWM:"));
  }
  return 0;
}
