/*
 * Turns an operator's comma-separated server list into host and port pairs and writes such a pair
 * back as text. ParseAddresses cuts the list at commas, trims each item and hands it to parseOne;
 * the first bad item ends the whole parse with its error, so a caller gets either the complete
 * list or none of it.
 */
#include "platform/mysql/address.hpp"

#include "platform/text/text.hpp"

#include <charconv>

namespace platform::mysql {

namespace {

Result<Address> parseOne(std::string_view item) {
  const auto bad = [&](std::string_view why) {
    return Fail("address \"" + std::string(item) + "\": " + std::string(why), ErrorKind::kBadInput);
  };
  Address a;
  std::string_view host = item;
  std::string_view port;
  // "[::1]:3307" gives host "::1" and port "3307"; "[::1]" alone leaves port empty, so the default
  // stays.
  if (item.starts_with('[')) {
    const auto close = item.find(']');
    if (close == std::string_view::npos) return bad("no closing bracket");
    host = item.substr(1, close - 1);
    const std::string_view rest = item.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("expected \":port\" after the bracket");
      port = rest.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else if (const auto colon = item.rfind(':'); colon != std::string_view::npos) {
    // The first and last colon differ, as in "::1", so host and port cannot be told apart.
    if (item.find(':') != colon) return bad("an IPv6 address is written in brackets");
    host = item.substr(0, colon);
    port = item.substr(colon + 1);
    if (port.empty()) return bad("empty port");
  }
  if (host.empty()) return bad("empty host");
  a.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters, as in "3306x".
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("port must be a number from 1 to 65535");
    }
    a.port = value;
  }
  return a;
}

}  // namespace

Result<std::vector<Address>> ParseAddresses(std::string_view list) {
  std::vector<Address> out;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view item = text::TrimBlanks(list.substr(0, comma));
    // An empty list and a trailing comma ("a,") both end here.
    if (item.empty()) return Fail("empty address in the list", ErrorKind::kBadInput);
    auto a = parseOne(item);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string ToString(const Address& a) {
  const bool v6 = a.host.find(':') != std::string::npos;
  return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

}  // namespace platform::mysql
