// How the handle's reads and its store run a statement: tried again after a conflict or a
// connection lost before anything was stored, and read as the rows or the one row of an
// aggregate. Shared by db.cpp and database.cpp.
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "packages/types/fields.hpp"
#include "platform/error/error.hpp"
#include "platform/mysql/mysql.hpp"

namespace data {

// A certification conflict, a node that is not ready, or a connection lost before the
// commit was sent leave nothing stored: the whole operation may simply run again.
// Reaching no server at all is not among them: every address has just been tried.
inline bool worthRetrying(const platform::Error& e) {
  using platform::ErrorKind;
  return e.kind == ErrorKind::kConflict || e.kind == ErrorKind::kNotReady ||
         e.kind == ErrorKind::kConnectionLost;
}

// Runs attempt until it succeeds, fails for good, or has failed kAttempts times, waiting
// a little longer (with jitter, so two colliding writers do not collide again) before
// each new try. attempt sets its bool argument when trying again could store twice (a
// commit whose answer was lost) or cannot help (no server could be reached at all).
template <class Attempt>
auto retried(Attempt attempt) -> decltype(attempt(std::declval<bool&>())) {
  constexpr int kAttempts = 5;
  thread_local std::minstd_rand jitter(std::random_device{}());
  auto pause = std::chrono::milliseconds(20);
  for (int i = 1;; ++i) {
    bool final = false;
    auto r = attempt(final);
    if (r || final || i == kAttempts || !worthRetrying(r.error())) return r;
    std::this_thread::sleep_for(pause + std::chrono::milliseconds(jitter() % pause.count()));
    pause *= 2;
  }
}

// A pool that could not connect has tried every server already: that failure is final.
inline std::unexpected<platform::Error> unreachable(bool& final, std::string_view format,
                                                    const platform::Error& e) {
  final = e.kind == platform::ErrorKind::kConnectionLost;
  return platform::FailWrap(format, e);
}

// Runs sql, as plain text when name is absent, else prepared with "%name%" bound to each
// of its placeholders, one for each field a search by name looks in; ids and limits in sql
// are the program's own numbers. Retried as every read.
template <class Read>
auto queryByName(platform::mysql::Pool& pool, const std::string& sql,
                 std::optional<std::string_view> name, std::string_view failed, Read read)
    -> decltype(read(std::declval<platform::mysql::Rows&>())) {
  using platform::FailWrap;
  return retried([&](bool& final) -> decltype(read(std::declval<platform::mysql::Rows&>())) {
    auto lease = pool.Acquire();
    if (!lease) return unreachable(final, failed, lease.error());
    if (!name) {
      auto rows = (*lease)->Query(sql);
      if (!rows) return FailWrap(failed, rows.error());
      return read(*rows);
    }
    auto stmt = (*lease)->Prepare(sql);
    if (!stmt) return FailWrap(failed, stmt.error());
    std::string pattern;
    pattern.reserve(name->size() + 2);
    ((pattern += '%') += *name) += '%';
    std::array<std::string_view, types::SearchedCount()> args;
    args.fill(pattern);
    if (auto done = stmt->Execute(args); !done) return FailWrap(failed, done.error());
    auto rows = stmt->Fetch();
    if (!rows) return FailWrap(failed, rows.error());
    return read(*rows);
  });
}

// The columns of the one row an aggregate answers with, as integers.
template <std::size_t N>
platform::Result<std::array<std::int64_t, N>> readCounts(platform::mysql::Rows& rows) {
  auto next = rows.Next();
  if (!next) return std::unexpected(next.error());
  if (!*next || rows.Columns() != N)
    return platform::Fail("sql: no row of " + std::to_string(N) + " columns");
  std::array<std::int64_t, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view text = rows.IsNull(i) ? "" : rows.Text(i);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), values[i]);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return platform::Fail("converting \"" + std::string(text) + "\" to int64: invalid syntax");
    }
  }
  return values;
}

}  // namespace data
