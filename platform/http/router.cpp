#include "platform/http/router.hpp"

#include <mutex>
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

using Table = std::map<std::string, std::shared_ptr<const Handler>, std::less<>>;

std::shared_ptr<const Handler> lookup(const Table& table, std::string_view pattern) {
  const auto it = table.find(pattern);
  return it == table.end() ? nullptr : it->second;
}

std::shared_ptr<const Handler> longestPrefix(const Table& table, std::string_view path) {
  // Each prefix ending in '/' is a candidate, longest first: a few map lookups instead of
  // a pass over every pattern.
  for (std::size_t end = path.size(); end > 0; --end) {
    if (path[end - 1] != '/') continue;
    const auto it = table.find(path.substr(0, end));
    if (it != table.end()) return it->second;
  }
  return nullptr;
}

}  // namespace

std::string CleanPath(std::string_view path) {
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

void Router::Handle(std::string pattern, Handler handler) {
  std::vector<std::pair<std::string, Handler>> one;
  one.emplace_back(std::move(pattern), std::move(handler));
  HandleAll(std::move(one));
}

std::shared_ptr<const Router::Table> Router::snapshot() const {
  std::lock_guard lock(tableMu_);
  return table_;
}

void Router::HandleAll(std::vector<std::pair<std::string, Handler>> routes) {
  std::lock_guard lock(writeMu_);
  auto copy = std::make_shared<Table>(*snapshot());
  for (auto& [pattern, handler] : routes) {
    copy->insert_or_assign(std::move(pattern), std::make_shared<const Handler>(std::move(handler)));
  }
  std::shared_ptr<const Table> next = std::move(copy);
  {
    std::lock_guard swap(tableMu_);
    table_.swap(next);
  }
  // next now holds the old table, which goes when its last reader lets go of it.
}

bool Router::Has(std::string_view pattern) const { return lookup(*snapshot(), pattern) != nullptr; }

void Router::Serve(ResponseWriter& w, const Request& r) const {
  const std::string cleaned = CleanPath(r.path);
  if (cleaned != r.path) {
    redirect(w, r, location(cleaned, r.rawQuery));
    return;
  }
  // One table for the whole lookup, whatever is added meanwhile.
  const std::shared_ptr<const Table> table = snapshot();
  if (auto handler = lookup(*table, cleaned)) {
    (*handler)(w, r);
    return;
  }
  if (cleaned.back() != '/' && lookup(*table, cleaned + "/")) {
    redirect(w, r, location(cleaned + "/", r.rawQuery));
    return;
  }
  if (auto handler = longestPrefix(*table, cleaned)) {
    (*handler)(w, r);
    return;
  }
  Error(w, "404 page not found", 404);
}

}  // namespace platform::http
