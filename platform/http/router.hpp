// Path patterns to handlers. Lookups and additions may run at the same time: patterns
// added while serving take effect for the next request. A lookup reads an immutable
// table and an addition publishes a new copy (copy on write): the pointer to the table
// is exchanged under a lock held for that copy of a pointer alone, so no amount of
// requests can keep an addition waiting, nor an addition a request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"

namespace platform::http {

class Router {
 public:
  // A pattern ending in "/" also answers every path below it; others match exactly.
  // Adding a pattern that exists replaces its handler.
  void Handle(std::string pattern, Handler handler);
  // Adds several patterns as one step: one new table for all of them.
  void HandleAll(std::vector<std::pair<std::string, Handler>> routes);

  // Cleans the path (301 to the cleaned one, query kept), then exact match, then the
  // trailing-slash redirect, then the longest "/"-ending prefix; "/" catches the rest.
  void Serve(ResponseWriter& w, const Request& r) const;

  // Whether exactly this pattern is registered.
  bool Has(std::string_view pattern) const;

 private:
  // Handlers are shared between the tables an addition copies.
  using Table = std::map<std::string, std::shared_ptr<const Handler>, std::less<>>;

  std::shared_ptr<const Table> snapshot() const;

  std::mutex writeMu_;          // additions copy the table one at a time
  mutable std::mutex tableMu_;  // held only to copy or exchange table_
  // std::atomic<std::shared_ptr> would do, but GCC 12's releases its internal lock after
  // a load with relaxed order, a data race ThreadSanitizer rightly reports.
  std::shared_ptr<const Table> table_ = std::make_shared<const Table>();
};

// "." and ".." resolved (never above "/"), repeated slashes collapsed, empty becomes "/",
// a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace platform::http
