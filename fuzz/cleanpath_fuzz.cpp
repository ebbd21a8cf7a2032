// Path cleaning and the router's redirects, whatever the path: the cleaned path is
// absolute, has no empty, "." or ".." segments, is its own cleaned form, and a redirect's
// Location never carries bytes that could end or bend the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/router.hpp"

namespace {

using namespace platform::http;

void check(bool ok) {
  if (!ok) std::abort();
}

const Router& router() {
  static const Router* r = [] {
    auto* made = new Router;
    for (const char* pattern : {"/", "/static/", "/search/", "/new-briefing/", "/exact"}) {
      made->Handle(pattern, [](ResponseWriter& w, const Request&) { w.Write("ok"); });
    }
    return made;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = CleanPath(path);
  check(!clean.empty() && clean.front() == '/');
  check(CleanPath(clean) == clean);
  check(clean.find("//") == std::string::npos);
  check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  const std::string_view tail = std::string_view(clean).substr(clean.rfind('/'));
  check(tail != "/." && tail != "/..");
  check(clean == "/" || (clean.back() == '/') == (!path.empty() && path.back() == '/'));

  ResponseRecorder w;
  router().Serve(w, MakeRequest("GET", "/" + std::string(path)));
  for (const char ch : w.Header("Location")) {
    const auto c = static_cast<unsigned char>(ch);
    check(c > 0x20 && c < 0x7f);
  }
  if (w.status == 301) check(!w.Header("Location").empty());
  return 0;
}
