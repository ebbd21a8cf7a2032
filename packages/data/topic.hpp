// The topic of every stored briefing row, kept in a table of its own beside the briefing
// table (briefing_topic in the same database): one row per briefing row, written in the
// briefing's transaction. A database from before that table records as before, without
// topics.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packages/data/database.hpp"
#include "packages/types/types.hpp"
#include "platform/error/error.hpp"

namespace platform::mysql {
class Connection;
}

namespace data {

using platform::Result;

inline constexpr std::string_view kTopicTable = "briefing_topic";

// Asks whether db's account may read and add topic rows, and sets db.Topics() accordingly.
// Gives the reason when it may not (the table is missing, or not granted), empty when it
// may; fails only when the database cannot be asked at all.
[[nodiscard]] Result<std::string> FindTopicTable(Database& db);

// Inside a store's transaction on conn: topic as the topic of every row of ids.
[[nodiscard]] Result<void> writeTopics(platform::mysql::Connection& conn,
                                       std::span<const std::int64_t> ids, std::string_view topic);

// The topic of each of the rows ids, by id; a row without one is absent, and so is every
// row while there is no topic table.
[[nodiscard]] Result<std::unordered_map<std::int64_t, std::string>> TopicsOf(
    const Database& db, std::span<const std::int64_t> ids);

// Fills Topic of every briefing of list (one participant each, its ID the row's id) from
// the topic table; with no such table (db.Topics() false) they stay empty.
[[nodiscard]] Result<void> ReadTopics(const Database& db, std::vector<types::Briefing>& list);

// The topic stored last that is not one of skip (an empty string when none is).
[[nodiscard]] Result<std::string> LastTopic(const Database& db, std::span<const std::string> skip);

}  // namespace data
