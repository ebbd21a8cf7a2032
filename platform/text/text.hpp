// Byte-level text helpers shared by the layers that read and write text: hex digits,
// UTF-8 from a code point, byte replacement tables, percent-encoding, trimming, the
// environment.
#pragma once

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// The value of a hex digit in either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the byte as two hex digits of the given table.
inline void AppendHex(std::string& out, unsigned char b, const char* digits = kHexUpper) {
  out += digits[b >> 4];
  out += digits[b & 15];
}

// Appends the code point in UTF-8; the caller keeps it at most 0x10FFFF.
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One replacement a byte, empty for bytes that stand as they are.
using ByteTable = std::array<std::string_view, 256>;

// & < > " ' as character references: what every HTML escaper replaces.
constexpr ByteTable HtmlTable() {
  ByteTable t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  t['\''] = "&#39;";
  return t;
}

// Appends in to out with each byte the table names replaced.
inline void AppendReplaced(std::string& out, std::string_view in, const ByteTable& t) {
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    const char* run = p;
    while (p < end && t[static_cast<unsigned char>(*p)].empty()) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    out += t[static_cast<unsigned char>(*p)];
    ++p;
  }
}

// Appends in to out with every byte that keep refuses as %XX.
template <class Keep>
void AppendPercentEncoded(std::string& out, std::string_view in, Keep keep) {
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (keep(b)) {
      out += ch;
    } else {
      out += '%';
      AppendHex(out, b);
    }
  }
}

// URL characters that never need encoding (RFC 3986 "unreserved").
constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Without the ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) around it.
constexpr std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

// Without the spaces and tabs around it, as header values and list items are read.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Without the line feeds at its end: messages end with one of their own, and a log line
// or a sentence built around them needs none.
constexpr std::string_view WithoutTrailingLineFeeds(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The environment variable's value; empty when it is unset.
inline std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace platform::text
