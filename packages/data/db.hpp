// The briefing table, read and stored through the database handle (database.hpp): one
// pool for the life of the process, the account from the environment or the terminal,
// one row per briefed participant.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/data/database.hpp"
#include "packages/types/fields.hpp"
#include "packages/types/types.hpp"
#include "platform/error/error.hpp"

namespace data {

using platform::Result;

// A store whose commit was sent but whose answer never came: the rows it inserted, by the
// ids the inserts received, and what they hold. Whether it went through is settled by
// looking for those rows once the database answers again.
struct UnsettledStore {
  types::Briefing briefing;
  std::vector<std::int64_t> ids;  // in the order of briefing.Participants
};

// Takes a read's rows as the result holds them, so they can become something else without
// a copy in between: each row in the order the read gives it, then the rows' topics.
class RowReader {
 public:
  // The row's id and its stored columns' texts, good only during the call.
  virtual void Row(std::int64_t id, types::StoredTexts columns) = 0;
  // The topics of the rows given, by row id; a row without one is absent.
  virtual void Topics(const std::unordered_map<std::int64_t, std::string>& topics) = 0;

 protected:
  ~RowReader() = default;
};

// The briefing table's reads and its store over the database handle (database.hpp); OpenDB
// makes the one the process uses.
class DB : public Database {
 public:
  using Database::Database;
  using RowCount = data::RowCount;

  // The highest id of the table; an empty table yields 0.
  [[nodiscard]] Result<std::int64_t> GetLastID() const;
  // One row per participant, all of them or none, each with b.Topic as its topic (when
  // topics are kept and b.Topic is not empty). When the answer to the commit is lost,
  // the outcome is settled (Settle) before it is reported, trying for up to settleFor:
  // stored gives success, not stored the commit's error. When it cannot be settled in
  // that time, the error's kind is kConnectionLost and *unsettled (when given) holds
  // the rows to settle later; a store whose outcome is known leaves it empty.
  [[nodiscard]] Result<void> WriteBriefing(
      const types::Briefing& b, UnsettledStore* unsettled = nullptr,
      std::chrono::milliseconds settleFor = std::chrono::seconds(10)) const;
  // Whether the rows of an unsettled store are in the table: true when every one is,
  // false when none is. Fails when the database cannot be asked (or holds only some,
  // which one transaction cannot leave behind).
  [[nodiscard]] Result<bool> Settle(const UnsettledStore& s) const;
  // Every row as a one-participant briefing, the row delivered last first.
  [[nodiscard]] Result<std::vector<types::Briefing>> ReadAll() const;
  // Rows whose instructor or participant first or last name contains name.
  [[nodiscard]] Result<std::vector<types::Briefing>> ReadByName(std::string_view name) const;

  // Paging by id, each an indexed range, never an offset. At most limit rows with an id
  // below before, newest first; with a name not empty only those ReadByName would find.
  [[nodiscard]] Result<std::vector<types::Briefing>> ReadOlder(std::string_view name,
                                                               std::int64_t before,
                                                               std::size_t limit) const;
  // The same for the rows with an id between after and before (neither included).
  [[nodiscard]] Result<std::vector<types::Briefing>> ReadBetween(std::string_view name,
                                                                 std::int64_t after,
                                                                 std::int64_t before,
                                                                 std::size_t limit) const;
  // The rows and topics ReadOlder gives, into a reader instead of briefings. When it fails,
  // the reader may have been given some of them.
  [[nodiscard]] Result<void> ReadOlderInto(std::string_view name, std::int64_t before,
                                           std::size_t limit, RowReader& into) const;
  // At most limit rows with an id above after, oldest first.
  [[nodiscard]] Result<std::vector<types::Briefing>> ReadNewer(std::int64_t after,
                                                               std::size_t limit) const;
  // How many rows ReadByName(name) finds (the whole table's count, CountAll, is the
  // handle's: database.hpp). The name index (names_index.hpp) narrows the
  // rows read for this and for the reads by name above; without it every row is read.
  [[nodiscard]] Result<std::int64_t> CountByName(std::string_view name) const;
};

// Opens the pool on the local server and proves the connection.
[[nodiscard]] Result<std::shared_ptr<DB>> OpenDB(std::string_view dbName);

// The database account: user name, then password.
[[nodiscard]] Result<std::pair<std::string, std::string>> getCredentials();
[[nodiscard]] Result<std::string> getUsername();
[[nodiscard]] Result<std::string> getPassword();

// Reverses the list in place so the row delivered last comes first.
void reverseOrder(std::vector<types::Briefing>& list);

}  // namespace data
