// The check of the record: walks the seal chain and the briefing table side by side, in
// pages, and names every place where the rows no longer match their seals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/data/database.hpp"
#include "packages/data/seal.hpp"
#include "platform/error/error.hpp"

namespace data {

// One break the check found.
struct SealBreak {
  enum class Kind {
    RowsChanged,    // a seal's rows are there but no longer hash to it
    RowsMissing,    // rows a seal covers are gone
    RowsUncovered,  // rows no seal covers: stored outside Quendral (or their seal removed)
    SealMissing,    // sequence numbers missing from the chain: seals removed
    ChainBroken,    // a seal does not name the hash of the seal before it
    SealDamaged,    // a seal whose own columns cannot be read or contradict each other
    EarlierRows,    // the rows from before sealing began are not as many as the chain says
    NoChain,        // rows, but no seal at all
    KeptDiffers,    // the seal kept outside the database is not the chain's
  };
  Kind kind = Kind::RowsChanged;
  std::int64_t seq = 0;               // the seal concerned (the first missing one for SealMissing)
  std::int64_t first = 0;             // the briefing's first entry; the first row of uncovered ones
  std::int64_t last = 0;              // the last uncovered row; the last missing seal
  std::int64_t count = 0;             // rows (or seals) concerned; for EarlierRows the rows found
  std::int64_t expected = 0;          // EarlierRows: the rows the chain counted
  std::vector<std::int64_t> entries;  // RowsMissing: the first few missing rows
};

// A seal kept outside the database (printed, mailed, written in a logbook): its number and
// the first hex digits of its hash, as "Nr. 12 · 0123456789abcdef" shows them.
struct KeptSeal {
  std::int64_t seq = 0;
  std::string prefix;  // lowercase hex, at least 8 digits
};
// Reads "Nr. 12 · 0123456789abcdef", "12 0123456789abcdef" and the like; nothing when the
// text holds no number followed by at least 8 hex digits.
std::optional<KeptSeal> ParseKeptSeal(std::string_view text);

struct ChainCheck {
  std::int64_t seals = 0;         // seals in the chain
  std::int64_t rows = 0;          // rows found under a seal
  std::int64_t earlierRows = 0;   // rows from before sealing began, which no seal covers
  std::optional<Seal> last;       // the newest seal (its row ids left out)
  std::vector<SealBreak> breaks;  // in the order found, at most kListedBreaks
  std::int64_t unlisted = 0;      // breaks beyond those
  bool keptChecked = false;       // a kept seal was given and matched
  bool Intact() const { return breaks.empty() && unlisted == 0; }
};

inline constexpr std::size_t kListedBreaks = 200;

// Checks the whole record in one consistent snapshot, reading pageRows rows (and seals) at
// a time, so memory stays flat whatever the table's size. Fails (nothing could be said)
// when the database cannot be read or has no seal table.
[[nodiscard]] platform::Result<ChainCheck> VerifyChain(const Database& db,
                                                       const std::optional<KeptSeal>& kept = {},
                                                       std::size_t pageRows = 10000);

}  // namespace data
