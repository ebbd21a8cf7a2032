/*
 * Stores and looks up briefing topics in the side table, keyed by row id. FindTopicTable has to
 * run first, since it sets the flag on the Database that the read functions test: while the flag
 * is off they return empty results without leasing a connection. writeTopics doesn't test that
 * flag and runs on the caller's connection, so its inserts belong to the caller's transaction.
 * ReadTopics gets its data through TopicsOf and copies it into the briefings.
 */
#include "packages/data/topic.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "packages/data/database.hpp"
#include "packages/data/id_rows.hpp"
#include "platform/mysql/mysql.hpp"

namespace data {

using platform::FailWrap;

Result<std::string> FindTopicTable(Database& db) {
  // Starts false, so topics stay off unless findSideTable turns this on; the flag is set before
  // the result is returned, even when that is an error.
  bool usable = false;
  auto found = findSideTable(db, kTopicTable, "briefing_id, topic", "FindTopicTable", usable);
  db.SetTopics(usable);
  return found;
}

Result<void> writeTopics(platform::mysql::Connection& conn, std::span<const std::int64_t> ids,
                         std::string_view topic) {
  // One INSERT per chunk of at most kIdsPerStatement ids; empty ids send nothing and succeed. A
  // failure in a later chunk leaves the earlier ones inserted until the caller rolls back.
  for (std::size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
    const auto chunk = ids.subspan(from, std::min(kIdsPerStatement, ids.size() - from));
    std::string sql = "INSERT INTO " + std::string(kTopicTable) + " (briefing_id, topic) VALUES ";
    std::vector<std::string> texts;
    texts.reserve(chunk.size());
    std::vector<std::string_view> args;
    args.reserve(2 * chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      sql += i == 0 ? "(?, ?)" : ", (?, ?)";
      texts.push_back(std::to_string(chunk[i]));
    }
    // args holds views into texts, so it is filled only once texts has stopped growing. Ids 7 and
    // 8 give the arguments 7, topic, 8, topic.
    for (const std::string& id : texts) {
      args.push_back(id);
      args.push_back(topic);
    }
    auto stmt = conn.Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto done = stmt->Execute(args); !done) return done;
  }
  return {};
}

Result<std::unordered_map<std::int64_t, std::string>> TopicsOf(const Database& db,
                                                               std::span<const std::int64_t> ids) {
  std::unordered_map<std::int64_t, std::string> topics;
  // The empty check must also come before minmax below, which needs at least one element.
  if (!db.Topics() || ids.empty()) return topics;
  constexpr std::string_view failed = "*DB.ReadTopics: %v\n";
  auto lease = db.ConnectionPool().Acquire();
  if (!lease) return FailWrap(failed, lease.error());
  const std::string select = "SELECT briefing_id, topic FROM " + std::string(kTopicTable);
  // The topic written last for an id is its topic, hence each statement's order.
  std::vector<std::string> statements;
  const auto [low, high] = std::ranges::minmax(ids);
  // Ids 40 to 59 span 19, under 2 * 20, so they take the range; ids 5 and 900 span 895, not under
  // 4, so they are listed.
  if (high - low < 2 * static_cast<std::int64_t>(ids.size())) {
    // Rows close together (a page of the table): one range of ids, read straight from the
    // index, instead of a list of every id. Topics of ids in the range but not in the
    // list are left unused.
    statements.push_back(select + " WHERE briefing_id BETWEEN " + std::to_string(low) + " AND " +
                         std::to_string(high) + " ORDER BY id");
  } else {
    statements = StatementsByID(select, "briefing_id", ids);
  }
  auto read = ReadIDValues(**lease, statements, [&](std::int64_t id, std::string_view topic) {
    // Assignment overwrites, so a later row for the same id wins; emplace would keep the first.
    topics[id] = std::string(topic);
  });
  if (!read) return FailWrap(failed, read.error());
  return topics;
}

Result<void> ReadTopics(const Database& db, std::vector<types::Briefing>& list) {
  if (!db.Topics() || list.empty()) return {};
  std::vector<std::int64_t> ids;
  ids.reserve(list.size());
  // A briefing without participants adds id 0, and the loop below passes over it.
  for (const auto& b : list) ids.push_back(b.Participants.empty() ? 0 : b.Participants.front().ID);
  auto topics = TopicsOf(db, ids);
  if (!topics) return std::unexpected(topics.error());
  for (auto& b : list) {
    if (b.Participants.empty()) continue;
    const auto at = topics->find(b.Participants.front().ID);
    if (at != topics->end()) b.Topic = at->second;
  }
  return {};
}

Result<std::string> LastTopic(const Database& db, std::span<const std::string> skip) {
  if (!db.Topics()) return std::string();
  constexpr std::string_view failed = "*DB.LastTopic: %v\n";
  auto lease = db.ConnectionPool().Acquire();
  if (!lease) return FailWrap(failed, lease.error());
  std::string sql = "SELECT topic FROM " + std::string(kTopicTable);
  // Two entries in skip give "WHERE topic <> ? AND topic <> ?"; an empty skip leaves out the
  // WHERE.
  for (std::size_t i = 0; i < skip.size(); ++i)
    sql += i == 0 ? " WHERE topic <> ?" : " AND topic <> ?";
  sql += " ORDER BY id DESC LIMIT 1";
  auto stmt = (*lease)->Prepare(sql);
  if (!stmt) return FailWrap(failed, stmt.error());
  const std::vector<std::string_view> args(skip.begin(), skip.end());
  if (auto done = stmt->Execute(args); !done) return FailWrap(failed, done.error());
  auto rows = stmt->Fetch();
  if (!rows) return FailWrap(failed, rows.error());
  auto next = rows->Next();
  if (!next) return FailWrap(failed, next.error());
  if (!*next || rows->IsNull(0)) return std::string();
  return std::string(rows->Text(0));
}

}  // namespace data
