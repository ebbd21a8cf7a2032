// The request-target split into its decoded path and its raw query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

struct Target {
  std::string path;      // percent-decoded ('+' stays '+')
  std::string rawQuery;  // after '?', still encoded
};

// Splits an origin-form ("/a/b?q"), absolute-form ("http://host/a?q") or "*" target.
// Nothing when the target is none of these or its path holds an invalid escape.
std::optional<Target> ParseTarget(std::string_view target);

}  // namespace platform::http
