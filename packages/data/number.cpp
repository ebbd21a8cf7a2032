/*
 * Probes, fills and reads the side table of numbers. The probe's verdict is kept on the handle and
 * gates reading, while writing does not consult it, so a caller must settle beforehand whether to
 * write.
 */
#include "packages/data/number.hpp"

#include <array>
#include <charconv>
#include <string>

#include "packages/data/database.hpp"
#include "packages/data/id_rows.hpp"
#include "platform/mysql/mysql.hpp"

namespace data {

using platform::FailWrap;

namespace {

// Unreadable or overflowing text gives 0, which ReadNumbers drops; trailing characters are
// ignored, so "12x" gives 12.
std::int64_t parsed(std::string_view text) {
  std::int64_t n = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc()) return 0;
  return n;
}

}  // namespace

Result<std::string> FindNumberTable(Database& db) {
  bool usable = false;
  auto found = findSideTable(db, kNumberTable, "briefing_id, number", "FindNumberTable", usable);
  // Set before found is looked at, so a failed probe updates the handle too.
  db.SetNumbers(usable);
  return found;
}

Result<void> writeNumbers(platform::mysql::Connection& conn, std::span<const std::int64_t> ids,
                          std::span<const std::int64_t> numbers) {
  auto stmt = conn.Prepare("INSERT INTO " + std::string(kNumberTable) +
                           " (briefing_id, number) VALUES (?, ?)");
  if (!stmt) return std::unexpected(stmt.error());
  // Stops at the shorter list: with three ids and two numbers, the third row gets none.
  for (std::size_t i = 0; i < ids.size() && i < numbers.size(); ++i) {
    if (numbers[i] <= 0) continue;
    // Named strings, because args only views them until Execute has run.
    const std::string id = std::to_string(ids[i]), number = std::to_string(numbers[i]);
    const std::array<std::string_view, 2> args = {id, number};
    // Rows inserted before a failure are left to the caller's transaction.
    if (auto done = stmt->Execute(args); !done) return done;
  }
  return {};
}

Result<std::unordered_map<std::int64_t, std::int64_t>> ReadNumbers(
    const Database& db, std::span<const std::int64_t> ids) {
  std::unordered_map<std::int64_t, std::int64_t> out;
  if (!db.Numbers() || ids.empty()) return out;
  constexpr std::string_view failed = "*DB.ReadNumbers: %v\n";
  auto lease = db.ConnectionPool().Acquire();
  if (!lease) return FailWrap(failed, lease.error());
  // The number written last for an id is its number, hence each statement's order.
  const auto statements = StatementsByID(
      "SELECT briefing_id, number FROM " + std::string(kNumberTable), "briefing_id", ids);
  auto read = ReadIDValues(**lease, statements, [&](std::int64_t id, std::string_view text) {
    // A later positive number overwrites; 12 followed by 0 for one id leaves 12.
    if (const std::int64_t number = parsed(text); number > 0) out[id] = number;
  });
  if (!read) return FailWrap(failed, read.error());
  return out;
}

}  // namespace data
