// What the briefing table and the tables beside it (seal, topic, number, name index) all
// need of the database: its name, which is also the briefing table's name, the pool of
// connections, which side tables the account may use as start-up found them, and the
// table's row count. DB (db.hpp) is this handle with the briefing table's reads and store;
// the side tables take this one, so none of them needs db.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"

namespace platform::mysql {
class Pool;
}

namespace data {

using platform::Result;

struct NameIndex;  // names_index.hpp

// How many rows have an id above some id, and the lowest and highest id of the whole
// table (0 when it is empty).
struct RowCount {
  std::int64_t rows = 0;
  std::int64_t firstID = 0;
  std::int64_t lastID = 0;
};

class Database {
 public:
  // A handle on the database name (which is also the briefing table's name) over pool.
  Database(std::string name, std::shared_ptr<platform::mysql::Pool> pool);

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

  // How many rows of the briefing table have an id above after, and its lowest and
  // highest id, from one consistent read; each an indexed look-up.
  [[nodiscard]] Result<RowCount> CountAbove(std::int64_t after) const;
  // How many rows the briefing table holds. Counting a large table takes long (a million
  // rows, 0.2 s), so the first call counts them all and later calls only the rows above
  // the highest id counted then, an indexed range (moved up once it holds a thousand).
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

// Whether db's account may read and add rows of table, a table beside the briefing table
// with the two columns (as "briefing_id, topic"): the reason when it may not (the table is
// missing, or not granted), empty when it may (usable then true, else false); fails,
// naming caller, only when the database cannot be asked at all. Nothing is written.
[[nodiscard]] Result<std::string> findSideTable(Database& db, std::string_view table,
                                                std::string_view columns, std::string_view caller,
                                                bool& usable);

}  // namespace data
