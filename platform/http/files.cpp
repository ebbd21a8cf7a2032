#include "platform/http/files.hpp"

namespace platform::http {

Handler FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, const Request&) {
    Error(w, "404 page not found", 404);
  };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (r.path.size() < prefix.size() || r.path.compare(0, prefix.size(), prefix) != 0) {
      Error(w, "404 page not found", 404);
      return;
    }
    Request stripped = r;
    stripped.path.erase(0, prefix.size());
    next(w, stripped);
  };
}

}  // namespace platform::http
