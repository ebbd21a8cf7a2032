/*
 * Checks three functions that turn address text into canonical text: the address alone, the
 * network one client counts as, and the wider networks around it. The networks given to
 * WiderNetworks have the form ClientNetwork returns, so the two tables together describe a chain.
 * Text that is no IP address gives an empty result, not an error.
 */
#include "platform/http/address.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(ClientNetwork, IPv4IsTheAddressIPv6ItsSlash64) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"192.0.2.7:8080", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},  // same /64: one client
      {"::ffff:192.0.2.7", "192.0.2.7"},         // IPv4 mapped counts as IPv4
      {"[::ffff:192.0.2.7]:1", "192.0.2.7"},
      {"::1", "::/64"},
      {"", ""},
      {"unknown", ""},
      {"192.0.2.300", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ClientNetwork(tc.address), tc.want) << tc.address;
  }
}

TEST(WiderNetworks, IPv4ItsSlash24IPv6ItsSlash56AndSlash48OutsideTheSitesOwn) {
  struct Case {
    std::string network;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"192.0.2.7", {"192.0.2.0/24"}},
      {"2001:db8:1:2::/64", {"2001:db8:1::/56", "2001:db8:1::/48"}},
      {"2001:db8:1:2ff::/64", {"2001:db8:1:200::/56", "2001:db8:1::/48"}},
      // A site's own network: one LAN's phones are told apart by address alone.
      {"192.168.1.7", {}},
      {"10.1.2.3", {}},
      {"172.16.5.1", {}},
      {"172.32.5.1", {"172.32.5.0/24"}},
      {"127.0.0.2", {}},
      {"169.254.1.1", {}},
      {"::/64", {}},
      {"fd12:3456::/64", {}},
      {"fe80::/64", {}},
      {"", {}},
      {"unknown", {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(WiderNetworks(tc.network), tc.want) << tc.network;
  }
}

TEST(AddressText, IsCanonicalWithoutPort) {
  EXPECT_EQ(AddressText("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(AddressText("127.0.0.1:80"), "127.0.0.1");
  EXPECT_EQ(AddressText("[0:0::1]:80"), "::1");
  EXPECT_EQ(AddressText("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(AddressText("localhost"), "");
}

}  // namespace
}  // namespace platform::http
