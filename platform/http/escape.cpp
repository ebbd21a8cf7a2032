/*
 * Each escaper hands the shared text helpers its own rule for which bytes stay, and appends to a
 * string reserved at the input's size, the least the result can need.
 */
#include "platform/http/escape.hpp"

#include "platform/text/text.hpp"

namespace platform::http {
namespace {

// '%' falls to the default, so a path still holding escapes would be encoded twice: "%41" becomes
// "%2541".
bool keptInPath(unsigned char c) {
  if (text::IsUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delimiters
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

constexpr text::ByteTable htmlEsc = text::HtmlTable();

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  text::AppendPercentEncoded(out, path, keptInPath);
  return out;
}

std::string EscapeRawQuery(std::string_view rawQuery) {
  std::string out;
  out.reserve(rawQuery.size());
  // '%' passes, so "a b%20c" becomes "a%20b%20c"; 0x7f, a control byte, is encoded.
  text::AppendPercentEncoded(out, rawQuery,
                             [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; });
  return out;
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  text::AppendReplaced(out, text, htmlEsc);
  return out;
}

}  // namespace platform::http
