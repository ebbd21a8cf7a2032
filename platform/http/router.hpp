// Path patterns to handlers. Lookups and additions may run at the same time: patterns
// added while serving take effect for the next request. The one table is changed in
// place under the exclusive side of a lock whose shared side the lookups hold, each for a
// few map lookups and never while a handler runs; so an addition costs the same with
// 100,000 participants' routes registered as with none. The lock prefers a waiting
// addition to new lookups, so no stream of requests can keep a sign-in waiting.
#pragma once

#include <pthread.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"

namespace platform::http {

class Router {
 public:
  // A pattern ending in "/" also answers every path below it; others match exactly.
  // Adding a pattern that exists replaces its handler. answersAtOnce: the handler honours
  // ResponseWriter::AtOnce (answers from memory or declines); every other handler is declined
  // for it unasked, so it never runs on the server's event loop.
  void Handle(std::string pattern, Handler handler, bool answersAtOnce = false);
  // Adds several patterns as one step: a lookup sees all of them or none.
  void HandleAll(std::vector<std::pair<std::string, Handler>> routes);
  // Removes the patterns as one step; a request already inside one of their handlers
  // finishes with it. Patterns not registered are passed over.
  void RemoveAll(const std::vector<std::string>& patterns);

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Cleans the path (301 to the cleaned one, query kept), then exact match, then the
  // trailing-slash redirect, then the longest "/"-ending prefix; "/" catches the rest.
  void Serve(ResponseWriter& w, const Request& r) const;

  // Whether exactly this pattern is registered.
  bool Has(std::string_view pattern) const;
  // How many patterns are registered.
  std::size_t Size() const;

 private:
  // A handler is held by the table and by each request running it, so removing its
  // pattern never pulls it from under a request.
  struct Route {
    Handler handler;
    bool atOnce = false;
  };
  using Table = std::map<std::string, std::shared_ptr<const Route>, std::less<>>;

  // What a lookup found: the handler to run, or the path to redirect to, or neither.
  struct Found {
    std::shared_ptr<const Route> handler;
    bool redirectWithSlash = false;
  };
  Found find(const std::string& cleaned) const;
  // Puts the routes in the table, replacing those of the same patterns.
  void add(Table added);

  // std::shared_mutex prefers readers on glibc: a steady stream of lookups could keep an
  // addition (and so a waiting sign-in) out indefinitely.
  mutable pthread_rwlock_t lock_;
  Table table_;
};

// "." and ".." resolved (never above "/"), repeated slashes collapsed, empty becomes "/",
// a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace platform::http
