// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"), always in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

std::string FormatHTTPDate(std::int64_t epochSeconds);

// Reads the preferred form and the two obsolete ones (RFC 850, asctime).
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace platform::http
