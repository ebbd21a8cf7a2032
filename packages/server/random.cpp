/*
 * Fills buffers with random bytes and writes bytes as hex text. ReadRandom keeps asking the
 * replaceable source until the buffer is full, so success means complete.
 */
#include "packages/server/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include "platform/text/text.hpp"

namespace server {

namespace detail {
namespace {
long systemRandom(void* buf, std::size_t len, unsigned flags) {
  return static_cast<long>(::getrandom(buf, len, flags));
}
}  // namespace
RandomSource randomSource = systemRandom;
}  // namespace detail

platform::Result<void> ReadRandom(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Cleared so that a source returning 0 bytes is not reported with an older call's error.
    errno = 0;
    const long n = detail::randomSource(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return platform::Fail(errno != 0 ? platform::ErrnoText(errno)
                                       : "random source returned no bytes");
    }
    // A short read continues behind it: 20 of 32 bytes leave 12 to ask for.
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::string Hex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) platform::text::AppendHex(out, b, platform::text::kHexLower);
  return out;
}

}  // namespace server
