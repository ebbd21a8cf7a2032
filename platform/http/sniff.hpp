// Content sniffing by the WHATWG MIME Sniffing signatures.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http {

// At most this many leading bytes decide the type.
inline constexpr std::size_t kSniffLen = 512;

// The type of a body from its first bytes: HTML signatures give "text/html;
// charset=utf-8", other text "text/plain; charset=utf-8", bytes that cannot be text
// "application/octet-stream"; known binary formats give their own type.
std::string SniffContentType(std::string_view data);

}  // namespace platform::http
