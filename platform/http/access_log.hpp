// The access log: one line per answered request in the combined format that nginx
// writes and log tools read,
//   203.0.113.7 - - [21/Dec/2026:07:25:42 +0000] "GET /static/app.css HTTP/1.1" 200 5120 "-"
//   "Mozilla/5.0 ..."
// with the path only: query strings (which may carry a search for a person's name) and
// form bodies (login codes, passwords) are never written, nor is the referrer's query.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

namespace platform::http {

class AccessLog {
 public:
  // "-" writes to standard error; anything else is a file appended to (created 0640).
  [[nodiscard]] static Result<std::shared_ptr<AccessLog>> Open(const std::string& where);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // One line, written whole with one call.
  void Write(std::string_view line);
  // Whether the log is a regular file, whose writes go to the page cache without waiting for
  // a reader (a pipe's or a terminal's may wait).
  bool Regular() const { return regular_; }

 private:
  AccessLog(int fd, bool owned);
  std::mutex mu_;
  int fd_;
  bool owned_;
  bool regular_ = false;
};

// The line for one request (epochSeconds: when it was answered).
std::string AccessLine(const Request& r, int status, std::int64_t bytes, long long epochSeconds);

// The handler, with every request it answers written to the log. On the event loop
// (ResponseWriter::AtOnce) it declines unless the log is a regular file.
Handler AccessLogged(Handler next, std::shared_ptr<AccessLog> log);

}  // namespace platform::http
