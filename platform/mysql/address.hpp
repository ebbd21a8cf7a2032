// Server addresses as an operator writes them: "host:port" items separated by commas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::mysql {

struct Address {
  std::string host;
  unsigned port = 3306;

  bool operator==(const Address&) const = default;
};

// Parses "host[:port],host[:port],..."; the port defaults to 3306, an IPv6 host is
// written in brackets ("[::1]:3306"), blanks around an item are ignored. An empty item,
// an empty host or a port outside 1..65535 fails with kBadInput naming the item.
[[nodiscard]] Result<std::vector<Address>> ParseAddresses(std::string_view list);

// "host:port", with brackets around an IPv6 host.
std::string ToString(const Address& a);

}  // namespace platform::mysql
