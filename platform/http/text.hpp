// ASCII text helpers for header names and values: HTTP compares names without regard to
// letter case and surrounds values with optional spaces and tabs.
#pragma once

#include <algorithm>
#include <string_view>

#include "platform/text/text.hpp"

namespace platform::http::text {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

inline bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Without the spaces and tabs around it.
inline std::string_view Trim(std::string_view s) { return platform::text::TrimBlanks(s); }

}  // namespace platform::http::text
