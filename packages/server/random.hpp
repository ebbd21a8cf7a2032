// The operating system's cryptographic random source, for login code suffixes and
// session ids.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/error/error.hpp"

namespace server {

// Fills out from the random source; the error carries the system's reason.
[[nodiscard]] platform::Result<void> ReadRandom(std::span<unsigned char> out);

// Bytes as lowercase hexadecimal digits, high half first.
std::string Hex(std::span<const unsigned char> bytes);

namespace detail {
// Where ReadRandom takes its bytes from; getrandom(2) unless a test replaces it to see
// what the callers make of a failing source. Same contract as getrandom(2).
using RandomSource = long (*)(void* buf, std::size_t len, unsigned flags);
extern RandomSource randomSource;
}  // namespace detail

}  // namespace server
