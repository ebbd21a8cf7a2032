// The seal of each stored briefing: SHA-256 over the previous seal's hash and the rows the
// briefing stored, written as the last statement of the briefing's own transaction, so the
// seals form one chain in which any later change to a row, a missing row, a row stored
// outside Quendral or a removed seal shows. docs/seal.md gives the encoding in full, so an
// auditor can recompute a seal without this code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packages/data/database.hpp"
#include "packages/types/fields.hpp"
#include "platform/error/error.hpp"

struct evp_md_ctx_st;

namespace platform::mysql {
class Connection;
class Rows;
}  // namespace platform::mysql

namespace data {

using platform::Result;

// Beside the briefing table, in the same database.
inline constexpr std::string_view kSealTable = "briefing_seal";
// What the first seal names as its predecessor.
inline constexpr std::string_view kGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct Seal {
  std::int64_t seq = 0;              // 1, 2, 3, ... without gaps
  std::vector<std::int64_t> rowIDs;  // the rows it covers, ascending
  std::int64_t earlierRows = 0;      // first seal only: rows below its own when it was made
  std::string prevHash;              // the seal before it (kGenesisHash for the first)
  std::string hash;                  // SHA-256 in lowercase hex
  std::string sealedAt;              // UTC, "2026-12-21T06:40:00Z"
};

// How a seal is shown on the sheet, in the table and the export: "Nr. 12 · 0123456789abcdef",
// the sequence number and the hash's first 16 hex digits.
std::string SealLabel(std::int64_t seq, std::string_view hash);

// One stored row as a seal takes it: the nine stored columns in table order.
using SealedFields = std::span<const std::string_view, types::kStoredFields>;

// SHA-256 (OpenSSL's EVP) over a seal's canonical encoding; rows are given one at a time,
// in ascending id order, so a briefing of any size hashes in constant memory.
class SealHasher {
 public:
  SealHasher(std::string_view prevHash, std::int64_t seq, std::string_view sealedAt,
             std::int64_t earlierRows, std::size_t rows);
  SealHasher(SealHasher&&) noexcept;
  SealHasher& operator=(SealHasher&&) noexcept;
  ~SealHasher();

  void AddRow(std::int64_t id, SealedFields fields);
  // The hash in lowercase hex; the hasher is spent afterwards.
  std::string Finish();

 private:
  void field(std::string_view bytes);
  void number(std::int64_t n);
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// A decimal integer with an optional sign, the whole text; nothing otherwise.
std::optional<std::int64_t> ParseNumber(std::string_view text);

// "12,15,18" for the row_ids column, and back; nothing when the text is not ascending
// decimal ids separated by single commas.
std::string RowIDsText(std::span<const std::int64_t> ids);
std::optional<std::vector<std::int64_t>> ParseRowIDs(std::string_view text);

// Reads the current row of a result whose columns are the id and the nine stored columns
// in table order (as SealedColumns() selects them); false when one is NULL or the id is
// not a number.
bool ReadSealedRow(const platform::mysql::Rows& rows, std::int64_t& id,
                   std::span<std::string_view, types::kStoredFields> fields);
// "id, instructor_first, ..., company".
const std::string& SealedColumns();

// Seals the rows ids (those one briefing just inserted, not yet committed) on conn: takes
// the chain's head with a locking read, hashes the rows as the table now holds them and
// inserts the next seal. Two briefings sealed at once meet on the head: the second waits
// for the first (or, on a Galera cluster, fails certification at COMMIT) or collides on
// the sequence number; that collision fails with kind kConflict, so the whole store is
// tried again as every conflict is. table is the briefing table's name.
[[nodiscard]] platform::Result<Seal> WriteSeal(platform::mysql::Connection& conn,
                                               std::string_view table,
                                               std::span<const std::int64_t> ids);

// Empty when the database holds a seal table the account may read, else why not (no such
// table, no access), for the one line start-up writes. Fails when the database cannot tell.
[[nodiscard]] platform::Result<std::string> SealTableMissing(platform::mysql::Connection& conn);

// A row's seal, as the pages show it.
struct SealMark {
  std::int64_t seq = 0;
  std::string hash;
  std::string Label() const { return SealLabel(seq, hash); }
};

// The seals covering the rows ids (ascending, as a page or a briefing holds them), by row
// id; a row no seal covers is absent, and so is every row while there is no seal table.
[[nodiscard]] platform::Result<std::map<std::int64_t, SealMark>> SealsOf(
    const Database& db, std::span<const std::int64_t> ids);
// The chain's newest seal; nothing while there is none.
[[nodiscard]] platform::Result<std::optional<Seal>> LatestSeal(const Database& db);

}  // namespace data
