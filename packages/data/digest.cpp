#include "packages/data/digest.hpp"

#include <array>
#include <boost/crc.hpp>
#include <string_view>

#include "packages/data/seal.hpp"
#include "packages/data/topic.hpp"
#include "packages/types/fields.hpp"
#include "platform/mysql/mysql.hpp"

namespace data {

using platform::FailWrap;

namespace {

// The columns are joined by 0x1f, as CONCAT_WS joins them.
constexpr char kSeparator = '\x1f';

// How many rows, the sum of their keys, and each row's CRC-32 of the given columns folded
// together: a row added, removed or changed changes it.
std::string folded(std::string_view key, std::string_view columns) {
  return "CONCAT_WS(',', COUNT(*), SUM(" + std::string(key) + "), BIT_XOR(CRC32(CONCAT_WS(0x1f, " +
         std::string(columns) + "))))";
}

}  // namespace

Result<Digest> DigestFrom(const Database& db, std::int64_t from) {
  const std::string at = std::to_string(from);
  std::string columns(types::kIdColumn);
  for (const auto& f : types::kBriefingFields) (columns += ", ") += f.column;
  for (const auto& f : types::kParticipantFields) (columns += ", ") += f.column;
  std::string sql =
      "SELECT (SELECT " + folded("id", columns) + " FROM " + db.Name() + " WHERE id >= " + at + ")";
  // Which side tables are read belongs to the digest: two handles never share one.
  std::string sides = db.Name();
  if (db.Topics()) {
    sides += "|topics";
    sql += ", (SELECT " + folded("id", "id, briefing_id, topic") + " FROM " +
           std::string(kTopicTable) + " WHERE briefing_id >= " + at + ")";
  }
  if (db.Unsealed().empty()) {
    sides += "|seals";
    // A seal that starts below and covers rows from `from` up is written with those rows.
    sql += ", (SELECT " + folded("seq", "seq, first_id, last_id, row_ids, hash") + " FROM " +
           std::string(kSealTable) + " WHERE first_id >= " + at + ")";
  }
  constexpr std::string_view failed = "DigestFrom: %v";
  auto lease = db.ConnectionPool().Acquire();
  if (!lease) return FailWrap(failed, lease.error());
  auto rows = (*lease)->Query(sql);
  if (!rows) return FailWrap(failed, rows.error());
  auto next = rows->Next();
  if (!next) return FailWrap(failed, next.error());
  if (!*next) return FailWrap(failed, {"no row"});
  const auto text = [&](std::size_t i) {
    return rows->IsNull(i) ? std::string() : std::string(rows->Text(i));
  };
  Digest digest{text(0), std::move(sides)};
  for (std::size_t i = 1; i < rows->Columns(); ++i) (digest.sides += '|') += text(i);
  return digest;
}

void RowsDigester::Add(std::int64_t id, types::StoredTexts columns) {
  joined_ = std::to_string(id);
  for (const std::string_view column : columns) (joined_ += kSeparator) += column;
  boost::crc_32_type crc;
  crc.process_bytes(joined_.data(), joined_.size());
  folded_ ^= crc.checksum();
  sum_ += id;
  ++count_;
}

std::string RowsDigester::Text() const {
  // As CONCAT_WS writes it: an empty range has no sum to write, and BIT_XOR gives 0.
  if (count_ == 0) return "0,0";
  return std::to_string(count_) + "," + std::to_string(sum_) + "," + std::to_string(folded_);
}

std::string RowsDigest(std::span<const types::Briefing> rows) {
  RowsDigester digest;
  std::array<std::string_view, types::kStoredFields> columns;
  for (const types::Briefing& b : rows) {
    for (const types::Participant& p : b.Participants) {
      std::size_t at = 0;
      for (const auto& f : types::kBriefingFields) columns[at++] = b.*f.member;
      for (const auto& f : types::kParticipantFields) columns[at++] = p.*f.member;
      digest.Add(p.ID, columns);
    }
  }
  return digest.Text();
}

}  // namespace data
