// The name search's index (briefing_name_gram, briefing_name and briefing_name_cover
// beside the briefing table): every searched name of the rows with the rows holding it,
// and for every run of three characters the names holding it. A search asks its LIKE of
// the few names that hold every run of its literal text, so it finds exactly the rows a
// scan finds, and reads only their rows. Stores add their entries in their own
// transaction; rows that came otherwise (stored before the index existed, added by hand)
// are indexed later by IndexNames, and until the index holds every row a search reads
// every row, as without the index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packages/data/database.hpp"
#include "packages/types/types.hpp"
#include "platform/error/error.hpp"

namespace platform::mysql {
class Connection;
}

namespace data {

using platform::Result;

inline constexpr std::string_view kNameGramTable = "briefing_name_gram";
inline constexpr std::string_view kNameTable = "briefing_name";
inline constexpr std::string_view kNameCoverTable = "briefing_name_cover";

// What a handle knows of its index: shared by its copies.
struct NameIndex;

// Asks whether the account may read and add index entries. Gives the index when it may,
// none and the reason (the tables are missing or not granted) when it may not; fails only
// when the database cannot be asked at all.
struct FoundNameIndex {
  std::shared_ptr<NameIndex> index;
  std::string missing;
};
[[nodiscard]] Result<FoundNameIndex> FindNameIndex(platform::mysql::Connection& conn);

// Inside a store's transaction on conn: the entries of b's rows, stored under ids (in the
// order of b.Participants), and the cover entry that says they are indexed.
[[nodiscard]] Result<void> writeNames(platform::mysql::Connection& conn,
                                      std::span<const std::int64_t> ids, const types::Briefing& b);

// The ids of the rows the search for name finds, ascending, between after and before
// (neither included): the rows of the indexed names that match its LIKE. None when the
// index cannot say (no index, it does not hold every row, the search has no literal run
// of three characters, or the index cannot be read) or when even its rarest run of three
// is held by so many names that reading every row costs no more: the search then reads
// every row. A row removed by hand stays among them (its entries stay) until the table's
// count notices it; the rows read for a page are asked the LIKE again.
[[nodiscard]] std::optional<std::vector<std::int64_t>> NameMatches(const Database& db,
                                                                   std::string_view name,
                                                                   std::int64_t after,
                                                                   std::int64_t before);

// The rows of ids (ascending) as a condition on column: ids at most 8 apart as one range
// (read in order, a tenth of the cost of a look-up each), the others one by one. Only
// for a condition that LIKE narrows again, as the rows between are not asked for.
std::string IdCondition(std::string_view column, std::span<const std::int64_t> ids);

// Indexes the rows the index does not hold yet (those above the highest and below the
// lowest id it holds), in batches, each in one transaction. Returns how many it indexed.
[[nodiscard]] Result<std::int64_t> IndexNames(const Database& db);

// IndexNames on a thread of its own, unless one runs already or one ran a moment ago;
// done (when given) is told its outcome there. From then on, a search of db (or a copy)
// that finds rows not indexed starts it again.
void IndexNamesInBackground(const Database& db,
                            std::function<void(const Result<std::int64_t>&)> done = {});

// Whether the index holds every row of the table now.
[[nodiscard]] Result<bool> NamesIndexed(const Database& db);

// The literal runs of a search (what "%" + name + "%" requires in one piece): split at
// "%" and "_", and at "\" with the character after it. Empty when name is not UTF-8.
std::vector<std::string> literalRuns(std::string_view name);
// The runs of three characters of text, ASCII letters in lower case (the collation makes
// them equal), each once, in order of first appearance.
std::vector<std::string> nameGrams(std::string_view text);
// Ascending ids as index text and back: the first id, then each difference, in base-32
// digits of five bits, low digits first, a digit of 32 or more meaning more follow.
std::string encodeIds(std::span<const std::int64_t> ascending);
[[nodiscard]] bool decodeIds(std::string_view text, std::vector<std::int64_t>& out);

}  // namespace data
