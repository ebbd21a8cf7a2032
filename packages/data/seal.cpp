#include "packages/data/seal.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "packages/data/database.hpp"
#include "packages/data/id_rows.hpp"
#include "platform/mysql/mysql.hpp"
#include "platform/text/text.hpp"

namespace data {

using platform::Fail;
using platform::FailWrap;
using platform::Result;

namespace {

// Names the encoding, so a later one can never be mistaken for it.
constexpr std::string_view kEncoding = "quendral-seal-1";
// A key collision on the sequence number: another seal took it first.
constexpr unsigned kDuplicateKey = 1062;
// How many seals starting below a row's briefing are looked at for one covering it too
// (briefings stored at the same moment interleave their ids).
constexpr int kStraddling = 16;
// Rows further apart than this are looked up as ranges of their own.
constexpr std::int64_t kClusterGap = 256;

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text.data();
}

}  // namespace

std::optional<std::int64_t> ParseNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string SealLabel(std::int64_t seq, std::string_view hash) {
  return "Nr. " + std::to_string(seq) + " · " + std::string(hash.substr(0, 16));
}

// ---- the encoding ----

void SealHasher::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

SealHasher::SealHasher(std::string_view prevHash, std::int64_t seq, std::string_view sealedAt,
                       std::int64_t earlierRows, std::size_t rows)
    : ctx_(EVP_MD_CTX_new()) {
  // Without a context or the digest nothing can be sealed; that is no state to go on in.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
  field(kEncoding);
  field(prevHash);
  number(seq);
  field(sealedAt);
  number(earlierRows);
  number(static_cast<std::int64_t>(rows));
}

SealHasher::SealHasher(SealHasher&&) noexcept = default;
SealHasher& SealHasher::operator=(SealHasher&&) noexcept = default;
SealHasher::~SealHasher() = default;

// Every field is its length as eight bytes, most significant first, then its bytes: no
// two different lists of fields encode alike.
void SealHasher::field(std::string_view bytes) {
  std::array<unsigned char, 8> length{};
  auto n = static_cast<std::uint64_t>(bytes.size());
  for (std::size_t i = length.size(); i-- > 0; n >>= 8) length[i] = static_cast<unsigned char>(n);
  EVP_DigestUpdate(ctx_.get(), length.data(), length.size());
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

void SealHasher::number(std::int64_t n) { field(std::to_string(n)); }

void SealHasher::AddRow(std::int64_t id, SealedFields fields) {
  number(id);
  for (const std::string_view f : fields) field(f);
}

std::string SealHasher::Finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1) std::abort();
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    platform::text::AppendHex(hex, digest[i], platform::text::kHexLower);
  }
  return hex;
}

std::string RowIDsText(std::span<const std::int64_t> ids) { return IDList(ids, ","); }

std::optional<std::vector<std::int64_t>> ParseRowIDs(std::string_view text) {
  std::vector<std::int64_t> ids;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const auto id = ParseNumber(text.substr(at, comma - at));
    if (!id || (!ids.empty() && *id <= ids.back())) return std::nullopt;
    ids.push_back(*id);
    at = comma + 1;
  }
  return ids;
}

const std::string& SealedColumns() {
  static const std::string columns = [] {
    std::string out(types::kIdColumn);
    for (const auto& f : types::kBriefingFields) (out += ", ") += f.column;
    for (const auto& f : types::kParticipantFields) (out += ", ") += f.column;
    return out;
  }();
  return columns;
}

bool ReadSealedRow(const platform::mysql::Rows& rows, std::int64_t& id,
                   std::span<std::string_view, types::kStoredFields> fields) {
  if (rows.Columns() != 1 + fields.size() || rows.IsNull(0)) return false;
  const auto read = ParseNumber(rows.Text(0));
  if (!read) return false;
  id = *read;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (rows.IsNull(i + 1)) return false;
    fields[i] = rows.Text(i + 1);
  }
  return true;
}

// ---- sealing a store ----

Result<Seal> WriteSeal(platform::mysql::Connection& conn, std::string_view table,
                       std::span<const std::int64_t> ids) {
  constexpr std::string_view failed = "WriteSeal: %v";
  Seal seal;
  seal.rowIDs.assign(ids.begin(), ids.end());
  std::sort(seal.rowIDs.begin(), seal.rowIDs.end());
  if (seal.rowIDs.empty()) return Fail("WriteSeal: no rows to seal");

  // Sealers queue on the first seal's row, a lock on that one record and no gap, held until
  // the transaction ends: the one holding it reads the head and inserts after it while the
  // others wait their turn. (Locking the head alone deadlocks: a waiter's lock request on
  // the gap after the head blocks the holder's insert there.) Before the first seal there
  // is no such row; the first sealers meet in the gap and all but one try again.
  auto anchor =
      conn.Query("SELECT seq FROM " + std::string(kSealTable) + " WHERE seq = 1 FOR UPDATE");
  if (!anchor) return FailWrap(failed, anchor.error());
  // The head, read as committed now, locked as well (on a cluster, where locks stay on
  // one node, the seal number colliding at COMMIT is what keeps two nodes apart).
  auto head = conn.Query("SELECT seq, hash FROM " + std::string(kSealTable) +
                         " ORDER BY seq DESC LIMIT 1 FOR UPDATE");
  if (!head) return FailWrap(failed, head.error());
  auto last = head->Next();
  if (!last) return FailWrap(failed, last.error());
  if (*last) {
    const auto seq = ParseNumber(head->Text(0));
    if (!seq)
      return Fail("WriteSeal: the chain's head has no number", platform::ErrorKind::kRefused);
    seal.seq = *seq + 1;
    seal.prevHash = std::string(head->Text(1));
  } else {
    // The first seal counts what the table already held below it: rows stored before
    // sealing began.
    seal.seq = 1;
    seal.prevHash = std::string(kGenesisHash);
    auto earlier = conn.Query("SELECT COUNT(*) FROM " + std::string(table) + " WHERE id < " +
                              std::to_string(seal.rowIDs.front()));
    if (!earlier) return FailWrap(failed, earlier.error());
    auto counted = earlier->Next();
    if (!counted) return FailWrap(failed, counted.error());
    const auto n = *counted ? ParseNumber(earlier->Text(0)) : std::nullopt;
    if (!n) return Fail("WriteSeal: the earlier rows could not be counted");
    seal.earlierRows = *n;
  }
  seal.sealedAt = utcNow();

  // What the table holds, not what was sent: the seal proves the stored rows.
  auto stored = conn.Query("SELECT " + SealedColumns() + " FROM " + std::string(table) +
                           " WHERE id IN (" + RowIDsText(seal.rowIDs) + ") ORDER BY id");
  if (!stored) return FailWrap(failed, stored.error());
  SealHasher hasher(seal.prevHash, seal.seq, seal.sealedAt, seal.earlierRows, seal.rowIDs.size());
  std::size_t read = 0;
  for (;; ++read) {
    auto next = stored->Next();
    if (!next) return FailWrap(failed, next.error());
    if (!*next) break;
    std::int64_t id = 0;
    std::array<std::string_view, types::kStoredFields> fields;
    if (read >= seal.rowIDs.size() || !ReadSealedRow(*stored, id, fields) ||
        id != seal.rowIDs[read]) {
      return Fail("WriteSeal: the stored rows do not match the rows inserted");
    }
    hasher.AddRow(id, fields);
  }
  if (read != seal.rowIDs.size()) {
    return Fail("WriteSeal: " + std::to_string(read) + " of " + std::to_string(seal.rowIDs.size()) +
                " rows read back");
  }
  seal.hash = hasher.Finish();

  auto insert = conn.Prepare("INSERT INTO " + std::string(kSealTable) +
                             " (seq, first_id, last_id, row_ids, earlier_rows, prev_hash, hash, "
                             "sealed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return FailWrap(failed, insert.error());
  const std::string seq = std::to_string(seal.seq);
  const std::string first = std::to_string(seal.rowIDs.front());
  const std::string lastID = std::to_string(seal.rowIDs.back());
  const std::string rowIDs = RowIDsText(seal.rowIDs);
  const std::string earlier = std::to_string(seal.earlierRows);
  const std::array<std::string_view, 8> args = {seq,     first,         lastID,    rowIDs,
                                                earlier, seal.prevHash, seal.hash, seal.sealedAt};
  if (auto done = insert->Execute(args); !done) {
    platform::Error e = platform::Wrap(failed, done.error());
    // Another store took this number between the head's read and this insert.
    if (e.code == kDuplicateKey) e.kind = platform::ErrorKind::kConflict;
    return std::unexpected(std::move(e));
  }
  return seal;
}

Result<std::string> SealTableMissing(platform::mysql::Connection& conn) {
  constexpr unsigned kNoSuchTable = 1146;  // ER_NO_SUCH_TABLE
  constexpr unsigned kNoAccess = 1142;     // ER_TABLEACCESS_DENIED_ERROR
  auto probe = conn.Query("SELECT seq FROM " + std::string(kSealTable) + " LIMIT 0");
  if (probe) return std::string();
  if (probe.error().code == kNoSuchTable || probe.error().code == kNoAccess) {
    return std::string(probe.error().Cause());
  }
  return FailWrap("SealTableMissing: %v", probe.error());
}

// ---- finding the seals of rows ----

namespace {

Result<std::vector<Seal>> readSeals(platform::mysql::Connection& conn, const std::string& sql) {
  auto rows = conn.Query(sql);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Seal> seals;
  for (;;) {
    auto next = rows->Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    Seal s;
    const auto seq = ParseNumber(rows->Text(0));
    auto ids = ParseRowIDs(rows->Text(1));
    // A seal that cannot be read shows nowhere; the check names it.
    if (!seq || !ids) continue;
    s.seq = *seq;
    s.rowIDs = std::move(*ids);
    s.earlierRows = ParseNumber(rows->Text(2)).value_or(0);
    s.prevHash = rows->Text(3);
    s.hash = rows->Text(4);
    s.sealedAt = rows->Text(5);
    seals.push_back(std::move(s));
  }
  return seals;
}

constexpr std::string_view kSealColumns = "seq, row_ids, earlier_rows, prev_hash, hash, sealed_at";

}  // namespace

Result<std::map<std::int64_t, SealMark>> SealsOf(const Database& db,
                                                 std::span<const std::int64_t> ids) {
  std::map<std::int64_t, SealMark> marks;
  if (ids.empty() || !db.Unsealed().empty()) return marks;
  std::vector<std::int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  const std::string table(kSealTable);
  const std::string columns(kSealColumns);
  // Rows close together (a page of the table, one briefing) are one range; a search's rows
  // lie anywhere, so each cluster of them is a range of its own. Per range: the seals
  // starting in it and the few starting just below it that may reach into it.
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < sorted.size();) {
    std::size_t end = at + 1;
    while (end < sorted.size() && sorted[end] - sorted[end - 1] <= kClusterGap) ++end;
    const std::string low = std::to_string(sorted[at]);
    const std::string high = std::to_string(sorted[end - 1]);
    parts.push_back("(SELECT " + columns + " FROM " + table + " WHERE first_id BETWEEN " + low +
                    " AND " + high + ")");
    parts.push_back("(SELECT " + columns + " FROM " + table + " WHERE first_id < " + low +
                    " AND last_id >= " + low + " ORDER BY first_id DESC LIMIT " +
                    std::to_string(kStraddling) + ")");
    at = end;
  }
  auto lease = db.ConnectionPool().Acquire();
  if (!lease) return FailWrap("SealsOf: %v", lease.error());
  constexpr std::size_t kPartsPerStatement = 200;
  for (std::size_t at = 0; at < parts.size(); at += kPartsPerStatement) {
    std::string sql;
    for (std::size_t i = at; i < std::min(parts.size(), at + kPartsPerStatement); ++i) {
      if (!sql.empty()) sql += " UNION ALL ";
      sql += parts[i];
    }
    auto seals = readSeals(**lease, sql);
    if (!seals) return FailWrap("SealsOf: %v", seals.error());
    for (const Seal& s : *seals) {
      for (const std::int64_t id : s.rowIDs) {
        if (std::binary_search(sorted.begin(), sorted.end(), id)) {
          marks[id] = SealMark{s.seq, s.hash};
        }
      }
    }
  }
  return marks;
}

Result<std::optional<Seal>> LatestSeal(const Database& db) {
  if (!db.Unsealed().empty()) return std::nullopt;
  auto lease = db.ConnectionPool().Acquire();
  if (!lease) return FailWrap("LatestSeal: %v", lease.error());
  auto seals = readSeals(**lease, "SELECT " + std::string(kSealColumns) + " FROM " +
                                      std::string(kSealTable) + " ORDER BY seq DESC LIMIT 1");
  if (!seals) return FailWrap("LatestSeal: %v", seals.error());
  if (seals->empty()) return std::nullopt;
  return std::move(seals->front());
}

}  // namespace data
