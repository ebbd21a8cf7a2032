// The HTTP/1.1 server: keep-alive, no TLS, request headers limited to 1 MiB, with time
// limits and connection caps (ServerOptions) so that no client, slow or hostile, can hold
// the server for everyone else. Event loops (one per core) wait on the connections that are idle or
// still sending their request; a worker thread takes a connection once its request is read
// whole, runs the handler (synchronous, as handlers are written) and sends the answer,
// unless the loop could answer it from memory itself (ServerOptions::answersAtOnce).
//
// Every request is read whole before its handler runs: form fields are taken from the
// body as it streams in and the rest is passed over, so pipelined requests follow one
// another on a connection. The answer is buffered and sent with Content-Length, Date,
// and a Content-Type sniffed from the body when the handler set none; HEAD gets the
// headers only. A streamed body (ResponseWriter::Stream) goes out piece by piece as it
// is produced, in chunks (to an HTTP/1.0 client as it is, closing the connection
// after). A header block over the limit (or over 10000 fields) answers 431, a request
// that cannot be read 400 (so does one of HTTP/1.1 without exactly one Host, a folded
// field, a transfer coding in HTTP/1.0, a chunk line or trailer over 16 KiB), an unknown
// transfer coding 501, a header not complete in time 408, each closing the connection; a
// path over 8 KiB answers 414.
// A handler that throws answers 500 through Error, writes "http: panic serving <client
// address>: <what>" to the standard log, and serving goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

namespace platform::http {

struct ServerOptions {
  std::size_t maxHeaderBytes = 1 << 20;
  // Each worker thread (one runs a handler and sends its answer) gets this much stack; handlers,
  // the template engine included, must stay well within it. The engine's own nesting bound alone
  // takes about 220 KiB at its deepest, so 256 KiB would leave no margin; untouched stack costs
  // only address space. The C library keeps the stacks of ended threads for reuse, up to 40 MiB
  // of them, each with its top pages resident: after a burst of requests 80 stacks of 512 KiB
  // kept 2.8 MiB, where larger stacks are fewer kept.
  std::size_t threadStackBytes = 2 * 1024 * 1024;

  // A request's header must be complete this long after its first byte (408 otherwise).
  std::chrono::milliseconds headerTimeout{30'000};
  // A connection waiting for its next request is closed after this long.
  std::chrono::milliseconds idleTimeout{120'000};
  // Reading a body or sending an answer that moves no byte for this long ends the
  // connection.
  std::chrono::milliseconds progressTimeout{60'000};
  // A body, and an answer, must move at least minRateBytes for every minRateWindow after
  // their first window, and be through within transferDeadline, or the connection ends
  // (0 bytes: no minimum rate).
  std::size_t minRateBytes = 1024;
  std::chrono::milliseconds minRateWindow{10'000};
  std::chrono::milliseconds transferDeadline{600'000};
  // Connections open at once from one client network (ClientNetwork); more get a short
  // 503 and are closed. 0: no cap.
  std::size_t maxConnectionsPerClient = 256;
  // Connections open at once in all; at the cap the oldest connection that has not had a
  // request read whole is shut to let a new one in, and when there is none the new one
  // gets the same 503; 0: DefaultMaxConnections().
  std::size_t maxConnections = 0;
  // The address of a TLS proxy in front (e.g. "127.0.0.1"), empty for none. Requests
  // from it take their client from X-Forwarded-For and count as HTTPS when
  // X-Forwarded-Proto says so; it is exempt from the cap per client.
  std::string trustedProxy;
  // The handler honours ResponseWriter::AtOnce: each request read whole is first run on the
  // event loop, where the handler answers what it can from memory and declines the rest,
  // which goes to a worker as ever. An answer given there goes out when the socket takes it
  // at once; what it does not take a worker sends. For a handler that may wait on anything
  // without declining it must stay false: the loop serves every connection.
  bool answersAtOnce = false;
  // Event loops, each a thread that waits on its share of the connections (each connection
  // stays on one); 0: one for each core the process may run on.
  std::size_t eventLoops = 0;
};

// Raises the soft open-file limit to the hard one; returns the limit now in force.
std::size_t RaiseOpenFileLimit();

// The cap on open connections that the open-file limit affords: each connection may hold
// a file it sends beside its socket, and the database pool, templates and the log keep a
// reserve.
std::size_t DefaultMaxConnections();

// A listening TCP socket. Move-only; closes the socket when destroyed.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound port (the one chosen by the system when the address asked for port 0).
  int Port() const { return port_; }
  // The address as given to Listen, for messages.
  const std::string& Addr() const { return addr_; }

 private:
  friend Result<Listener> Listen(std::string_view addr);
  friend Result<void> Serve(Listener listener, Handler handler, ServerOptions options);
  Listener(int fd, int port, std::string addr) : fd_(fd), port_(port), addr_(std::move(addr)) {}

  int fd_ = -1;
  int port_ = 0;
  std::string addr_;
};

// Opens a TCP socket on addr ("host:port"; an empty host such as ":8080" means every
// local address). Errors read like "listen tcp :8080: bind: address already in use".
[[nodiscard]] Result<Listener> Listen(std::string_view addr);

// Accepts connections and serves them until the process ends.
// Returns only when accepting fails for good.
[[nodiscard]] Result<void> Serve(Listener listener, Handler handler, ServerOptions options = {});

// Listen, then Serve.
[[nodiscard]] Result<void> ListenAndServe(std::string_view addr, Handler handler,
                                          ServerOptions options = {});

}  // namespace platform::http
