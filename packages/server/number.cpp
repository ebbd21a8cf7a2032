#include "packages/server/number.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include "platform/text/text.hpp"

namespace server {

namespace {

// The number parser's messages show the input in double quotes, with quotes, backslashes
// and control bytes escaped, so the text stays one readable line.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      platform::text::AppendHex(out, u, platform::text::kHexLower);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

platform::Result<std::int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const auto syntax = [&] {
    return platform::Fail("strconv.Atoi: parsing " + quote(s) + ": invalid syntax");
  };
  if (digits.empty()) return syntax();
  for (const char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  // Parsed with the sign in place, so the most negative value stays in range.
  std::string signedDigits = negative ? "-" : "";
  signedDigits.append(digits);
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return platform::Fail("strconv.Atoi: parsing " + quote(s) + ": value out of range");
  }
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return syntax();
  return value;
}

}  // namespace server
