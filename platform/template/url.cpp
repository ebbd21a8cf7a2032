// Escapers for URLs in attributes: a filter on the scheme where a value starts the URL,
// percent-encoding in its path, query and fragment.
#include "platform/template/context.hpp"
#include "platform/template/escapers.hpp"
#include "platform/text/text.hpp"

namespace platform::tmpl {
namespace {

bool reserved(char ch) {
  switch (ch) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

void UrlInto(std::string_view in, std::string& out, bool path) {
  if (path) {
    text::AppendPercentEncoded(out, in, [](unsigned char c) {
      return text::IsUnreserved(c) || reserved(static_cast<char>(c));
    });
  } else {
    text::AppendPercentEncoded(out, in, text::IsUnreserved);
  }
}

bool UrlSchemeAllowed(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos) {
    return true;
  }
  const std::string scheme = LowerString(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace platform::tmpl
