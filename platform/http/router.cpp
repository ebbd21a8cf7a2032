#include "platform/http/router.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/escape.hpp"

namespace platform::http {
namespace {

// Location carries the path encoded and the query as received, made header-safe.
std::string location(std::string_view path, std::string_view rawQuery) {
  std::string url = EscapePath(path);
  if (!rawQuery.empty()) {
    url.push_back('?');
    url.append(EscapeRawQuery(rawQuery));
  }
  return url;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& url) {
  w.SetHeader("Location", url);
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (getOrHead) w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (getOrHead) w.Write("<a href=\"" + HTMLEscape(url) + "\">Moved Permanently</a>.\n");
}

template <class Table>
auto lookup(const Table& table, std::string_view pattern) -> typename Table::mapped_type {
  const auto it = table.find(pattern);
  return it == table.end() ? nullptr : it->second;
}

template <class Table>
auto longestPrefix(const Table& table, std::string_view path) -> typename Table::mapped_type {
  // Each prefix ending in '/' is a candidate, longest first: a few map lookups instead of
  // a pass over every pattern.
  for (std::size_t end = path.size(); end > 0; --end) {
    if (path[end - 1] != '/') continue;
    const auto it = table.find(path.substr(0, end));
    if (it != table.end()) return it->second;
  }
  return nullptr;
}

// Whether cleaning leaves path as it is: rooted, with no empty, "." or ".." segment (but for
// the empty one after a trailing slash).
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return "/";
  // Segments are resolved on a stack of views into path; ".." never climbs above the root.
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view segment = path.substr(start, i - start);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (const auto segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');  // a trailing slash of the request stays
  return out;
}

namespace {

// Holds the router's lock for a scope, shared (pthread_rwlock_rdlock) or exclusive
// (pthread_rwlock_wrlock).
class Held {
 public:
  Held(pthread_rwlock_t& lock, int (*take)(pthread_rwlock_t*)) : lock_(lock) { take(&lock_); }
  ~Held() { pthread_rwlock_unlock(&lock_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  pthread_rwlock_t& lock_;
};

}  // namespace

Router::Router() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

Router::~Router() { pthread_rwlock_destroy(&lock_); }

void Router::Handle(std::string pattern, Handler handler, bool answersAtOnce) {
  Table added;
  added.emplace(std::move(pattern),
                std::make_shared<const Route>(Route{std::move(handler), answersAtOnce}));
  add(std::move(added));
}

void Router::HandleAll(std::vector<std::pair<std::string, Handler>> routes) {
  // The handlers and the map's nodes are made before the lock, so it is held for the
  // relinking of a few nodes alone.
  Table added;
  for (auto& [pattern, handler] : routes) {
    added.insert_or_assign(std::move(pattern),
                           std::make_shared<const Route>(Route{std::move(handler)}));
  }
  add(std::move(added));
}

void Router::add(Table added) {
  Table replaced;
  {
    Held lock(lock_, pthread_rwlock_wrlock);
    while (!added.empty()) {
      auto node = added.extract(added.begin());
      auto result = table_.insert(std::move(node));
      if (!result.inserted) {
        // The old handler leaves under no lock: it may hold what its participant held.
        std::swap(result.position->second, result.node.mapped());
        replaced.insert(std::move(result.node));
      }
    }
  }
}

void Router::RemoveAll(const std::vector<std::string>& patterns) {
  Table removed;
  {
    Held lock(lock_, pthread_rwlock_wrlock);
    for (const auto& pattern : patterns) {
      if (auto node = table_.extract(pattern)) removed.insert(std::move(node));
    }
  }
  // removed goes here, outside the lock; a handler a request still runs goes with it.
}

bool Router::Has(std::string_view pattern) const {
  Held lock(lock_, pthread_rwlock_rdlock);
  return lookup(table_, pattern) != nullptr;
}

std::size_t Router::Size() const {
  Held lock(lock_, pthread_rwlock_rdlock);
  return table_.size();
}

Router::Found Router::find(const std::string& cleaned) const {
  // One consistent table for the whole lookup, whatever is added meanwhile.
  Held lock(lock_, pthread_rwlock_rdlock);
  if (auto handler = lookup(table_, cleaned)) return {std::move(handler), false};
  if (cleaned.back() != '/') {
    thread_local std::string withSlash;  // its room kept from one request to the next
    withSlash.assign(cleaned).push_back('/');
    if (lookup(table_, withSlash)) return {nullptr, true};
  }
  return {longestPrefix(table_, cleaned), false};
}

void Router::Serve(ResponseWriter& w, const Request& r) const {
  const std::string cleaned = CleanPath(r.path);
  if (cleaned != r.path) {
    redirect(w, r, location(cleaned, r.rawQuery));
    return;
  }
  // The handler runs outside the lock: it may take long, or add routes itself.
  const Found found = find(cleaned);
  if (found.handler) {
    if (w.AtOnce() && !found.handler->atOnce) {
      w.Decline();
      return;
    }
    found.handler->handler(w, r);
    return;
  }
  if (found.redirectWithSlash) {
    redirect(w, r, location(cleaned + "/", r.rawQuery));
    return;
  }
  Error(w, "404 page not found", 404);
}

}  // namespace platform::http
