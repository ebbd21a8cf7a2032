#include "platform/http/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace platform::http {
namespace {

std::string ipv4Text(const void* address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, address, text, sizeof text);
  return text;
}

std::string ipv6Text(const in6_addr& address) {
  if (IN6_IS_ADDR_V4MAPPED(&address)) return ipv4Text(&address.s6_addr[12]);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  return text;
}

std::string ipv6Network(const in6_addr& address) {
  if (IN6_IS_ADDR_V4MAPPED(&address)) return ipv4Text(&address.s6_addr[12]);
  in6_addr prefix = address;
  std::memset(&prefix.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

// The address part of "192.0.2.7", "192.0.2.7:80", "2001:db8::1" or "[2001:db8::1]:80".
std::string hostPart(std::string_view address) {
  std::string host(address);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string::npos ? std::string() : host.substr(1, close - 1);
  }
  const auto colon = host.find(':');
  if (colon != std::string::npos && colon == host.rfind(':')) host.resize(colon);
  return host;
}

}  // namespace

std::string AddressText(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    return ipv4Text(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  }
  if (peer.ss_family == AF_INET6) {
    return ipv6Text(reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
  }
  return {};
}

std::string AddressText(std::string_view address) {
  const std::string host = hostPart(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return ipv4Text(&v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return ipv6Text(v6);
  return {};
}

std::string ClientNetwork(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    return ipv4Text(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  }
  if (peer.ss_family == AF_INET6) {
    return ipv6Network(reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
  }
  return {};
}

std::string ClientNetwork(std::string_view address) {
  const std::string host = hostPart(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return ipv4Text(&v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return ipv6Network(v6);
  return {};
}

}  // namespace platform::http
