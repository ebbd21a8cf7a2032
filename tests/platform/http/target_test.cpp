/*
 * Checks how ParseTarget splits a request target into a decoded path and an undecoded query, and
 * which targets it refuses.
 */
#include "platform/http/target.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(Target, SplitsOriginAbsoluteAndAsteriskForms) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string rawQuery;
  };
  // The first '?' splits, so "/p?q?r" gives the query "q?r". "/%00" decodes to a two-byte path,
  // hence the explicit length.
  const Case cases[] = {
      {"/", true, "/", ""},          {"/a%2Fb?c=%2F", true, "/a/b", "c=%2F"},
      {"/p?q?r", true, "/p", "q?r"}, {"/%00", true, std::string("/\0", 2), ""},
      {"/bad%zz", false, "", ""},    {"/bad%", false, "", ""},
      {"*", true, "*", ""},          {"http://h:8080/x/y?z", true, "/x/y", "z"},
      {"http://h", true, "/", ""},   {"relative/path", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto got = ParseTarget(c.target);
    ASSERT_EQ(got.has_value(), c.ok) << c.target;
    // A refused target has no parts to compare.
    if (!got) continue;
    EXPECT_EQ(got->path, c.path) << c.target;
    EXPECT_EQ(got->rawQuery, c.rawQuery) << c.target;
  }
}

}  // namespace
}  // namespace platform::http
