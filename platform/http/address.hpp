// Client networks: what limits per client count by. An IPv4 client is its address; an
// IPv6 client its /64, since one device may use any address of its network's prefix.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// The network of a peer as a connection reports it: "192.0.2.7", or "2001:db8:1:2::/64";
// an IPv4 address mapped into IPv6 counts as IPv4. Empty for other families.
std::string ClientNetwork(const sockaddr_storage& peer);

// The peer's address alone, in canonical text ("192.0.2.7", "2001:db8::1"; IPv4 mapped
// into IPv6 as IPv4); empty for other families.
std::string AddressText(const sockaddr_storage& peer);
// The canonical text of an address given in text, empty when it is none.
std::string AddressText(std::string_view address);

// The wider networks a client network (as ClientNetwork gives it) lies in, narrowest
// first: an IPv4 address's /24 ("192.0.2.0/24"), an IPv6 /64's /56 and /48
// ("2001:db8:1::/56", "2001:db8:1::/48"); none for text that is no client network, nor
// for one of a site's own network (IPv4 private, loopback or link-local; IPv6 loopback,
// unique local or link-local), whose devices share its prefix by design.
std::vector<std::string> WiderNetworks(std::string_view network);

// The network of an address given in text ("192.0.2.7", "2001:db8::1", "[2001:db8::1]", with or
// without ":port"); empty when the text is no address.
std::string ClientNetwork(std::string_view address);

}  // namespace platform::http
