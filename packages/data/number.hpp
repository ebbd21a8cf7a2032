// The participant number each stored briefing row had on the briefing page (the number of
// its login code), kept in a table of its own beside the briefing table (briefing_number
// in the same database): one row per briefing row, written in the briefing's transaction,
// so the attendance sheet numbers its people as the roster did. A database from before
// that table records as before, and the sheet counts its rows from 1.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "packages/data/database.hpp"
#include "platform/error/error.hpp"

namespace platform::mysql {
class Connection;
}

namespace data {

using platform::Result;

inline constexpr std::string_view kNumberTable = "briefing_number";

// Asks whether db's account may read and add number rows, and sets db.Numbers()
// accordingly. Gives the reason when it may not (the table is missing, or not granted),
// empty when it may; fails only when the database cannot be asked at all.
[[nodiscard]] Result<std::string> FindNumberTable(Database& db);

// Inside a store's transaction on conn: numbers[i] as the number of row ids[i]; a number
// of 0 or less (none was given) is not written.
[[nodiscard]] Result<void> writeNumbers(platform::mysql::Connection& conn,
                                        std::span<const std::int64_t> ids,
                                        std::span<const std::int64_t> numbers);

// The numbers of the rows ids, by row id; a row without one is left out. Empty without
// the table (db.Numbers() false).
[[nodiscard]] Result<std::unordered_map<std::int64_t, std::int64_t>> ReadNumbers(
    const Database& db, std::span<const std::int64_t> ids);

}  // namespace data
