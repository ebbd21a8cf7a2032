/*
 * Bounds how long a request waits for its page: the page is recorded in memory and replayed to the
 * real response only once complete.
 */
#include "packages/server/within_wait.hpp"

#include <string>
#include <utility>

#include "platform/sync/within.hpp"

namespace server {

namespace http = platform::http;

std::unexpected<platform::Error> NoAnswerWithin(std::chrono::milliseconds wait) {
  return platform::Fail("the database did not answer within " + std::to_string(wait.count()) +
                        " ms");
}

bool SendWithin(http::ResponseWriter& w, const http::Request& r,
                std::chrono::steady_clock::time_point deadline,
                std::function<void(http::ResponseWriter&, const http::Request&)> build) {
  auto page = platform::sync::Within(deadline, [r, build = std::move(build)] {
    http::ResponseRecorder out;
    build(out, r);
    return out;
  });
  if (!page) return false;
  // Added rather than set, so that a name occurring twice, such as Set-Cookie, keeps both values.
  for (const auto& [name, value] : page->headers) w.AddHeader(name, value);
  // A status still at 0 goes out as 200.
  w.WriteHeader(page->status == 0 ? 200 : page->status);
  w.WriteOwned(std::move(page->body));
  return true;
}

}  // namespace server
