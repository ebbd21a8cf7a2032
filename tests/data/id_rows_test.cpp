// The ids as a statement lists them, and a long list cut into statements of a bounded size
// that still ask for every id once, in order.
#include "packages/data/id_rows.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(IDList, JoinsTheIdsInDecimalDigits) {
  const struct {
    std::vector<std::int64_t> ids;
    std::string_view separator;
    std::string want;
  } cases[] = {
      {{}, ", ", ""},
      {{7}, ", ", "7"},
      {{3, 4, 9}, ", ", "3, 4, 9"},
      {{3, 4, 9}, ",", "3,4,9"},
      {{std::numeric_limits<std::int64_t>::max(), 0, -1}, ",", "9223372036854775807,0,-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(data::IDList(c.ids, c.separator), c.want);
}

// The ids a statement of StatementsByID lists, in its order; nothing when it is not of
// the shape asked for.
std::vector<std::int64_t> listed(const std::string& sql) {
  constexpr std::string_view head = "SELECT a, b FROM t WHERE a_id IN (";
  constexpr std::string_view tail = ") ORDER BY id";
  if (!sql.starts_with(head) || !sql.ends_with(tail)) return {};
  std::vector<std::int64_t> ids;
  const std::string_view list =
      std::string_view(sql).substr(head.size(), sql.size() - head.size() - tail.size());
  for (std::size_t at = 0; at < list.size();) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(list.data() + at, list.data() + list.size(), id);
    if (ec != std::errc()) return {};
    ids.push_back(id);
    at = static_cast<std::size_t>(end - list.data());
    if (at < list.size() && list.substr(at, 2) != ", ") return {};
    at += 2;
  }
  return ids;
}

TEST(StatementsByID, EveryIdOnceInStatementsOfAtMostTheBound) {
  const std::size_t per = data::kIdsPerStatement;
  const struct {
    std::size_t ids;
    std::size_t statements;
  } cases[] = {{0, 0}, {1, 1}, {per - 1, 1}, {per, 1}, {per + 1, 2}, {2 * per + per / 2, 3}};
  for (const auto& c : cases) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < c.ids; ++i) ids.push_back(static_cast<std::int64_t>(5000 - 3 * i));
    const auto statements = data::StatementsByID("SELECT a, b FROM t", "a_id", ids);
    EXPECT_EQ(statements.size(), c.statements) << c.ids << " ids";
    std::vector<std::int64_t> asked;
    for (const std::string& sql : statements) {
      const auto some = listed(sql);
      EXPECT_FALSE(some.empty()) << sql.substr(0, 80);
      EXPECT_LE(some.size(), per);
      asked.insert(asked.end(), some.begin(), some.end());
    }
    EXPECT_EQ(asked, ids) << c.ids << " ids";
  }
}

}  // namespace
