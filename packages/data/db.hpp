// The database handle and the briefing table: one pool for the life of the process,
// the account from the environment or the terminal, one row per briefed participant.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/types/types.hpp"
#include "platform/error/error.hpp"

namespace platform::mysql {
class Pool;
}

namespace data {

using platform::Result;

struct NameIndex;  // names_index.hpp

// A store whose commit was sent but whose answer never came: the rows it inserted, by the
// ids the inserts received, and what they hold. Whether it went through is settled by
// looking for those rows once the database answers again.
struct UnsettledStore {
  types::Briefing briefing;
  std::vector<std::int64_t> ids;  // in the order of briefing.Participants
};

class DB {
 public:
  // A handle on the database name (which is also the briefing table's name) over pool;
  // OpenDB makes the one the process uses.
  DB(std::string name, std::shared_ptr<platform::mysql::Pool> pool);

  // The database name given to OpenDB, which is also the briefing table's name.
  const std::string& Name() const { return name_; }
  // The connections every operation of the handle takes one of.
  platform::mysql::Pool& ConnectionPool() const { return *pool_; }
  // Why briefings are stored without a seal (an older database without the seal table),
  // as OpenDB found it; empty when every store is sealed.
  const std::string& Unsealed() const { return unsealed_; }
  void SetUnsealed(std::string why) { unsealed_ = std::move(why); }
  // Whether topics are written and read (topic.hpp): set at start-up by FindTopicTable,
  // false for a database from before the topic table.
  bool Topics() const { return topics_; }
  void SetTopics(bool kept) { topics_ = kept; }
  // Whether the rows' participant numbers are written and read (number.hpp): set at
  // start-up by FindNumberTable, false for a database from before that table.
  bool Numbers() const { return numbers_; }
  void SetNumbers(bool kept) { numbers_ = kept; }
  // The name search's index (names_index.hpp), as OpenDB found it: none for an older
  // database without its tables, and Unindexed() then says why. Searches read every row
  // without it.
  NameIndex* Names() const { return names_.get(); }
  const std::string& Unindexed() const { return unindexed_; }
  void SetNames(std::shared_ptr<NameIndex> index, std::string missing) {
    names_ = std::move(index);
    unindexed_ = std::move(missing);
  }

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
  // At most limit rows with an id above after, oldest first.
  [[nodiscard]] Result<std::vector<types::Briefing>> ReadNewer(std::int64_t after,
                                                               std::size_t limit) const;
  // How many rows have an id above after, and the lowest and highest id of the whole
  // table (0 when it is empty), from one consistent read; each an indexed look-up.
  struct RowCount {
    std::int64_t rows = 0;
    std::int64_t firstID = 0;
    std::int64_t lastID = 0;
  };
  [[nodiscard]] Result<RowCount> CountAbove(std::int64_t after) const;
  // How many rows ReadByName(name) finds. The name index (names_index.hpp) narrows the
  // rows read for this and for the reads by name above; without it every row is read.
  [[nodiscard]] Result<std::int64_t> CountByName(std::string_view name) const;
  // How many rows the table holds. Counting a large table takes long (a million rows,
  // 0.2 s), so the first call counts them all and later calls only the rows above the
  // highest id counted then, an indexed range (moved up once it holds a thousand).
  // When the lowest id has changed or the highest is gone (rows removed by hand at
  // either end) the count starts again; a count older than ten minutes is redone in the
  // background, which also catches rows removed in between.
  [[nodiscard]] Result<std::int64_t> CountAll() const;

 private:
  struct Tally;  // what CountAll counted last, shared by copies of the handle

  std::string name_;
  std::string unsealed_;
  std::shared_ptr<platform::mysql::Pool> pool_;
  bool topics_ = false;
  bool numbers_ = false;
  std::shared_ptr<NameIndex> names_;
  std::string unindexed_;
  std::shared_ptr<Tally> tally_;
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
