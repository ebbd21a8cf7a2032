/*
 * Turns a list of row ids into the texts of bounded SELECTs, then runs such texts one after
 * another on the caller's connection, passing each usable row to a callback.
 */
#include "packages/data/id_rows.hpp"

#include <algorithm>
#include <charconv>

#include "platform/mysql/mysql.hpp"

namespace data {

std::string IDList(std::span<const std::int64_t> ids, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += separator;
    out += std::to_string(ids[i]);
  }
  return out;
}

std::vector<std::string> StatementsByID(std::string_view select, std::string_view column,
                                        std::span<const std::int64_t> ids) {
  std::vector<std::string> out;
  // 2500 ids give statements of 1000, 1000 and 500; no ids give no statement, so an empty IN () is
  // never sent.
  for (std::size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
    const auto chunk = ids.subspan(from, std::min(kIdsPerStatement, ids.size() - from));
    std::string sql(select);
    ((sql += " WHERE ") += column) += " IN (";
    (sql += IDList(chunk)) += ") ORDER BY id";
    out.push_back(std::move(sql));
  }
  return out;
}

platform::Result<void> ReadIDValues(
    platform::mysql::Connection& conn, std::span<const std::string> statements,
    const std::function<void(std::int64_t id, std::string_view value)>& take) {
  for (const std::string& sql : statements) {
    auto rows = conn.Query(sql);
    if (!rows) return std::unexpected(rows.error());
    for (;;) {
      auto next = rows->Next();
      // Rows of earlier statements, or earlier in this one, have already gone to take, so a
      // failure can leave the caller with part of the values.
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      if (rows->Columns() != 2 || rows->IsNull(0) || rows->IsNull(1)) continue;
      const std::string_view text = rows->Text(0);
      std::int64_t id = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      // from_chars stops at the first character that is no digit: "12x" yields 12 without an
      // error, and only the end check rejects it.
      if (ec != std::errc() || end != text.data() + text.size()) continue;
      take(id, rows->Text(1));
    }
  }
  return {};
}

}  // namespace data
