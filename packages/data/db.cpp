#include "packages/data/db.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <thread>

#include "packages/data/id_rows.hpp"
#include "packages/data/names_index.hpp"
#include "packages/data/number.hpp"
#include "packages/data/query.hpp"
#include "packages/data/seal.hpp"
#include "packages/data/topic.hpp"
#include "packages/types/fields.hpp"
#include "platform/mysql/mysql.hpp"
#include "platform/term/term.hpp"
#include "platform/text/text.hpp"

namespace data {

using platform::Fail;
using platform::FailWrap;
using platform::mysql::Rows;

namespace {

// The failure messages, each naming the function and the call that failed.
constexpr std::string_view kOpenCredentials = "Open: getCredentials(): %v\n";
constexpr std::string_view kOpenPool = "Open: sql.Open(\"mysql\", cfg.FormatDSN()): %v\n";
constexpr std::string_view kOpenPing = "Open: db.Ping(): %v\n";
constexpr std::string_view kCredentialsUser = "getCredentials: getUsername(): %v";
constexpr std::string_view kCredentialsPassword = "getCredentials: getPassword(): %v";
constexpr std::string_view kUsernameRead =
    "getUsername: bufio.NewReader(os.Stdin).ReadString('\n'): %v";
constexpr std::string_view kPasswordRead =
    "getCredentials: term.ReadPassword(int(syscall.Stdin)): %v";
constexpr std::string_view kLastID = "*DB.GetLastID: row.Scan(&i): %v\n";
constexpr std::string_view kWriteInsert =
    "*DB.WriteBriefing: db.Exec(\"INSERT INTO \"+db.Name+\" (instructor_first, instructor_last, "
    "date, time, state, location, participant_first, participant_last, company) VALUES (?, ?, ?, "
    "?, ?, ?, ?, ?, ?)\", b.FirstName, b.LastName, b.Date, b.Time, b.State, b.Location, "
    "b.Participants[i].FirstName, b.Participants[i].LastName, b.Participants[i].Company): %v\n";
constexpr std::string_view kWriteInsertId = "*DB.WriteBriefing: result.LastInsertId(): %v\n";
constexpr std::string_view kWriteSeal = "*DB.WriteBriefing: %v\n";
constexpr std::string_view kWriteTopics = "*DB.WriteBriefing: writeTopics(): %v\n";
constexpr std::string_view kWriteNames = "*DB.WriteBriefing: writeNames(): %v\n";
constexpr std::string_view kWriteNumbers = "*DB.WriteBriefing: writeNumbers(): %v\n";
constexpr std::string_view kReadAllQuery =
    "*DB.ReadAll: db.Query(\"SELECT * FROM \"+db.Name): %v\n";
constexpr std::string_view kReadAllScan = "*DB.ReadAll: db.Query(): %v\n";
constexpr std::string_view kReadByNameQuery =
    "*DB.ReadByName: db.Query(\"SELECT * FROM \"+db.Name+ WHERE instructor_first LIKE ? OR "
    "instructor_last LIKE ? OR participant_first LIKE ? OR participant_last LIKE ?\"): %v\n";
constexpr std::string_view kReadByNameScan =
    "*DB.ReadByName: rows.Scan(&p.ID, &b.FirstName, &b.LastName, &b.Date, &b.Time, &b.State, "
    "&b.Location, &p.FirstName, &p.LastName, &p.Company): %v\n";

constexpr std::string_view kPromptUser = "DB Benutzer: ";
constexpr std::string_view kPromptPassword = "DB Passwort: ";

constexpr std::size_t kColumns = 1 + types::kStoredFields;  // the id, then the fields

// The stored fields' columns, in order: "instructor_first, ..., company".
std::string fieldColumns() {
  std::string out;
  const auto add = [&](std::string_view column) {
    if (!out.empty()) out += ", ";
    out += column;
  };
  for (const auto& f : types::kBriefingFields) add(f.column);
  for (const auto& f : types::kParticipantFields) add(f.column);
  return out;
}

// What a read selects: every column by name, so reads do not depend on the table's order.
const std::string& selectColumns() {
  static const std::string columns = std::string(types::kIdColumn) + ", " + fieldColumns();
  return columns;
}

// The table name goes into statement text, so only a plain identifier is accepted.
bool plainIdentifier(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  });
}

std::string scanError(const Rows& rows, std::size_t column, std::string_view what) {
  return "sql: Scan error on column index " + std::to_string(column) + ", name \"" +
         std::string(rows.Name(column)) + "\": " + std::string(what);
}

// The current row's id and column texts, which stay good until the next row is fetched.
platform::Result<void> scanRow(const Rows& rows, std::int64_t& id,
                               std::span<std::string_view, types::kStoredFields> columns) {
  if (rows.Columns() != kColumns) {
    return Fail("sql: expected " + std::to_string(rows.Columns()) +
                " destination arguments in Scan, not " + std::to_string(kColumns));
  }
  if (rows.IsNull(0)) return Fail(scanError(rows, 0, "converting NULL to int64 is unsupported"));
  const std::string_view text = rows.Text(0);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(
        scanError(rows, 0, "converting \"" + std::string(text) + "\" to int64: invalid syntax"));
  }
  for (std::size_t column = 1; column < kColumns; ++column) {
    if (rows.IsNull(column)) {
      return Fail(scanError(rows, column, "converting NULL to string is unsupported"));
    }
    columns[column - 1] = rows.Text(column);
  }
  return {};
}

// A row's texts into b, which holds one participant.
void fillBriefing(std::int64_t id, types::StoredTexts columns, types::Briefing& b) {
  types::Participant& p = b.Participants.emplace_back();
  p.ID = id;
  std::size_t at = 0;
  for (const auto& f : types::kBriefingFields) (b.*f.member).assign(columns[at++]);
  for (const auto& f : types::kParticipantFields) (p.*f.member).assign(columns[at++]);
}

// The current row into b, which holds one participant.
platform::Result<void> scanBriefing(const Rows& rows, types::Briefing& b) {
  std::int64_t id = 0;
  std::array<std::string_view, types::kStoredFields> columns;
  if (auto scanned = scanRow(rows, id, columns); !scanned) return scanned;
  fillBriefing(id, columns, b);
  return {};
}

// Every row into a briefing, the row delivered last first. A row that cannot be read
// fails the whole read; a failure while fetching further rows ends the list there.
platform::Result<std::vector<types::Briefing>> readBriefings(Rows& rows,
                                                             std::string_view scanMessage) {
  // Every row is already fetched: the list is made at its size once, and each row goes
  // to its place from the end, so the list comes out in the order it is shown.
  const std::size_t count = rows.Count();
  std::vector<types::Briefing> list(count);
  std::size_t read = 0;
  while (read < count) {
    auto next = rows.Next();
    if (!next || !*next) break;
    auto scanned = scanBriefing(rows, list[count - 1 - read]);
    if (!scanned) return FailWrap(scanMessage, scanned.error());
    ++read;
  }
  if (read < count)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count - read));
  return list;
}

}  // namespace

Result<std::string> getUsername() {
  std::string value = platform::text::Getenv("DB_USER");
  if (value.empty()) {
    (void)platform::term::WriteAll(STDOUT_FILENO, kPromptUser);
    auto line = platform::term::ReadStdinLine();
    if (!line) return FailWrap(kUsernameRead, line.error());
    value = std::move(*line);
  }
  return std::string(platform::text::TrimSpace(value));
}

Result<std::string> getPassword() {
  std::string value = platform::text::Getenv("DB_PASS");
  if (!value.empty()) return value;
  (void)platform::term::WriteAll(STDOUT_FILENO, kPromptPassword);
  auto typed = platform::term::ReadPassword(STDIN_FILENO);
  if (!typed) return FailWrap(kPasswordRead, typed.error());
  (void)platform::term::WriteAll(STDOUT_FILENO, "\n");
  return std::string(platform::text::TrimSpace(*typed));
}

Result<std::pair<std::string, std::string>> getCredentials() {
  auto user = getUsername();
  if (!user) return FailWrap(kCredentialsUser, user.error());
  auto password = getPassword();
  if (!password) return FailWrap(kCredentialsPassword, password.error());
  return std::pair{std::move(*user), std::move(*password)};
}

Result<std::shared_ptr<DB>> OpenDB(std::string_view dbName) {
  platform::mysql::Settings settings;  // 127.0.0.1:3306 and the fixed client settings
  settings.database = std::string(dbName);

  auto credentials = getCredentials();
  if (!credentials) return FailWrap(kOpenCredentials, credentials.error());
  settings.user = credentials->first;
  settings.password = credentials->second;

  if (!plainIdentifier(dbName)) {
    return FailWrap(kOpenPool,
                    {"database name \"" + std::string(dbName) + "\" is not a plain identifier"});
  }
  // The client takes C strings: a NUL would silently cut the account short.
  if (settings.user.find('\0') != std::string::npos ||
      settings.password.find('\0') != std::string::npos) {
    return FailWrap(kOpenPool, {"the user name or password holds a NUL byte"});
  }
  // A cluster's servers to fail over to, in order; unset, the local default stands alone.
  if (const std::string list = platform::text::Getenv("QUENDRAL_DB_ADDRS"); !list.empty()) {
    auto addresses = platform::mysql::ParseAddresses(list);
    if (!addresses) return FailWrap(kOpenPool, {"QUENDRAL_DB_ADDRS: " + addresses.error().message});
    settings.addresses = std::move(*addresses);
  }
  // As many idle connections as requests commonly read at once: each request served while
  // more than the kept few were busy would otherwise open (and sign in) a connection of its own.
  constexpr std::size_t kIdleConnections = 64;
  auto db = std::make_shared<DB>(
      std::string(dbName), platform::mysql::Pool::Make(std::move(settings), kIdleConnections));

  auto lease = db->ConnectionPool().Acquire();
  if (!lease) return FailWrap(kOpenPing, lease.error());
  if (auto pinged = (*lease)->Ping(); !pinged) return FailWrap(kOpenPing, pinged.error());
  auto missing = SealTableMissing(**lease);
  if (!missing) return FailWrap(kOpenPing, missing.error());
  db->SetUnsealed(std::move(*missing));
  auto index = FindNameIndex(**lease);
  if (!index) return FailWrap(kOpenPing, index.error());
  db->SetNames(std::move(index->index), std::move(index->missing));
  return db;
}

Result<std::int64_t> DB::GetLastID() const {
  return retried([&](bool& final) -> Result<std::int64_t> {
    auto lease = ConnectionPool().Acquire();
    if (!lease) return unreachable(final, kLastID, lease.error());
    auto rows = (*lease)->Query("SELECT id FROM " + Name() + " ORDER BY id DESC LIMIT 0, 1");
    if (!rows) return FailWrap(kLastID, rows.error());
    auto next = rows->Next();
    if (!next) return FailWrap(kLastID, next.error());
    if (!*next) {
      // A fresh install has no rows yet: its highest id is 0.
      return std::int64_t{0};
    }
    if (rows->Columns() != 1 || rows->IsNull(0)) {
      return FailWrap(kLastID, {"converting NULL to int64 is unsupported"});
    }
    const std::string_view text = rows->Text(0);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return FailWrap(kLastID,
                      {"converting \"" + std::string(text) + "\" to int64: invalid syntax"});
    }
    return value;
  });
}

Result<void> DB::WriteBriefing(const types::Briefing& b, UnsettledStore* unsettled,
                               std::chrono::milliseconds settleFor) const {
  if (unsettled != nullptr) *unsettled = {};
  if (b.Participants.empty()) return {};
  UnsettledStore sent{b, {}};
  bool outcomeUnknown = false;
  auto written = retried([&](bool& final) -> Result<void> {
    sent.ids.clear();
    auto lease = ConnectionPool().Acquire();
    if (!lease) return unreachable(final, kWriteInsert, lease.error());
    // All rows of a briefing or none: the transaction rolls back unless committed.
    auto tx = platform::mysql::Transaction::Begin(**lease);
    if (!tx) return FailWrap(kWriteInsert, tx.error());
    std::string placeholders = "?";
    for (std::size_t i = 1; i < types::kStoredFields; ++i) placeholders += ", ?";
    auto stmt = (*lease)->Prepare("INSERT INTO " + Name() + " (" + fieldColumns() + ") VALUES (" +
                                  placeholders + ")");
    if (!stmt) return FailWrap(kWriteInsert, stmt.error());
    std::array<std::string_view, types::kStoredFields> args;
    std::size_t at = 0;
    for (const auto& f : types::kBriefingFields) args[at++] = b.*f.member;
    for (const types::Participant& p : b.Participants) {
      at = std::size(types::kBriefingFields);
      for (const auto& f : types::kParticipantFields) args[at++] = p.*f.member;
      if (auto done = stmt->Execute(args); !done) return FailWrap(kWriteInsert, done.error());
      auto id = stmt->InsertId();
      if (!id) return FailWrap(kWriteInsertId, id.error());
      sent.ids.push_back(static_cast<std::int64_t>(*id));
    }
    if (Topics() && !b.Topic.empty()) {
      if (auto taught = writeTopics(**lease, sent.ids, b.Topic); !taught) {
        return FailWrap(kWriteTopics, taught.error());
      }
    }
    if (Names()) {
      if (auto indexed = writeNames(**lease, sent.ids, b); !indexed) {
        return FailWrap(kWriteNames, indexed.error());
      }
    }
    if (Numbers()) {
      std::vector<std::int64_t> given;
      given.reserve(b.Participants.size());
      for (const types::Participant& p : b.Participants) given.push_back(p.ID);
      if (auto numbered = writeNumbers(**lease, sent.ids, given); !numbered) {
        return FailWrap(kWriteNumbers, numbered.error());
      }
    }
    // Last in the transaction: the seal covers the rows above.
    if (Unsealed().empty()) {
      if (auto sealed = WriteSeal(**lease, Name(), sent.ids); !sealed) {
        return FailWrap(kWriteSeal, sealed.error());
      }
    }
    if (auto committed = tx->Commit(); !committed) {
      // Only a refusal or a lost certification says the commit did not happen.
      const auto kind = committed.error().kind;
      final = kind != platform::ErrorKind::kConflict && kind != platform::ErrorKind::kRefused;
      outcomeUnknown = final;
      return FailWrap(kWriteInsert, committed.error());
    }
    return {};
  });
  if (written || !outcomeUnknown) return written;
  // The commit may have gone through: the rows it would have made tell, once the
  // database answers again.
  const auto until = std::chrono::steady_clock::now() + settleFor;
  for (;;) {
    auto found = Settle(sent);
    if (found) {
      if (*found) return {};
      return written;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (unsettled != nullptr) *unsettled = std::move(sent);
  return written;
}

Result<bool> DB::Settle(const UnsettledStore& s) const {
  if (s.ids.empty()) return true;
  if (s.ids.size() != s.briefing.Participants.size()) {
    return Fail("*DB.Settle: the ids do not match the participants");
  }
  auto lease = ConnectionPool().Acquire();
  if (!lease) return FailWrap("*DB.Settle: %v", lease.error());
  // The ids are those this store's inserts were given: the program's own numbers.
  auto rows = (*lease)->Query("SELECT * FROM " + Name() + " WHERE id IN (" + IDList(s.ids) + ")");
  if (!rows) return FailWrap("*DB.Settle: %v", rows.error());
  // A row counts only when it holds what this store wrote: after a restart the database
  // may give a rolled-back id to another row.
  std::size_t found = 0;
  for (;;) {
    auto next = rows->Next();
    if (!next) return FailWrap("*DB.Settle: %v", next.error());
    if (!*next) break;
    types::Briefing read;
    if (auto scanned = scanBriefing(*rows, read); !scanned) {
      return FailWrap("*DB.Settle: %v", scanned.error());
    }
    const auto& p = read.Participants.front();
    const auto at = std::find(s.ids.begin(), s.ids.end(), p.ID);
    if (at == s.ids.end()) continue;
    const auto& b = s.briefing;
    const auto& want = b.Participants[static_cast<std::size_t>(at - s.ids.begin())];
    if (read.FirstName == b.FirstName && read.LastName == b.LastName && read.Date == b.Date &&
        read.Time == b.Time && read.State == b.State && read.Location == b.Location &&
        p.FirstName == want.FirstName && p.LastName == want.LastName && p.Company == want.Company) {
      ++found;
    }
  }
  if (found == s.ids.size()) return true;
  if (found == 0) return false;
  return Fail("*DB.Settle: " + std::to_string(found) + " of " + std::to_string(s.ids.size()) +
              " rows found");
}

namespace {
// What a search by name asks of a row: that any field the search looks in holds the text.
const std::string& nameMatch() {
  static const std::string match = [] {
    std::string out;
    const auto add = [&](const auto& fields) {
      for (const auto& f : fields) {
        if (f.search != types::Search::ByName) continue;
        out += out.empty() ? "(" : " OR ";
        (out += f.column) += " LIKE ?";
      }
    };
    add(types::kBriefingFields);
    add(types::kParticipantFields);
    return out + ")";
  }();
  return match;
}

// The rows a read gave, each with its topic.
Result<std::vector<types::Briefing>> withTopics(const Database& db,
                                                Result<std::vector<types::Briefing>> list) {
  if (list) {
    if (auto taught = ReadTopics(db, *list); !taught) return std::unexpected(taught.error());
  }
  return list;
}

// A search's name as queryByName takes it: none when empty, so every row counts.
std::optional<std::string_view> searched(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return name;
}
}  // namespace

Result<std::vector<types::Briefing>> DB::ReadAll() const {
  return withTopics(
      *this,
      queryByName(ConnectionPool(), "SELECT " + selectColumns() + " FROM " + Name(), std::nullopt,
                  kReadAllQuery, [](Rows& rows) { return readBriefings(rows, kReadAllScan); }));
}

Result<std::vector<types::Briefing>> DB::ReadByName(std::string_view name) const {
  // Matched even for an empty name, which every stored row passes (no column is NULL).
  return withTopics(
      *this, queryByName(ConnectionPool(),
                         "SELECT " + selectColumns() + " FROM " + Name() + " WHERE " + nameMatch(),
                         name, kReadByNameQuery,
                         [](Rows& rows) { return readBriefings(rows, kReadByNameScan); }));
}

// ---- paging ----
// Each page is delivered in the order it is wanted, straight from the primary key (a
// derived table to turn it round would be a temporary table on disk, as the rows hold
// TEXT), and handed on in that order.

namespace {
// A read's rows as one-participant briefings, each with its topic.
class BriefingRows final : public RowReader {
 public:
  void Row(std::int64_t id, types::StoredTexts columns) override {
    fillBriefing(id, columns, list.emplace_back());
  }
  void Topics(const std::unordered_map<std::int64_t, std::string>& topics) override {
    for (auto& b : list) {
      const auto at = topics.find(b.Participants.front().ID);
      if (at != topics.end()) b.Topic = at->second;
    }
  }
  std::vector<types::Briefing> list;
};

// Every row of one statement into the reader, in the order delivered, its id added to
// ids. A row that cannot be read fails the read; a failure while fetching further rows
// ends it there.
Result<void> readRows(Rows& rows, std::string_view failed, RowReader& into,
                      std::vector<std::int64_t>& ids) {
  std::array<std::string_view, types::kStoredFields> columns;
  for (;;) {
    auto next = rows.Next();
    if (!next || !*next) return {};
    std::int64_t id = 0;
    if (auto scanned = scanRow(rows, id, columns); !scanned)
      return FailWrap(failed, scanned.error());
    into.Row(id, columns);
    ids.push_back(id);
  }
}

// The topics of the rows read, to the reader.
Result<void> topicsInto(const Database& db, std::span<const std::int64_t> ids, RowReader& into) {
  auto topics = TopicsOf(db, ids);
  if (!topics) return std::unexpected(topics.error());
  into.Topics(*topics);
  return {};
}

// Rows for a name search from the rows the index found (ascending ids), in pieces of ids
// from the top, each row asked its LIKE again (a row removed or changed by hand since it
// was indexed is not shown).
constexpr std::size_t kCandidatesPerStatement = 5000;

// At most limit of the candidates that the search matches, newest first.
Result<void> readCandidates(platform::mysql::Pool& pool, const std::string& table,
                            std::string_view name, std::span<const std::int64_t> candidates,
                            std::size_t limit, std::string_view failed, RowReader& into,
                            std::vector<std::int64_t>& ids) {
  // As many ids as rows are still wanted: all of them when LIKE takes every candidate, as
  // it mostly does; each piece after a short one twice the size.
  std::size_t piece = limit;
  for (std::size_t end = candidates.size(); end > 0 && ids.size() < limit;) {
    piece = std::min(std::max(piece, limit - ids.size()), kCandidatesPerStatement);
    const std::size_t begin = end > piece ? end - piece : 0;
    const std::string sql = "SELECT " + selectColumns() + " FROM " + table + " WHERE " +
                            IdCondition("id", candidates.subspan(begin, end - begin)) + " AND " +
                            nameMatch() + " ORDER BY id DESC LIMIT " +
                            std::to_string(limit - ids.size());
    auto read = queryByName(pool, sql, name, failed,
                            [&](Rows& r) { return readRows(r, failed, into, ids); });
    if (!read) return read;
    end = begin;
    piece *= 2;
  }
  return {};
}

// What ReadBetween reads, into the reader.
Result<void> readBetween(const DB& db, std::string_view name, std::int64_t after,
                         std::int64_t before, std::size_t limit, RowReader& into) {
  std::string sql =
      "SELECT " + selectColumns() + " FROM " + db.Name() + " WHERE id < " + std::to_string(before);
  if (after != std::numeric_limits<std::int64_t>::min())
    sql += " AND id > " + std::to_string(after);
  if (!name.empty()) sql += " AND " + nameMatch();
  sql += " ORDER BY id DESC LIMIT " + std::to_string(limit);
  constexpr std::string_view failed = "*DB.ReadOlder: %v\n";
  std::vector<std::int64_t> ids;
  ids.reserve(limit);
  if (!name.empty()) {
    if (auto candidates = NameMatches(db, name, after, before)) {
      auto read = readCandidates(db.ConnectionPool(), db.Name(), name, *candidates, limit, failed,
                                 into, ids);
      if (!read) return read;
      return topicsInto(db, ids, into);
    }
  }
  auto read = queryByName(db.ConnectionPool(), sql, searched(name), failed,
                          [&](Rows& rows) { return readRows(rows, failed, into, ids); });
  if (!read) return read;
  return topicsInto(db, ids, into);
}

}  // namespace

Result<std::vector<types::Briefing>> DB::ReadOlder(std::string_view name, std::int64_t before,
                                                   std::size_t limit) const {
  return ReadBetween(name, std::numeric_limits<std::int64_t>::min(), before, limit);
}

Result<void> DB::ReadOlderInto(std::string_view name, std::int64_t before, std::size_t limit,
                               RowReader& into) const {
  return readBetween(*this, name, std::numeric_limits<std::int64_t>::min(), before, limit, into);
}

Result<std::vector<types::Briefing>> DB::ReadBetween(std::string_view name, std::int64_t after,
                                                     std::int64_t before, std::size_t limit) const {
  BriefingRows rows;
  if (auto read = readBetween(*this, name, after, before, limit, rows); !read) {
    return std::unexpected(read.error());
  }
  return std::move(rows.list);
}

Result<std::vector<types::Briefing>> DB::ReadNewer(std::int64_t after, std::size_t limit) const {
  const std::string sql = "SELECT " + selectColumns() + " FROM " + Name() + " WHERE id > " +
                          std::to_string(after) + " ORDER BY id LIMIT " + std::to_string(limit);
  constexpr std::string_view failed = "*DB.ReadNewer: %v\n";
  BriefingRows rows;
  std::vector<std::int64_t> ids;
  auto read = queryByName(ConnectionPool(), sql, std::nullopt, failed,
                          [&](Rows& r) { return readRows(r, failed, rows, ids); });
  if (read) read = topicsInto(*this, ids, rows);
  if (!read) return std::unexpected(read.error());
  return std::move(rows.list);
}

Result<std::int64_t> DB::CountByName(std::string_view name) const {
  std::string sql = "SELECT COUNT(*) FROM " + Name();
  if (!name.empty()) sql += " WHERE " + nameMatch();
  constexpr std::string_view failed = "*DB.CountByName: %v\n";
  if (!name.empty()) {
    // The index gives the rows themselves: counting them reads none.
    if (auto found = NameMatches(*this, name, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(found->size());
    }
  }
  return queryByName(ConnectionPool(), sql, searched(name), failed,
                     [&](Rows& rows) -> Result<std::int64_t> {
                       auto counted = readCounts<1>(rows);
                       if (!counted) return FailWrap(failed, counted.error());
                       return (*counted)[0];
                     });
}

void reverseOrder(std::vector<types::Briefing>& list) {
  for (std::size_t i = 0, j = list.size(); i + 1 < j; ++i, --j) std::swap(list[i], list[j - 1]);
}

}  // namespace data
