#include "platform/http/mime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace platform::http {
namespace {

namespace fs = std::filesystem;

// What browsers need of the files Quendral ships: scripts and styles are refused under
// any other type (strict MIME checking), text arrives as UTF-8, and nothing shipped is
// sent without a type (which would leave the browser to guess).
TEST(Mime, EveryShippedStaticFileGetsATypeItsBrowserAccepts) {
  const fs::path root = fs::path(QUENDRAL_SOURCE_DIR) / "static";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string ext = entry.path().extension().string();
    const std::string type = TypeByExtension(ext);
    SCOPED_TRACE(entry.path().string());
    ASSERT_FALSE(type.empty());
    if (ext == ".js" || ext == ".mjs") {
      EXPECT_EQ(type, "text/javascript; charset=utf-8");
    }
    if (ext == ".css") {
      EXPECT_EQ(type, "text/css; charset=utf-8");
    }
    if (type.starts_with("text/")) {
      EXPECT_TRUE(type.ends_with("; charset=utf-8"));
    }
    if (ext == ".svg") {
      EXPECT_EQ(type, "image/svg+xml");
    }
  }
  EXPECT_GT(files, 0);
}

TEST(Mime, LetterCaseDoesNotMatterAndUnknownNamesGetNoType) {
  struct Case {
    std::string ext;
    bool known;
  };
  const Case cases[] = {
      {".HTML", true}, {".Css", true},  {".PNG", true}, {".no-such-extension", false},
      {"", false},     {"html", false},  // without its dot it is a name, not an extension
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TypeByExtension(c.ext).empty(), !c.known) << c.ext;
  }
  EXPECT_EQ(TypeByExtension(".HTML"), TypeByExtension(".html"));
}

}  // namespace
}  // namespace platform::http
