// Content types by file name extension: a built-in table, then the system's
// /etc/mime.types when present.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// ext with its dot (".css"), compared without letter case; empty when unknown. Text
// types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

}  // namespace platform::http
