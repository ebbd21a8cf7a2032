// Errors travel beside results as values; each layer wraps the cause in a message that
// names the function and the call that failed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// What kind of failure an error is, so callers branch on it and never on the message's
// text. Wrap keeps the cause's kind and code.
enum class ErrorKind {
  kUnknown,         // nothing is known beyond the message
  kConnectionLost,  // the peer could not be reached or went away; a write's outcome is unknown
  kRefused,         // the peer answered and refused the request (a constraint, a bad value)
  kConflict,        // refused for a conflict with another transaction; trying again may succeed
  kNotReady,        // the peer is up but does not serve yet; trying again later may succeed
  kBadInput,        // the input given to the operation is malformed
  kNotFound,        // what was asked for does not exist
  kAddressInUse,    // the address to listen on is taken
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kUnknown;
  unsigned code = 0;  // the peer's own error number where it gave one, else 0
  // Where the innermost cause's own words sit in message; Wrap moves them along, so
  // callers show the cause without searching the text for it.
  std::size_t causeAt = 0;
  std::size_t causeSize = std::string::npos;

  // The innermost cause's words: the whole message unless it wraps one.
  std::string_view Cause() const {
    return std::string_view(message).substr(std::min(causeAt, message.size()), causeSize);
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

// Fail builds the unexpected value for a Result.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kUnknown,
                                   unsigned code = 0) {
  return std::unexpected(Error{std::move(message), kind, code});
}

// Wrap puts the cause's text in place of the first "%v" of format; a format without
// "%v" is taken as it stands.
inline Error Wrap(std::string_view format, const Error& cause) {
  std::string out;
  const auto at = format.find("%v");
  if (at == std::string_view::npos) return Error{std::string(format), cause.kind, cause.code};
  const std::string_view inner = cause.Cause();
  out.reserve(format.size() + cause.message.size());
  out.append(format.substr(0, at));
  out.append(cause.message);
  out.append(format.substr(at + 2));
  return Error{std::move(out), cause.kind, cause.code,
               at + static_cast<std::size_t>(inner.data() - cause.message.data()), inner.size()};
}

// The system's text for an errno value. Unlike std::strerror it may be called from any
// thread: the text is copied out of a buffer of the caller's own.
inline std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

inline std::unexpected<Error> FailWrap(std::string_view format, const Error& cause) {
  return std::unexpected(Wrap(format, cause));
}

}  // namespace platform
