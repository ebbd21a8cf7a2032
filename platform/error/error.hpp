// Errors travel beside results as values; each layer wraps the cause in a message that
// names the function and the call that failed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Fail builds the unexpected value for a Result.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// Wrap puts the cause's text in place of the first "%v" of format; a format without
// "%v" is taken as it stands.
inline Error Wrap(std::string_view format, const Error& cause) {
  std::string out;
  const auto at = format.find("%v");
  if (at == std::string_view::npos) return Error{std::string(format)};
  out.reserve(format.size() + cause.message.size());
  out.append(format.substr(0, at));
  out.append(cause.message);
  out.append(format.substr(at + 2));
  return Error{std::move(out)};
}

inline std::unexpected<Error> FailWrap(std::string_view format, const Error& cause) {
  return std::unexpected(Wrap(format, cause));
}

}  // namespace platform
