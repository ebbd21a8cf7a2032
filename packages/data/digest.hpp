// The newest rows of the table in a few bytes, so a page built from them can be kept for as
// long as the database gives the same digest.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "packages/data/database.hpp"
#include "packages/types/fields.hpp"
#include "packages/types/types.hpp"

namespace data {

struct Digest {
  // Every row from the digest's first id up: how many, the sum of their ids and their
  // CRC-32s (of the id and every column) folded together.
  std::string rows;
  // The same of the topics of those ids and of the seals starting among them (those that
  // cover them are written with them), and which of those side tables are read at all.
  std::string sides;
  bool operator==(const Digest&) const = default;
};

// The digest of the rows from id `from` up, taken by the database in one statement. Rows,
// topics and seals are only ever added by the system, and one changed by hand changes it
// too (but for one change in four billion that happens to keep the checksum).
[[nodiscard]] Result<Digest> DigestFrom(const Database& db, std::int64_t from);

// Digest::rows of exactly the rows added, as they were read: equal to what DigestFrom gives
// when they are every row from the lowest of their ids up, whichever server answered.
class RowsDigester {
 public:
  void Add(std::int64_t id, types::StoredTexts columns);
  std::string Text() const;

 private:
  std::int64_t sum_ = 0;
  std::uint32_t folded_ = 0;
  std::size_t count_ = 0;
  std::string joined_;
};

// The same of these rows as briefings.
std::string RowsDigest(std::span<const types::Briefing> rows);

}  // namespace data
