// What the tables beside the briefing table share when they read by row id: the ids as a
// list in a statement's text, that list cut into statements of a bounded size, and rows of
// (id, value) read in the order the server gives them. Below every table; includes none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::mysql {
class Connection;
}

namespace data {

// Ids per statement that lists them: far below the server's limits of placeholders and
// packet size, so a read or a write of any number of rows never becomes one huge statement.
inline constexpr std::size_t kIdsPerStatement = 1000;

// The ids in decimal digits, joined by separator: "3, 4, 9" inside a statement's IN (…),
// "3,4,9" as the seal table keeps them. The ids are the rows' own numbers, never text
// from outside, so they may stand in a statement as they are.
std::string IDList(std::span<const std::int64_t> ids, std::string_view separator = ", ");

// select + " WHERE column IN (…) ORDER BY id" for each run of at most kIdsPerStatement of
// ids, in their order: the rows of every id in as few statements as the bound allows, each
// in the order its rows were written.
std::vector<std::string> StatementsByID(std::string_view select, std::string_view column,
                                        std::span<const std::int64_t> ids);

// Runs each statement on conn and hands each row of (id, value) to take, in the order the
// rows come. A row of another width, with a NULL, or whose id is not a number is passed
// over. Fails with the server's error as it is, for the caller to wrap.
[[nodiscard]] platform::Result<void> ReadIDValues(
    platform::mysql::Connection& conn, std::span<const std::string> statements,
    const std::function<void(std::int64_t id, std::string_view value)>& take);

}  // namespace data
