#include "packages/data/names_index.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "packages/data/database.hpp"
#include "packages/types/fields.hpp"
#include "platform/mysql/mysql.hpp"

namespace data {

using platform::Fail;
using platform::FailWrap;

struct NameIndex {
  std::mutex mu;
  bool indexing = false;    // an IndexNames run in the background
  bool whenBehind = false;  // searches that find rows not indexed start one
  std::chrono::steady_clock::time_point indexedAt{};
};

namespace {

// What the server says of a table that is missing, or that the account may not use.
constexpr unsigned kNoSuchTable = 1146;
constexpr unsigned kTableDenied = 1142;
constexpr unsigned kColumnDenied = 1143;

constexpr std::size_t kGramChars = 3;
// Entries per statement: far below the server's limit of placeholders and packet size.
constexpr std::size_t kEntriesPerStatement = 500;
// A name's key: its store's or batch's cover entry number, then its place there in the
// low bits.
constexpr int kNameKeyBits = 20;
// Rows indexed in one transaction by IndexNames: each batch adds one entry per name and
// one per gram.
constexpr std::size_t kRowsPerBatch = 20000;
// A search reads the postings of at most this many of its grams, the rarest: each one
// more narrows the candidates less than it costs to read.
constexpr std::size_t kGramsRead = 3;
// Beyond this many names holding even the rarest gram, looking each up costs about what
// reading every row does (and a page of their rows comes quickly in id order).
constexpr std::int64_t kMostNames = 50000;
// Names looked up in one statement.
constexpr std::size_t kNamesPerStatement = 5000;
// How long a background indexing that found nothing waits before another may start.
constexpr auto kIndexAgainAfter = std::chrono::seconds(10);

constexpr std::string_view kDigits =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

// The length of the UTF-8 character starting at text[at], 0 when none starts there.
std::size_t utf8Length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t n = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) {
    n = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
  } else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// The searched name columns, in the order of the fields.
std::vector<std::string_view> searchedColumns() {
  std::vector<std::string_view> out;
  for (const auto& f : types::kBriefingFields) {
    if (f.search == types::Search::ByName) out.push_back(f.column);
  }
  for (const auto& f : types::kParticipantFields) {
    if (f.search == types::Search::ByName) out.push_back(f.column);
  }
  return out;
}

// The rows of a store or a batch by each name they hold, the text exactly as stored,
// in the order first met. A name of fewer than three characters holds no run of three,
// so no search through the index can reach it: it is left out.
struct Names {
  std::vector<std::string> texts;
  std::vector<std::vector<std::int64_t>> rows;
  std::map<std::string, std::size_t, std::less<>> at;

  void Add(std::string_view name, std::int64_t id) {
    std::size_t characters = 0;
    for (const char c : name) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (characters < kGramChars) return;
    auto found = at.find(name);
    if (found == at.end()) {
      found = at.emplace(std::string(name), texts.size()).first;
      texts.emplace_back(name);
      rows.emplace_back();
    }
    auto& ids = rows[found->second];
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
};

// Inserts rows of values, statement by statement: each row's first columns are the
// program's own numbers (numbers(i)), the rest travel bound (texts(i)).
template <class Numbers, class Texts>
Result<void> insertRows(platform::mysql::Connection& conn, const std::string& into,
                        std::size_t count, Numbers numbers, Texts texts) {
  for (std::size_t from = 0; from < count; from += kEntriesPerStatement) {
    const std::size_t to = std::min(count, from + kEntriesPerStatement);
    std::string sql = into + " VALUES ";
    std::vector<std::string_view> args;
    for (std::size_t i = from; i < to; ++i) {
      sql += i == from ? "(" : ", (";
      sql += numbers(i);
      const auto bound = texts(i);
      for (std::size_t j = 0; j < bound.size(); ++j) {
        sql += j == 0 ? "?" : ", ?";
        args.push_back(bound[j]);
      }
      sql += ")";
    }
    auto stmt = conn.Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto done = stmt->Execute(args); !done) return done;
  }
  return {};
}

// The index entries of names, whose rows run from first to last (rows of them): the cover
// entry first, whose number keys the names; then each name with its rows; then each gram
// with the names holding it.
Result<void> insertEntries(platform::mysql::Connection& conn, Names& names, std::int64_t first,
                           std::int64_t last, std::int64_t rows) {
  auto cover = conn.Prepare("INSERT INTO " + std::string(kNameCoverTable) +
                            " (first_id, last_id, row_count) VALUES (?, ?, ?)");
  if (!cover) return std::unexpected(cover.error());
  const std::string numbers[] = {std::to_string(first), std::to_string(last), std::to_string(rows)};
  const std::array<std::string_view, 3> coverArgs = {numbers[0], numbers[1], numbers[2]};
  if (auto done = cover->Execute(coverArgs); !done) return done;
  auto seq = cover->InsertId();
  if (!seq) return std::unexpected(seq.error());
  const auto key = [&](std::size_t k) {
    return (static_cast<std::int64_t>(*seq) << kNameKeyBits) | static_cast<std::int64_t>(k);
  };
  if (names.texts.size() >= (std::size_t{1} << kNameKeyBits)) {
    return Fail("too many names for one index entry");
  }
  std::vector<std::string> lists(names.texts.size());
  for (std::size_t k = 0; k < names.texts.size(); ++k) {
    auto& ids = names.rows[k];
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    lists[k] = encodeIds(ids);
  }
  if (auto done = insertRows(
          conn, "INSERT INTO " + std::string(kNameTable) + " (name_key, n, name, ids)",
          names.texts.size(),
          [&](std::size_t k) {
            return std::to_string(key(k)) + ", " + std::to_string(names.rows[k].size()) + ", ";
          },
          [&](std::size_t k) {
            return std::array<std::string_view, 2>{names.texts[k], lists[k]};
          });
      !done) {
    return done;
  }
  std::map<std::string, std::vector<std::int64_t>> grams;  // each gram's names, ascending
  for (std::size_t k = 0; k < names.texts.size(); ++k) {
    for (std::string& g : nameGrams(names.texts[k])) grams[std::move(g)].push_back(key(k));
  }
  std::vector<std::pair<std::string_view, std::string>> entries;
  std::vector<std::size_t> counts;
  for (const auto& [gram, keys] : grams) {
    entries.emplace_back(gram, encodeIds(keys));
    counts.push_back(keys.size());
  }
  return insertRows(
      conn, "INSERT INTO " + std::string(kNameGramTable) + " (n, gram, ids)", entries.size(),
      [&](std::size_t i) { return std::to_string(counts[i]) + ", "; },
      [&](std::size_t i) {
        return std::array<std::string_view, 2>{entries[i].first, entries[i].second};
      });
}

std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The integers of the one row an aggregate answers with; NULL reads as 0.
template <std::size_t N>
Result<std::array<std::int64_t, N>> oneRow(platform::mysql::Connection& conn,
                                           const std::string& sql) {
  auto rows = conn.Query(sql);
  if (!rows) return std::unexpected(rows.error());
  auto next = rows->Next();
  if (!next) return std::unexpected(next.error());
  if (!*next || rows->Columns() != N) return Fail("sql: no row of " + std::to_string(N));
  std::array<std::int64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (rows->IsNull(i)) continue;
    const auto v = integer(rows->Text(i));
    if (!v) return Fail("converting \"" + std::string(rows->Text(i)) + "\" to int64");
    out[i] = *v;
  }
  return out;
}

// What the cover entries say: rows indexed, the lowest and the highest id among them.
struct Covered {
  std::int64_t rows = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

Result<Covered> readCover(platform::mysql::Connection& conn) {
  auto got = oneRow<3>(conn, "SELECT SUM(row_count), MIN(first_id), MAX(last_id) FROM " +
                                 std::string(kNameCoverTable));
  if (!got) return std::unexpected(got.error());
  return Covered{(*got)[0], (*got)[1], (*got)[2]};
}

// The ids of every entry of gram, merged ascending.
Result<std::vector<std::int64_t>> postingsOf(platform::mysql::Connection& conn,
                                             std::string_view gram) {
  auto stmt = conn.Prepare("SELECT ids FROM " + std::string(kNameGramTable) + " WHERE gram = ?");
  if (!stmt) return std::unexpected(stmt.error());
  const std::array<std::string_view, 1> args{gram};
  if (auto done = stmt->Execute(args); !done) return std::unexpected(done.error());
  auto rows = stmt->Fetch();
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::int64_t> ids;
  std::size_t entries = 0;
  for (;;) {
    auto next = rows->Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    if (!decodeIds(rows->Text(0), ids))
      return Fail("an index entry of \"" + std::string(gram) + "\" is not a list of ids");
    ++entries;
  }
  // Entries of several stores, or grams alike under the collation, come in any order.
  if (entries > 1) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return ids;
}

}  // namespace

std::vector<std::string> literalRuns(std::string_view name) {
  std::vector<std::string> runs;
  std::string run;
  const auto cut = [&] {
    if (!run.empty()) runs.push_back(std::move(run));
    run.clear();
  };
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t n = utf8Length(name, at);
    if (n == 0) return {};
    const char c = name[at];
    if (c == '%' || c == '_') {
      cut();
      at += 1;
      continue;
    }
    if (c == '\\') {
      // What the escape makes of the next character is the server's business: cut round it.
      cut();
      at += 1;
      if (at < name.size()) {
        const std::size_t next = utf8Length(name, at);
        if (next == 0) return {};
        at += next;
      }
      continue;
    }
    run.append(name.substr(at, n));
    at += n;
  }
  cut();
  return runs;
}

std::vector<std::string> nameGrams(std::string_view text) {
  std::vector<std::size_t> starts;  // where each character begins
  for (std::size_t at = 0; at < text.size();) {
    starts.push_back(at);
    const std::size_t n = utf8Length(text, at);
    at += n == 0 ? 1 : n;  // a stray byte counts as a character of its own
  }
  starts.push_back(text.size());
  std::vector<std::string> grams;
  for (std::size_t i = 0; i + kGramChars < starts.size(); ++i) {
    std::string g(text.substr(starts[i], starts[i + kGramChars] - starts[i]));
    for (char& c : g) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::find(grams.begin(), grams.end(), g) == grams.end()) grams.push_back(std::move(g));
  }
  return grams;
}

std::string encodeIds(std::span<const std::int64_t> ascending) {
  std::string out;
  out.reserve(ascending.size() * 2);
  std::uint64_t previous = 0;
  for (const std::int64_t id : ascending) {
    std::uint64_t v = static_cast<std::uint64_t>(id) - previous;
    previous = static_cast<std::uint64_t>(id);
    while (v >= 32) {
      out += kDigits[32 + (v & 31)];
      v >>= 5;
    }
    out += kDigits[v];
  }
  return out;
}

bool decodeIds(std::string_view text, std::vector<std::int64_t>& out) {
  static const auto values = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kDigits.size(); ++i) {
      table[static_cast<unsigned char>(kDigits[i])] = static_cast<signed char>(i);
    }
    return table;
  }();
  std::uint64_t previous = 0;
  std::uint64_t v = 0;
  unsigned shift = 0;
  for (const char c : text) {
    const int digit = values[static_cast<unsigned char>(c)];
    if (digit < 0 || shift > 60) return false;
    v |= static_cast<std::uint64_t>(digit & 31) << shift;
    if (digit >= 32) {
      shift += 5;
      continue;
    }
    previous += v;
    out.push_back(static_cast<std::int64_t>(previous));
    v = 0;
    shift = 0;
  }
  return shift == 0;
}

Result<FoundNameIndex> FindNameIndex(platform::mysql::Connection& conn) {
  // Statements are checked against the grants when prepared: nothing is written.
  for (const std::string& sql :
       {"INSERT INTO " + std::string(kNameGramTable) + " (gram, n, ids) VALUES (?, ?, ?)",
        "INSERT INTO " + std::string(kNameCoverTable) +
            " (first_id, last_id, row_count) VALUES (?, ?, ?)",
        "INSERT INTO " + std::string(kNameTable) + " (name_key, n, name, ids) VALUES (?, ?, ?, ?)",
        "SELECT gram, n, ids FROM " + std::string(kNameGramTable) + " LIMIT 0",
        "SELECT name_key, n, name, ids FROM " + std::string(kNameTable) + " LIMIT 0",
        "SELECT first_id, last_id, row_count FROM " + std::string(kNameCoverTable) + " LIMIT 0"}) {
    auto stmt = conn.Prepare(sql);
    if (!stmt) {
      const unsigned code = stmt.error().code;
      if (code == kNoSuchTable || code == kTableDenied || code == kColumnDenied) {
        return FoundNameIndex{nullptr, std::string(stmt.error().Cause())};
      }
      return FailWrap("FindNameIndex: %v", stmt.error());
    }
  }
  return FoundNameIndex{std::make_shared<NameIndex>(), ""};
}

Result<void> writeNames(platform::mysql::Connection& conn, std::span<const std::int64_t> ids,
                        const types::Briefing& b) {
  if (ids.empty() || ids.size() != b.Participants.size()) {
    return Fail("writeNames: the ids do not match the participants");
  }
  Names names;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (const auto& f : types::kBriefingFields) {
      if (f.search == types::Search::ByName) names.Add(b.*f.member, ids[i]);
    }
    for (const auto& f : types::kParticipantFields) {
      if (f.search == types::Search::ByName) names.Add(b.Participants[i].*f.member, ids[i]);
    }
  }
  const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
  return insertEntries(conn, names, *low, *high, static_cast<std::int64_t>(ids.size()));
}

void IndexNamesInBackground(const Database& db,
                            std::function<void(const Result<std::int64_t>&)> done) {
  if (db.Names() == nullptr) return;
  {
    std::lock_guard lock(db.Names()->mu);
    db.Names()->whenBehind = true;
    const auto now = std::chrono::steady_clock::now();
    if (db.Names()->indexing || (db.Names()->indexedAt != std::chrono::steady_clock::time_point{} &&
                                 now - db.Names()->indexedAt < kIndexAgainAfter)) {
      return;
    }
    db.Names()->indexing = true;
  }
  std::thread([db, done = std::move(done)] {
    const auto indexed = IndexNames(db);
    {
      std::lock_guard lock(db.Names()->mu);
      db.Names()->indexing = false;
      db.Names()->indexedAt = std::chrono::steady_clock::now();
    }
    if (done) done(indexed);
  }).detach();
}

Result<bool> NamesIndexed(const Database& db) {
  if (db.Names() == nullptr) return false;
  auto lease = db.ConnectionPool().Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto cover = readCover(**lease);
  if (!cover) return std::unexpected(cover.error());
  // Both ends and the number of rows: a row added otherwise raises the count or an end,
  // a row removed by hand lowers the count (its entries stay, and LIKE drops them).
  auto ends = oneRow<2>(**lease, "SELECT MIN(id), MAX(id) FROM " + db.Name());
  if (!ends) return std::unexpected(ends.error());
  if ((*ends)[0] != cover->first || (*ends)[1] != cover->last) return false;
  auto rows = db.CountAll();
  if (!rows) return std::unexpected(rows.error());
  return *rows == cover->rows;
}

std::optional<std::vector<std::int64_t>> NameMatches(const Database& db, std::string_view name,
                                                     std::int64_t after, std::int64_t before) {
  if (db.Names() == nullptr) return std::nullopt;
  std::vector<std::string> grams;
  for (const std::string& run : literalRuns(name)) {
    for (std::string& g : nameGrams(run)) {
      if (std::find(grams.begin(), grams.end(), g) == grams.end()) grams.push_back(std::move(g));
    }
  }
  if (grams.empty()) return std::nullopt;
  auto indexed = NamesIndexed(db);
  if (!indexed) return std::nullopt;
  if (!*indexed) {
    bool start = false;
    {
      std::lock_guard lock(db.Names()->mu);
      start = db.Names()->whenBehind;
    }
    if (start) IndexNamesInBackground(db);
    return std::nullopt;
  }
  auto lease = db.ConnectionPool().Acquire();
  if (!lease) return std::nullopt;
  // How many ids each gram holds, from one statement; the rarest are read.
  std::string sql;
  for (std::size_t i = 0; i < grams.size(); ++i) {
    if (i > 0) sql += " UNION ALL ";
    sql += "SELECT " + std::to_string(i) + ", COALESCE(SUM(n), 0) FROM " +
           std::string(kNameGramTable) + " WHERE gram = ?";
  }
  auto stmt = (*lease)->Prepare(sql);
  if (!stmt) return std::nullopt;
  const std::vector<std::string_view> args(grams.begin(), grams.end());
  if (!stmt->Execute(args)) return std::nullopt;
  auto rows = stmt->Fetch();
  if (!rows) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::size_t>> sizes;  // ids held, gram
  for (;;) {
    auto next = rows->Next();
    if (!next) return std::nullopt;
    if (!*next) break;
    const auto at = integer(rows->Text(0));
    const auto held = integer(rows->Text(1));
    if (!at || !held || *at < 0 || static_cast<std::size_t>(*at) >= grams.size()) {
      return std::nullopt;
    }
    sizes.emplace_back(*held, static_cast<std::size_t>(*at));
  }
  if (sizes.size() != grams.size()) return std::nullopt;
  std::sort(sizes.begin(), sizes.end());
  std::vector<std::int64_t> found;
  // A gram no name holds: nothing can match.
  if (sizes.front().first == 0) return found;
  if (sizes.front().first > kMostNames) return std::nullopt;
  std::vector<std::int64_t> keys;  // the names holding every gram read
  for (std::size_t i = 0; i < sizes.size() && i < kGramsRead; ++i) {
    auto holding = postingsOf(**lease, grams[sizes[i].second]);
    if (!holding) return std::nullopt;
    if (i == 0) {
      keys = std::move(*holding);
    } else {
      std::vector<std::int64_t> both;
      std::set_intersection(keys.begin(), keys.end(), holding->begin(), holding->end(),
                            std::back_inserter(both));
      keys = std::move(both);
    }
    if (keys.empty()) return found;
  }
  // The names among them that the search matches, by the LIKE the rows would be asked,
  // under the same collation; the rows holding them are the rows the search finds.
  std::string pattern;
  ((pattern += '%') += name) += '%';
  const std::array<std::string_view, 1> like = {pattern};
  const std::span<const std::int64_t> all(keys);
  for (std::size_t from = 0; from < all.size(); from += kNamesPerStatement) {
    const auto piece = all.subspan(from, std::min(kNamesPerStatement, all.size() - from));
    auto read = (*lease)->Prepare("SELECT ids FROM " + std::string(kNameTable) + " WHERE " +
                                  IdCondition("name_key", piece) + " AND name LIKE ?");
    if (!read || !read->Execute(like)) return std::nullopt;
    auto names = read->Fetch();
    if (!names) return std::nullopt;
    for (;;) {
      auto next = names->Next();
      if (!next) return std::nullopt;
      if (!*next) break;
      if (names->Columns() != 1 || !decodeIds(names->Text(0), found)) return std::nullopt;
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&](std::int64_t id) { return id <= after || id >= before; }),
              found.end());
  return found;
}

std::string IdCondition(std::string_view column, std::span<const std::int64_t> ids) {
  constexpr std::int64_t kReadThrough = 8;  // the widest gap read rather than skipped
  const std::string c(column);
  std::string single;
  std::string ranges;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] - ids[j] <= kReadThrough) ++j;
    if (j == i) {
      (single += single.empty() ? "" : ", ") += std::to_string(ids[i]);
    } else {
      ranges +=
          " OR " + c + " BETWEEN " + std::to_string(ids[i]) + " AND " + std::to_string(ids[j]);
    }
    i = j + 1;
  }
  return "(" + c + " IN (" + (single.empty() ? std::string("NULL") : single) + ")" + ranges + ")";
}

Result<std::int64_t> IndexNames(const Database& db) {
  if (db.Names() == nullptr) return 0;
  constexpr std::string_view failed = "IndexNames: %v";
  const std::vector<std::string_view> columns = searchedColumns();
  std::string select = "SELECT id";
  for (const auto c : columns) (select += ", ") += c;
  select += " FROM " + db.Name();
  std::int64_t indexed = 0;
  for (;;) {
    auto lease = db.ConnectionPool().Acquire();
    if (!lease) return FailWrap(failed, lease.error());
    // One snapshot for what the cover holds and the rows read: a store committed after
    // it brings its own entries, one committed before it is in the cover.
    auto tx = platform::mysql::Transaction::Begin(**lease);
    if (!tx) return FailWrap(failed, tx.error());
    auto cover = readCover(**lease);
    if (!cover) return FailWrap(failed, cover.error());
    const std::string limit = " LIMIT " + std::to_string(kRowsPerBatch);
    std::vector<std::string> queries;
    if (cover->rows == 0) {
      queries.push_back(select + " ORDER BY id" + limit);
    } else {
      queries.push_back(select + " WHERE id > " + std::to_string(cover->last) + " ORDER BY id" +
                        limit);
      queries.push_back(select + " WHERE id < " + std::to_string(cover->first) +
                        " ORDER BY id DESC" + limit);
    }
    Names names;
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    std::int64_t high = std::numeric_limits<std::int64_t>::min();
    std::int64_t rowsRead = 0;
    for (const std::string& sql : queries) {
      auto rows = (*lease)->Query(sql);
      if (!rows) return FailWrap(failed, rows.error());
      for (;;) {
        auto next = rows->Next();
        if (!next) return FailWrap(failed, next.error());
        if (!*next) break;
        if (rows->Columns() != 1 + columns.size() || rows->IsNull(0)) {
          return Fail("IndexNames: a row without its id");
        }
        const auto id = integer(rows->Text(0));
        if (!id) return Fail("IndexNames: an id that is not a number");
        for (std::size_t c = 1; c <= columns.size(); ++c) {
          if (!rows->IsNull(c)) names.Add(rows->Text(c), *id);
        }
        low = std::min(low, *id);
        high = std::max(high, *id);
        ++rowsRead;
      }
      // Each batch is one range: the rows above the cover, else those below it.
      if (rowsRead > 0) break;
    }
    if (rowsRead == 0) return indexed;
    if (auto done = insertEntries(**lease, names, low, high, rowsRead); !done) {
      return FailWrap(failed, done.error());
    }
    if (auto committed = tx->Commit(); !committed) return FailWrap(failed, committed.error());
    indexed += rowsRead;
  }
}

}  // namespace data
