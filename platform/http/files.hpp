// Static files below one directory: index files, listings, conditional and range
// requests, content type by extension or by sniffing. Never serves outside the directory.
// On the event loop (ResponseWriter::AtOnce) a file kept in memory and unchanged since, as
// one stat tells, is answered; every other request is declined.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/http/sniff.hpp"

namespace platform::http {

// Serves the request path as a file below root.
Handler FileServer(std::string root);

// Removes prefix from the path before calling next; paths without it get 404
// "404 page not found".
Handler StripPrefix(std::string prefix, Handler next);

// FileServer(root) behind StripPrefix(prefix), without the copy of the request.
Handler FileServerUnder(std::string prefix, std::string root);

}  // namespace platform::http
