/*
 * Counts the briefing table's rows without reading them all each time, and probes whether the
 * account may use a side table. CountAll keeps a base count in a Tally that copies of the handle
 * share, and asks CountAbove only for rows above it. The Tally's lock is held to read or store the
 * base, never across a query. findSideTable works apart from this and stores nothing.
 */
#include "packages/data/database.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

#include "packages/data/query.hpp"
#include "platform/mysql/mysql.hpp"

namespace data {

using platform::FailWrap;

namespace {

// What the server says of a table that is missing, or that the account may not use.
constexpr unsigned kNoSuchTable = 1146;
constexpr unsigned kTableDenied = 1142;
constexpr unsigned kColumnDenied = 1143;

}  // namespace

// mu guards the other fields; base means nothing until counted is true.
struct Database::Tally {
  std::mutex mu;
  bool counted = false;
  bool recounting = false;
  RowCount base;
  // Set by a full count or a failed recount; moving the base up leaves it alone, so the recount
  // stays due.
  std::chrono::steady_clock::time_point at;
};

Database::Database(std::string name, std::shared_ptr<platform::mysql::Pool> pool)
    : name_(std::move(name)), pool_(std::move(pool)), tally_(std::make_shared<Tally>()) {}

Result<RowCount> Database::CountAbove(std::int64_t after) const {
  // MIN and MAX give NULL for an empty table, which COALESCE turns into 0.
  const std::string sql = "SELECT (SELECT COUNT(*) FROM " + name_ + " WHERE id > " +
                          std::to_string(after) + "), (SELECT COALESCE(MIN(id), 0) FROM " + name_ +
                          "), (SELECT COALESCE(MAX(id), 0) FROM " + name_ + ")";
  constexpr std::string_view failed = "*DB.CountAbove: %v\n";
  return queryByName(
      *pool_, sql, std::nullopt, failed, [&](platform::mysql::Rows& rows) -> Result<RowCount> {
        auto counted = readCounts<3>(rows);
        if (!counted) return FailWrap(failed, counted.error());
        return RowCount{.rows = (*counted)[0], .firstID = (*counted)[1], .lastID = (*counted)[2]};
      });
}

Result<std::int64_t> Database::CountAll() const {
  constexpr std::int64_t kBelowEveryID = std::numeric_limits<std::int64_t>::min();
  constexpr auto kRecountAfter = std::chrono::minutes(10);
  constexpr std::int64_t kMoveBaseAfter = 1000;
  RowCount base;
  bool recount = false;
  {
    std::lock_guard lock(tally_->mu);
    base = tally_->base;
    // Claimed under the lock, so one caller at a time starts a recount.
    if (tally_->counted && !tally_->recounting &&
        std::chrono::steady_clock::now() - tally_->at > kRecountAfter) {
      tally_->recounting = recount = true;
    }
    if (!tally_->counted) base.lastID = kBelowEveryID;
  }
  if (recount) {
    // The copied handle shares the pool and the Tally, so both outlive the caller's handle; this
    // call goes on with the old base.
    std::thread([db = *this] {
      auto all = db.CountAbove(kBelowEveryID);
      std::lock_guard lock(db.tally_->mu);
      if (all) db.tally_->base = *all;
      // A failed recount is tried again after the same wait.
      db.tally_->at = std::chrono::steady_clock::now();
      db.tally_->recounting = false;
    }).detach();
  }
  auto above = CountAbove(base.lastID);
  if (!above) return std::unexpected(above.error());
  const bool whole = base.lastID == kBelowEveryID;
  // With a base of 5000 rows, ids 1 to 5200, a lowest id of 3 forces a full count, while 1200 rows
  // above 5200 give 6200. A base taken on an empty table has firstID 0, so the first row with id 1
  // also forces one.
  if (!whole && (above->firstID != base.firstID || above->lastID < base.lastID)) {
    // Rows were removed: what was counted no longer holds.
    above = CountAbove(kBelowEveryID);
    if (!above) return std::unexpected(above.error());
  } else if (!whole) {
    const std::int64_t total = base.rows + above->rows;
    // Many rows since (a bulk import): counted from here on, so the range stays short.
    if (above->rows >= kMoveBaseAfter) {
      std::lock_guard lock(tally_->mu);
      tally_->base = RowCount{.rows = total, .firstID = above->firstID, .lastID = above->lastID};
    }
    return total;
  }
  // Only a full count gets here.
  std::lock_guard lock(tally_->mu);
  tally_->base = *above;
  tally_->at = std::chrono::steady_clock::now();
  tally_->counted = true;
  return above->rows;
}

Result<std::string> findSideTable(Database& db, std::string_view table, std::string_view columns,
                                  std::string_view caller, bool& usable) {
  usable = false;
  const std::string failed = std::string(caller) + ": %v";
  auto lease = db.ConnectionPool().Acquire();
  if (!lease) return FailWrap(failed, lease.error());
  const std::string name(table), cols(columns);
  // A statement is checked against the grants when it is prepared: nothing is written.
  auto insert = (*lease)->Prepare("INSERT INTO " + name + " (" + cols + ") VALUES (?, ?)");
  // A failed prepare is passed on as the read's error, so the codes below sort both.
  auto read = insert ? (*lease)->Query("SELECT " + cols + " FROM " + name + " LIMIT 0")
                     : platform::Result<platform::mysql::Rows>(std::unexpect, insert.error());
  if (read) {
    usable = true;
    return std::string();
  }
  const unsigned code = read.error().code;
  if (code == kNoSuchTable || code == kTableDenied || code == kColumnDenied) {
    return std::string(read.error().Cause());
  }
  return FailWrap(failed, read.error());
}

}  // namespace data
