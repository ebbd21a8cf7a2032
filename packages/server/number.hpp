// Numbers read from forms and paths, with the messages the handlers pass on.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error.hpp"

namespace server {

// Parses a decimal integer with an optional leading sign, reporting failures as
// `strconv.Atoi: parsing "x": invalid syntax` (or `value out of range`).
[[nodiscard]] platform::Result<std::int64_t> Atoi(std::string_view s);

}  // namespace server
