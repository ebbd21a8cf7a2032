// A small synchronous HTTP/1.1 client for tests that talk to the real server: any method,
// headers, URL-encoded form bodies, keep-alive or one connection per request, a cookie jar,
// and a raw mode that sends bytes exactly as given (for malformed requests).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace support::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  Fields headers;  // in arrival order, names as sent
  std::string body;
  bool keepAlive = false;  // whether the server left the connection open

  // First value of the header by case-insensitive name, empty when absent.
  std::string Header(std::string_view name) const;
  // Every value of the header by case-insensitive name, in arrival order.
  std::vector<std::string> Headers(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  Fields headers;
  std::string body;
};

// FormEncode writes fields as application/x-www-form-urlencoded, in the given order.
std::string FormEncode(const Fields& fields);

// Client talks to one host and port. With keep-alive on, requests share one connection
// (reopened when the server closed it); otherwise each request opens its own and asks the
// server to close it. Every network step has a generous deadline so a hung server fails
// the test instead of hanging it.
// The port a client made without one connects to: 8080 until a test sets another (the
// port of the quendral it started).
std::uint16_t DefaultPort();
void SetDefaultPort(std::uint16_t port);

class Client {
 public:
  explicit Client(std::string host = "127.0.0.1", std::uint16_t port = DefaultPort());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetKeepAlive(bool on) { keepAlive_ = on; }
  void SetDeadline(std::chrono::milliseconds d) { deadline_ = d; }
  // Connects from this local address ("127.0.0.2"); empty: the system's choice.
  void SetSource(std::string address);
  // Cookies received with Set-Cookie are kept and sent back; a cookie cleared by the
  // server (empty value, Max-Age=0 or less, or an Expires in the past) is dropped.
  const std::map<std::string, std::string>& Cookies() const { return cookies_; }
  void SetCookie(std::string name, std::string value) { cookies_[name] = std::move(value); }
  void ClearCookies() { cookies_.clear(); }

  [[nodiscard]] platform::Result<Response> Send(const Request& request);
  [[nodiscard]] platform::Result<Response> Get(std::string target, Fields headers = {});
  // POST with a URL-encoded body of the fields.
  [[nodiscard]] platform::Result<Response> Post(std::string target, const Fields& form,
                                                Fields headers = {});
  // Any method with a URL-encoded body of the fields (no body when fields are empty).
  [[nodiscard]] platform::Result<Response> Form(std::string method, std::string target,
                                                const Fields& form, Fields headers = {});

  // Sends the bytes as they stand on a fresh connection and reads one response. The
  // connection is closed afterwards.
  [[nodiscard]] platform::Result<Response> Raw(std::string_view bytes);

 private:
  struct Connection;
  [[nodiscard]] platform::Result<Response> exchange(Connection& c, std::string_view bytes,
                                                    bool head, bool readAfterWriteError);
  [[nodiscard]] platform::Result<std::unique_ptr<Connection>> connect();
  void remember(const Response& r);

  std::string host_;
  std::uint16_t port_;
  bool keepAlive_ = true;
  std::chrono::milliseconds deadline_{60000};
  std::string source_;
  std::map<std::string, std::string> cookies_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace support::http
