// Escapers for HTML text and attribute values, and the decoder of character references
// that lets the transitions read an attribute value as the browser will.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "platform/template/context.hpp"
#include "platform/template/escapers.hpp"
#include "platform/text/text.hpp"

namespace platform::tmpl {
namespace {

// Beyond what every HTML escaper replaces: '+' (a UTF-7 sign) and NUL.
constexpr text::ByteTable htmlTable() {
  text::ByteTable t = text::HtmlTable();
  t['\0'] = "\xEF\xBF\xBD";
  t['+'] = "&#43;";
  return t;
}

// An unquoted attribute value ends at white space, and '=' and '`' are errors in it.
constexpr text::ByteTable noSpaceTable() {
  text::ByteTable t = htmlTable();
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\v'] = "&#11;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  t[' '] = "&#32;";
  t['='] = "&#61;";
  t['`'] = "&#96;";
  return t;
}

constexpr text::ByteTable htmlEsc = htmlTable();
constexpr text::ByteTable noSpaceEsc = noSpaceTable();

struct Entity {
  std::string_view name;
  std::string_view text;
};

constexpr Entity entities[] = {
#include "platform/template/entities.inc"
};

constexpr std::size_t longestEntityName = 32;

// The text a named reference at the start of s stands for, and the bytes it takes.
std::pair<std::string_view, std::size_t> namedEntity(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && n < longestEntityName && IsAlnum(s[n])) ++n;
  if (n < s.size() && s[n] == ';') ++n;
  // The longest name in the list that s starts with.
  for (; n > 0; --n) {
    const std::string_view name = s.substr(0, n);
    const auto at =
        std::lower_bound(std::begin(entities), std::end(entities), name,
                         [](const Entity& e, std::string_view k) { return e.name < k; });
    if (at != std::end(entities) && at->name == name) return {at->text, n};
  }
  return {{}, 0};
}

// A numeric reference after "&#" at the start of s ("39;", "x27", ...): the code point's
// UTF-8 and the bytes it takes, or 0 bytes when no digit follows.
std::size_t numericEntity(std::string_view s, std::string& out) {
  const bool hex = !s.empty() && (s[0] == 'x' || s[0] == 'X');
  std::size_t i = hex ? 1 : 0;
  const std::size_t first = i;
  std::uint32_t cp = 0;
  for (; i < s.size(); ++i) {
    const int d = text::HexValue(s[i]);
    if (d < 0 || (!hex && d > 9)) break;
    cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
  }
  if (i == first) return 0;
  if (i < s.size() && s[i] == ';') ++i;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  text::AppendUtf8(out, cp);
  return i;
}

}  // namespace

void HtmlInto(std::string_view in, std::string& out) { text::AppendReplaced(out, in, htmlEsc); }

void HtmlNoSpaceInto(std::string_view in, std::string& out) {
  text::AppendReplaced(out, in, noSpaceEsc);
}

std::string DecodeEntities(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t amp = in.find('&', i);
    out.append(in.substr(i, amp - i));
    if (amp == std::string_view::npos) break;
    const std::string_view rest = in.substr(amp + 1);
    std::size_t taken = 0;
    if (!rest.empty() && rest[0] == '#') {
      taken = numericEntity(rest.substr(1), out);
      if (taken > 0) ++taken;
    } else {
      const auto [text, n] = namedEntity(rest);
      const bool legacy = n > 0 && rest[n - 1] != ';';
      const bool held = legacy && n < rest.size() && (IsAlnum(rest[n]) || rest[n] == '=');
      if (n > 0 && !held) {
        out.append(text);
        taken = n;
      }
    }
    if (taken == 0) out += '&';
    i = amp + 1 + taken;
  }
  return out;
}

}  // namespace platform::tmpl
