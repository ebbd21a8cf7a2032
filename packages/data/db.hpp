// The database handle and the briefing table: one pool for the life of the process,
// the account from the environment or the terminal, one row per briefed participant.
#pragma once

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

class DB {
 public:
  std::string Name;  // the database name, which is also the briefing table's name

  // Stores the highest id of the table into i; an empty table yields 0.
  [[nodiscard]] Result<void> GetLastID(std::int64_t& i) const;
  // One row per participant, all of them or none.
  [[nodiscard]] Result<void> WriteBriefing(const types::Briefing& b) const;
  // Every row as a one-participant briefing, the row delivered last first.
  [[nodiscard]] Result<std::vector<types::Briefing>> ReadAll() const;
  // Rows whose instructor or participant first or last name contains name.
  [[nodiscard]] Result<std::vector<types::Briefing>> ReadByName(std::string_view name) const;

  std::shared_ptr<platform::mysql::Pool> pool;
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
