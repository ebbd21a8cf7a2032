/*
 * Runs each input through path, query and HTML escaping side by side, so that a row shows where
 * the three differ.
 */
#include "platform/http/escape.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(Escape, PathQueryAndHTML) {
  struct Case {
    std::string in;
    std::string path;
    std::string query;
    std::string html;
  };
  // A ? stays as it is in a raw query but is escaped in a path, where it would begin the query.
  // The two UTF-8 bytes of one letter become two escapes.
  const Case cases[] = {
      {"/a/b-c_d.e~f/", "/a/b-c_d.e~f/", "/a/b-c_d.e~f/", "/a/b-c_d.e~f/"},
      {"/a b", "/a%20b", "/a%20b", "/a b"},
      {"\r\n\t\x01\x7f", "%0D%0A%09%01%7F", "%0D%0A%09%01%7F", "\r\n\t\x01\x7f"},
      {"%?#", "%25%3F%23", "%?%23", "%?#"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9", "\xC3\xA9"},
      {"a=1&b='x'", "a=1&b='x'", "a=1&b='x'", "a=1&amp;b=&#39;x&#39;"},
      {"<\">", "%3C%22%3E", "<\">", "&lt;&#34;&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePath(c.in), c.path) << c.in;
    EXPECT_EQ(EscapeRawQuery(c.in), c.query) << c.in;
    EXPECT_EQ(HTMLEscape(c.in), c.html) << c.in;
  }
}

}  // namespace
}  // namespace platform::http
