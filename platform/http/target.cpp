/*
 * Splits a request-target into path and query while it is still encoded, and decodes only the path
 * afterwards. An escaped "%3F" thus stays in the path: "/a%3Fb?c" gives path "/a?b" and query "c".
 */
#include "platform/http/target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

namespace platform::http {
namespace {

std::optional<std::string> decodePath(std::string_view encoded) {
  // Without a percent sign there is nothing to check or decode.
  if (encoded.find('%') == std::string_view::npos) return std::string(encoded);
  // Checks the escapes before decoding; a cut or non-hex one such as "%2" or "%zz" yields nothing.
  auto checked = boost::urls::make_pct_string_view(encoded);
  if (!checked) return std::nullopt;
  try {
    return checked->decode();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  if (target == "*") return Target{"*", ""};
  std::string_view encodedPath;
  std::string_view rawQuery;
  if (!target.empty() && target.front() == '/') {
    // The first '?' separates, so later ones belong to the query.
    const auto q = target.find('?');
    encodedPath = target.substr(0, q);
    if (q != std::string_view::npos) rawQuery = target.substr(q + 1);
  } else {
    // An empty target also comes here and fails to parse. Scheme and host are dropped.
    auto parsed = boost::urls::parse_absolute_uri(target);
    if (!parsed) return std::nullopt;
    const auto p = parsed->encoded_path();
    encodedPath = std::string_view(p.data(), p.size());
    if (parsed->has_query()) {
      const auto eq = parsed->encoded_query();
      rawQuery = std::string_view(eq.data(), eq.size());
    }
    if (encodedPath.empty()) encodedPath = "/";
  }
  auto path = decodePath(encodedPath);
  if (!path) return std::nullopt;
  return Target{std::move(*path), std::string(rawQuery)};
}

}  // namespace platform::http
