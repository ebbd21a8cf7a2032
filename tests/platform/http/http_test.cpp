/*
 * Checks the request and response types that handlers work with: how a Request is built from a
 * target and searched for headers and cookies, what Error writes, and how ResponseRecorder keeps
 * an answer in memory. The rule behind the recorder's tests is that status and headers can change
 * only until the first write or WriteHeader; a missing type is then sniffed from the body.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// Header names match in any letter case and the first of several wins. Cookie names are
// case-sensitive, so "Session" finds nothing; they are looked up across both cookie lines, where
// "abc123" comes before "later", and quotes around a value are removed.
TEST(Request, HeaderAndCookieLookups) {
  Request r = MakeRequest("GET", "/");
  r.headers = {{"X-Thing", "one"},
               {"x-thing", "two"},
               {"Cookie", "theme=dark; session=abc123"},
               {"cookie", "session=later; quoted=\"v\""}};
  EXPECT_EQ(r.Header("x-THING"), "one");
  EXPECT_EQ(r.Header("Missing"), "");

  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"session", "abc123"}, {"theme", "dark"}, {"quoted", "v"}, {"none", ""}, {"Session", ""}};
  for (const auto& c : cases) EXPECT_EQ(r.Cookie(c.name), c.want) << c.name;
}

// The path is percent-decoded while the query stays raw, and a plus in the path remains a plus.
// Decoding does not resolve dots: "/%2e%2e/%0d%0a" becomes "/../" and a real line break, so users
// of path must expect such bytes.
TEST(Request, MakeRequestSplitsAndDecodesTheTarget) {
  struct Case {
    std::string target;
    std::string path;
    std::string rawQuery;
  };
  const Case cases[] = {
      {"/", "/", ""},
      {"/a%20b/c+d", "/a b/c+d", ""},
      {"/search/?q=a%20b&x", "/search/", "q=a%20b&x"},
      {"/x?", "/x", ""},
      {"/%2e%2e/%0d%0a", "/../\r\n", ""},
      {"http://example.org/p?q=1", "/p", "q=1"},
      {"http://example.org", "/", ""},
  };
  for (const auto& c : cases) {
    const Request r = MakeRequest("GET", c.target);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.rawQuery, c.rawQuery) << c.target;
  }
}

TEST(Error, WritesStatusTheTwoHeadersAndMessageWithLineFeed) {
  ResponseRecorder w;
  // This length belongs to some other body; left in place it would contradict the message, so
  // Error has to drop it.
  w.SetHeader("Content-Length", "99");
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  Error(w, "Open: db.Ping(): refused", 500);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Header("Content-Length"), "");
  EXPECT_EQ(w.body, "Open: db.Ping(): refused\n");
  // Nothing after it changes the answer's head.
  w.WriteHeader(200);
  w.SetHeader("Content-Type", "text/html");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ResponseRecorder, StatusAndHeadersAreFixedByTheFirstWrite) {
  ResponseRecorder w;
  w.SetHeader("X-A", "1");
  w.AddHeader("X-A", "2");
  // With no status set, the first write settles on 200, which is why the 404 and X-B below have no
  // effect.
  w.Write("hi");
  w.SetHeader("X-B", "late");
  w.WriteHeader(404);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("X-B"), "");
  ASSERT_EQ(w.headers.size(), 3u);  // X-A twice and the sniffed type
  EXPECT_EQ(w.Header("x-a"), "1");
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
}

// The pieces are judged together: "\n" alone says nothing, but with the next piece it is HTML. A
// type the handler set wins, and 204 and 304 get neither type nor body. A control byte after 600
// letters comes too late to count.
TEST(ResponseRecorder, SniffsTheTypeFromTheWholeStartOfTheBody) {
  struct Case {
    std::vector<std::string> writes;
    std::string setType;  // set by the handler before writing, if any
    // 0 leaves WriteHeader uncalled, so the first write sets the status.
    int status;
    std::string wantType;
  };
  const Case cases[] = {
      {{"\n", "  <!DOCTYPE html>", "<html>"}, "", 0, "text/html; charset=utf-8"},
      {{"<tr><td>row</td></tr>"}, "", 0, "text/plain; charset=utf-8"},
      {{"<p>x</p>"}, "text/csv", 0, "text/csv"},
      {{"<p>x</p>"}, "", 201, "text/html; charset=utf-8"},
      {{}, "", 200, ""},
      {{"ignored"}, "", 304, ""},
      {{"ignored"}, "", 204, ""},
      {{std::string(600, 'a'), "\x01"}, "", 0, "text/plain; charset=utf-8"},
  };
  // The same whether the pieces are copied in or handed over.
  for (const bool owned : {false, true}) {
    for (const auto& c : cases) {
      ResponseRecorder w;
      if (!c.setType.empty()) w.SetHeader("Content-Type", c.setType);
      if (c.status != 0) w.WriteHeader(c.status);
      std::string all;
      for (const auto& piece : c.writes) {
        if (owned) {
          w.WriteOwned(piece);
        } else {
          w.Write(piece);
        }
        all += piece;
      }
      EXPECT_EQ(w.Header("Content-Type"), c.wantType)
          << testing::PrintToString(c.writes) << (owned ? " handed over" : "");
      EXPECT_EQ(w.body, c.status == 304 || c.status == 204 ? "" : all);
    }
  }
}

TEST(ResponseRecorder, AWholeBodyHandedOverIsKeptNotCopied) {
  std::string page = "<!DOCTYPE html>" + std::string(100000, 'x');
  // The text is far too long to be stored inside the string object, so moving it hands over its
  // heap buffer and the address stays the same; a copy would have another.
  const char* bytes = page.data();
  ResponseRecorder w;
  w.WriteOwned(std::move(page));
  EXPECT_EQ(w.body.data(), bytes);
  EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=utf-8");
  w.WriteOwned("tail");
  EXPECT_EQ(w.body.size(), 15u + 100000u + 4u);
}

// The source is called until it returns something other than More. The output of the failing call
// is kept as well, so both runs end in "a123" and only cut tells them apart.
TEST(ResponseRecorder, KeepsAStreamedBodyAndNotesWhenItWasCut) {
  for (const bool fail : {false, true}) {
    ResponseRecorder w;
    w.Write("a");
    int calls = 0;
    w.Stream([&](std::string& out) {
      out = std::to_string(++calls);
      if (calls < 3) return Piece::More;
      return fail ? Piece::Failed : Piece::Last;
    });
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "a123");
    EXPECT_EQ(w.cut, fail);
  }
}

}  // namespace
}  // namespace platform::http
