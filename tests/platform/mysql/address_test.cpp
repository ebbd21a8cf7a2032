/*
 * Checks that ParseAddresses turns a comma-separated server list into host and port pairs or
 * refuses it whole, and that ToString writes an address as text.
 */
#include "platform/mysql/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::mysql::Address;
using platform::mysql::ParseAddresses;

TEST(MysqlAddress, ParsesListsAndRefusesMalformedItems) {
  struct Case {
    std::string list;
    std::vector<Address> want;  // empty: the list is refused
  };
  // A missing port becomes 3306, and spaces around an item are dropped. One bad item refuses the
  // list, even the empty one after a trailing comma. Ports 0 and 65536 fall just outside the
  // range. An IPv6 host needs brackets, so "::1:3306" is refused.
  const Case cases[] = {
      {"127.0.0.1:3306", {{"127.0.0.1", 3306}}},
      {"127.0.0.1", {{"127.0.0.1", 3306}}},
      {"127.0.0.1:3306,10.0.0.2:3307, db3 ",
       {{"127.0.0.1", 3306}, {"10.0.0.2", 3307}, {"db3", 3306}}},
      {"[::1]:3310,[fe80::1]", {{"::1", 3310}, {"fe80::1", 3306}}},
      {"localhost:65535", {{"localhost", 65535}}},
      {"", {}},
      {"127.0.0.1:3306,", {}},
      {",127.0.0.1", {}},
      {"a,,b", {}},
      {":3306", {}},
      {"host:", {}},
      {"host:0", {}},
      {"host:65536", {}},
      {"host:33o6", {}},
      {"host:-1", {}},
      {"::1:3306", {}},
      {"[::1", {}},
      {"[::1]3306", {}},
      {"[]:3306", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseAddresses(c.list);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << "\"" << c.list << "\" was accepted";
      EXPECT_EQ(got.error().kind, platform::ErrorKind::kBadInput) << c.list;
      EXPECT_FALSE(got.error().message.empty());
    } else {
      // Must stop here on failure, since the next line dereferences the result.
      ASSERT_TRUE(got) << "\"" << c.list << "\": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.list;
    }
  }
}

TEST(MysqlAddress, WritesIPv6HostsInBrackets) {
  EXPECT_EQ(ToString(Address{"127.0.0.1", 3306}), "127.0.0.1:3306");
  // The brackets keep the port's colon apart from those of the host.
  EXPECT_EQ(ToString(Address{"::1", 3307}), "[::1]:3307");
}

}  // namespace
