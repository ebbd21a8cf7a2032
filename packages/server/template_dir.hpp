// Where the page templates are read from, for the pages and for the language files below it.
#pragma once

#include <string_view>

namespace server {

// The directory the page templates are read from, relative to the working directory.
inline constexpr std::string_view kTemplateDir = "templates/";

}  // namespace server
