#include "platform/error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Wrap;

// Wrapping keeps the cause's kind and code and where its own words sit, however many
// layers wrap it; a format without a place for the cause makes the message its own.
TEST(Error, WrapKeepsKindCodeAndTheCausesWords) {
  const Error cause{"Duplicate entry 'a): b' for key 'PRIMARY'", ErrorKind::kRefused, 1062};
  struct Case {
    std::vector<std::string> formats;  // innermost first
    std::string message;
    std::string cause;
  };
  const Case cases[] = {
      {{}, cause.message, cause.message},
      {{"f: db.Exec(\"x\"): %v\n"},
       "f: db.Exec(\"x\"): Duplicate entry 'a): b' for key 'PRIMARY'\n",
       cause.message},
      {{"inner(): %v", "outer: %v!"},
       "outer: inner(): Duplicate entry 'a): b' for key 'PRIMARY'!",
       cause.message},
      {{"no place for it"}, "no place for it", "no place for it"},
      {{"no place for it", "outer: %v"}, "outer: no place for it", "no place for it"},
  };
  for (const Case& c : cases) {
    Error e = cause;
    for (const std::string& format : c.formats) e = Wrap(format, e);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.Cause(), c.cause) << c.message;
    EXPECT_EQ(e.kind, ErrorKind::kRefused) << c.message;
    EXPECT_EQ(e.code, 1062u) << c.message;
  }
  EXPECT_EQ(Error{"plain"}.Cause(), "plain");
  EXPECT_EQ(Error{"plain"}.kind, ErrorKind::kUnknown);
}

TEST(Error, ErrnoTextReadsAsTheSystemsTextOnAnyThread) {
  EXPECT_EQ(platform::ErrnoText(ENOENT), "No such file or directory");
  std::string fromThread;
  std::thread([&] { fromThread = platform::ErrnoText(EADDRINUSE); }).join();
  EXPECT_EQ(fromThread, "Address already in use");
}

}  // namespace
