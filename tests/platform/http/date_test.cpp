/*
 * Checks that seconds since 1970 are written in one HTTP date form and that three forms read back
 * to the same number, with unreadable text giving no value.
 */
#include "platform/http/date.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(HTTPDate, FormatsAndReadsTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // The two-digit year 94 must come out as 1994, and a day padded with a space as 6.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace platform::http
