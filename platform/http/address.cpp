/*
 * Turns a peer's socket address or an address in text into a canonical address or the network a
 * client is counted under. Both inputs become an optional IPv6 value, with IPv4 mapped in, and
 * text, network and prefix print from that one form. Input that cannot be read ends as an empty
 * string or an empty list, not as an error.
 */
#include "platform/http/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace platform::http {
namespace {

// Every address as IPv6, IPv4 mapped in, so each rule below is written once.
in6_addr mapped(const in_addr& v4) {
  // Gives ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the four IPv4 bytes, already in
  // network order and so copied unchanged.
  in6_addr out{};
  out.s6_addr[10] = 0xff;
  out.s6_addr[11] = 0xff;
  std::memcpy(&out.s6_addr[12], &v4, 4);
  return out;
}

std::optional<in6_addr> fromPeer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) return mapped(reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  if (peer.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
  return std::nullopt;
}

// "192.0.2.7", "192.0.2.7:80", "2001:db8::1" or "[2001:db8::1]:80".
std::optional<in6_addr> fromText(std::string_view address) {
  std::string host(address);
  // Brackets mark IPv6 and whatever follows them is dropped. Without brackets, exactly one colon
  // means IPv4 with a port, while several belong to a bare IPv6 address and must stay.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.find(':');
             colon != std::string::npos && colon == host.rfind(':')) {
    host.resize(colon);  // IPv4 with a port
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return mapped(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return v6;
  return std::nullopt;
}

std::string text(const std::optional<in6_addr>& address) {
  if (!address) return {};
  char out[INET6_ADDRSTRLEN] = {};
  // A mapped address prints in dotted form, so an IPv4 client reads the same whether its socket
  // was IPv4 or IPv6.
  if (IN6_IS_ADDR_V4MAPPED(&*address)) {
    ::inet_ntop(AF_INET, &address->s6_addr[12], out, sizeof out);
  } else {
    ::inet_ntop(AF_INET6, &*address, out, sizeof out);
  }
  return out;
}

// IPv4 keeps its full address. IPv6 loses its lower 64 bits, so 2001:db8::1 and 2001:db8::2 both
// become "2001:db8::/64".
std::string network(std::optional<in6_addr> address) {
  if (!address || IN6_IS_ADDR_V4MAPPED(&*address)) return text(address);
  std::memset(&address->s6_addr[8], 0, 8);
  return text(address) + "/64";
}

// The address with every bit past the first `bits` cleared, as "<address>/<bits>".
std::string prefix(in6_addr address, int bits, int shown) {
  for (int bit = bits; bit < 128; ++bit) address.s6_addr[bit / 8] &= ~(0x80 >> (bit % 8));
  return text(address) + "/" + std::to_string(shown);
}

// Addresses of a site's own network (private, loopback, link-local, unique local): a
// room of phones on one LAN shares its /24, so they are told apart by address alone.
bool local(const in6_addr& a) {
  const unsigned char* b = a.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    const unsigned char* v4 = b + 12;
    // The mask 0xf0 keeps the upper half of the second byte, so 172.16 to 172.31 match and 172.32
    // does not.
    return v4[0] == 10 || v4[0] == 127 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) ||
           (v4[0] == 192 && v4[1] == 168) || (v4[0] == 169 && v4[1] == 254);
  }
  // Eight leading zero bytes cover the loopback address ::1. The masks after it match fc00::/7 and
  // fe80::/10.
  const bool firstZero = std::all_of(b, b + 8, [](unsigned char c) { return c == 0; });
  return firstZero || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

// Takes what ClientNetwork returns and lists the networks around it, narrowest first. Local
// addresses have none.
std::vector<std::string> WiderNetworks(std::string_view network) {
  if (network.ends_with("/64")) {
    // Cuts off the three characters of "/64", which fromText would not parse.
    const auto address = fromText(network.substr(0, network.size() - 3));
    if (!address || IN6_IS_ADDR_V4MAPPED(&*address) || local(*address)) return {};
    return {prefix(*address, 56, 56), prefix(*address, 48, 48)};
  }
  const auto address = fromText(network);
  if (!address || !IN6_IS_ADDR_V4MAPPED(&*address) || local(*address)) return {};
  // The 24 bits of IPv4 lie behind the 96 bits of the mapping, so 120 are kept while "/24" is
  // shown.
  return {prefix(*address, 96 + 24, 24)};
}

std::string AddressText(const sockaddr_storage& peer) { return text(fromPeer(peer)); }
std::string AddressText(std::string_view address) { return text(fromText(address)); }
std::string ClientNetwork(const sockaddr_storage& peer) { return network(fromPeer(peer)); }
std::string ClientNetwork(std::string_view address) { return network(fromText(address)); }

}  // namespace platform::http
