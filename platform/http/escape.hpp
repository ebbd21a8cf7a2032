// Encodings for what we write into headers and pages: a path in a Location header or an
// href, a query string carried over, text in HTML.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// Percent-encodes a decoded path for a URL: every byte but the unreserved ones,
// the sub-delimiters, ':', '@' and '/' (so '%', '?', '#', space, control bytes and
// non-ASCII bytes are encoded).
std::string EscapePath(std::string_view path);

// Makes a raw query string safe to carry into a URL: its escapes stay as they are, while
// control bytes, space, '#' and non-ASCII bytes are percent-encoded.
std::string EscapeRawQuery(std::string_view rawQuery);

// Replaces & < > " ' by character references.
std::string HTMLEscape(std::string_view text);

}  // namespace platform::http
