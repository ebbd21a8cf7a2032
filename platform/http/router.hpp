// Path patterns to handlers. Lookups and additions may run at the same time: patterns
// added while serving take effect for the next request.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace platform::http {

class Router {
 public:
  // A pattern ending in "/" also answers every path below it; others match exactly.
  // Adding a pattern that exists replaces its handler.
  void Handle(std::string pattern, Handler handler);

  // Cleans the path (301 to the cleaned one, query kept), then exact match, then the
  // trailing-slash redirect, then the longest "/"-ending prefix; "/" catches the rest.
  void Serve(ResponseWriter& w, const Request& r) const;

  // Whether exactly this pattern is registered.
  bool Has(std::string_view pattern) const;

 private:
  // Handlers are shared so a lookup hands one out under the shared lock and the request
  // runs it after the lock is released.
  std::shared_ptr<const Handler> lookup(std::string_view pattern) const;
  std::shared_ptr<const Handler> longestPrefix(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> patterns_;
};

// "." and ".." resolved (never above "/"), repeated slashes collapsed, empty becomes "/",
// a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace platform::http
