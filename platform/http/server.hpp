// The HTTP/1.1 server: one thread per connection, keep-alive, no TLS, no timeouts,
// request headers limited to 1 MiB.
#pragma once

#include <string_view>

#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

namespace platform::http {

struct ServerOptions {
  std::size_t maxHeaderBytes = 1 << 20;
  std::size_t threadStackBytes = 256 * 1024;
};

// Listens on addr (":8080" means every local address) and serves until the process
// ends. Returns only when listening fails, with the reason.
[[nodiscard]] Result<void> ListenAndServe(std::string_view addr, Handler handler,
                                          ServerOptions options = {});

}  // namespace platform::http
