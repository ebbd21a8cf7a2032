/*
 * Checks how Router chooses a handler for a request, when it redirects instead, and that patterns
 * can be added and removed while requests are served. Handlers made by answers write their own
 * name, so the body of a ResponseRecorder shows which pattern was chosen. CleanPath is tested by
 * itself first, since the router redirects to the path it returns. The threaded tests let one
 * writer change the table while four readers look up patterns that must be there.
 */
#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::http {
namespace {

// The name is moved into the handler, which keeps its own copy for as long as the router holds it.
Handler answers(std::string name) {
  return [name = std::move(name)](ResponseWriter& w, const Request&) { w.Write(name); };
}

// The routes the application registers at start-up, in that order.
void addAppRoutes(Router& router) {
  // "/" is registered before the longer patterns and still must not take their requests: the
  // choice does not depend on the order of registration.
  for (const char* pattern : {"/static/", "/", "/search/", "/new-briefing/", "/add-participant/",
                              "/submit-form/", "/internal-login/", "/external-login/"}) {
    router.Handle(pattern, answers(pattern));
  }
}

// True when each byte is visible ASCII, 0x21 to 0x7e, so a space fails as well. An empty value
// passes, which covers the row that expects no redirect. The cast keeps bytes from 0x80 up from
// turning negative where char is signed.
bool headerSafe(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// A ".." at the root stays at the root, and only segments of exactly one or two dots are special,
// so "..a" and "..." are ordinary names. The end of the input decides the trailing slash:
// "/a/b/.." gives "/a" but "/a/b/../" gives "/a/".
TEST(CleanPath, ResolvesSegmentsAndKeepsTrailingSlash) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"///a///", "/a/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/../search/", "/search/"},
      {"//search/", "/search/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/../../a/", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/..a/b..", "/..a/b.."},
      {"/.../", "/.../"},
      {"/search", "/search"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    // The router redirects when cleaning changes a path. If a cleaned path changed once more, the
    // client would be redirected again after following the first redirect.
    EXPECT_EQ(CleanPath(c.want), c.want) << "not idempotent: " << c.want;
  }
}

// A path that cleaning changes is redirected before anything else. Otherwise a pattern equal to
// the path answers, a path that lacks only a pattern's final slash is redirected to it, and a
// pattern ending in a slash takes what lies below it, with "/" for the rest.
TEST(Router, MatchesByTheFourSteps) {
  Router router;
  addAppRoutes(router);
  // The final slash is part of the match, which keeps "/display-question-42-01/" away from this
  // handler although the text before it is the same.
  router.Handle("/display-question-42-0/", answers("q0"));
  router.Handle("/exact", answers("exact"));

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;      // the handler's name, or the redirect body
    std::string location;  // for redirects
  };
  // Dots are resolved after decoding, so "/static/%2e%2e/secret" is first "/static/../secret" and
  // then "/secret". Redirects of GET carry a link as body, those of POST and PUT none. In the link
  // the query is escaped for HTML, "&" becoming "&amp;", while Location keeps it plain.
  const Case cases[] = {
      {"GET", "/no-such-page", 200, "/", ""},
      {"GET", "/", 200, "/", ""},
      {"POST", "/no/such/page/", 200, "/", ""},
      {"GET", "/search/", 200, "/search/", ""},
      {"GET", "/search/deeper/still", 200, "/search/", ""},
      {"GET", "/static/app.css", 200, "/static/", ""},
      {"GET", "/Search/", 200, "/", ""},  // letter case is significant
      {"GET", "/searchx", 200, "/", ""},
      {"GET", "/display-question-42-0/", 200, "q0", ""},
      {"GET", "/display-question-42-01/", 200, "/", ""},
      {"GET", "/exact", 200, "exact", ""},
      {"GET", "/exact/", 200, "/", ""},  // "/exact" has no subtree
      // Trailing-slash redirect, every method, query kept.
      {"GET", "/new-briefing", 301, "<a href=\"/new-briefing/\">Moved Permanently</a>.\n",
       "/new-briefing/"},
      {"GET", "/new-briefing?q", 301, "<a href=\"/new-briefing/?q\">Moved Permanently</a>.\n",
       "/new-briefing/?q"},
      {"POST", "/new-briefing?q", 301, "", "/new-briefing/?q"},
      {"PUT", "/search", 301, "", "/search/"},
      {"GET", "/search?a=1&b=2", 301, "<a href=\"/search/?a=1&amp;b=2\">Moved Permanently</a>.\n",
       "/search/?a=1&b=2"},
      {"GET", "/display-question-42-0", 301,
       "<a href=\"/display-question-42-0/\">Moved Permanently</a>.\n", "/display-question-42-0/"},
      // Cleaning comes first.
      {"GET", "/a/../search/", 301, "<a href=\"/search/\">Moved Permanently</a>.\n", "/search/"},
      {"GET", "//search/", 301, "<a href=\"/search/\">Moved Permanently</a>.\n", "/search/"},
      {"POST", "/./new-briefing/?x=1", 301, "", "/new-briefing/?x=1"},
      {"GET", "/static/%2e%2e/secret", 301, "<a href=\"/secret\">Moved Permanently</a>.\n",
       "/secret"},
      {"GET", "/static/..%2f..%2fetc/passwd", 301,
       "<a href=\"/etc/passwd\">Moved Permanently</a>.\n", "/etc/passwd"},
      {"GET", "/search/?", 200, "/search/", ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    router.Serve(w, MakeRequest(c.method, c.target));
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(std::string(w.Header("Location")), c.location);
    if (c.status == 301 && c.method == "GET") {
      EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

// The path reaches the router decoded, so it has to be encoded again for Location. In the first
// row "%0d%0a" is a real line break by then; the double slash causes the redirect, and the line
// break must go out as "%0D%0A" or it would start a new header line. The query was never decoded,
// yet its raw control bytes, spaces and non-ASCII bytes are encoded too.
TEST(Router, LocationNeverCarriesControlBytesOrRawNonASCII) {
  Router router;
  addAppRoutes(router);
  struct Case {
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"/x%0d%0aSet-Cookie:%20a=b//", "/x%0D%0ASet-Cookie:%20a=b/"},
      {"/search%0d%0a", ""},  // no redirect: "/search\r\n" is a landing-page path
      {"//%0aLocation:%20evil", "/%0ALocation:%20evil"},
      {"/a/../%00%7f%c3%a9/", "/%00%7F%C3%A9/"},
      {"/%3f/../b%3f%23/./", "/b%3F%23/"},
      {"/a%25/./", "/a%25/"},
      {"//x?q=\x01\xff#", "/x?q=%01%FF%23"},
      {"/search?next=a b", "/search/?next=a%20b"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    router.Serve(w, MakeRequest("GET", c.target));
    SCOPED_TRACE(c.target);
    EXPECT_EQ(std::string(w.Header("Location")), c.location);
    EXPECT_TRUE(headerSafe(w.Header("Location")));
    if (!c.location.empty()) {
      // One line: the link, then the line feed.
      EXPECT_EQ(w.body.find_first_of("\r\n"), w.body.size() - 1);
    }
  }
}

// The 404 needs a router without "/", because that pattern takes any path the others leave.
TEST(Router, AnswersNotFoundOnlyWithoutARootPattern) {
  Router router;
  router.Handle("/search/", answers("/search/"));
  ResponseRecorder w;
  router.Serve(w, MakeRequest("GET", "/elsewhere"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(Router, ReplacesAPatternAddedTwice) {
  Router router;
  router.Handle("/p/", answers("first"));
  router.Handle("/p/", answers("second"));
  EXPECT_TRUE(router.Has("/p/"));
  // Has asks for a pattern exactly as it was registered, not whether a request would be answered:
  // "/p" would be redirected to "/p/", yet it is no pattern.
  EXPECT_FALSE(router.Has("/p"));
  ResponseRecorder w;
  router.Serve(w, MakeRequest("GET", "/p/"));
  EXPECT_EQ(w.body, "second");
}

TEST(Router, HandlerMayAddRoutesWhileItRuns) {
  // Handlers run outside the router's lock, so one that registers routes (as the quiz
  // registration does from another thread) never deadlocks.
  Router router;
  router.Handle("/register/", [&router](ResponseWriter& w, const Request&) {
    router.Handle("/added/", answers("added"));
    w.Write("ok");
  });
  ResponseRecorder first;
  router.Serve(first, MakeRequest("POST", "/register/"));
  EXPECT_EQ(first.body, "ok");
  ResponseRecorder second;
  router.Serve(second, MakeRequest("GET", "/added/"));
  EXPECT_EQ(second.body, "added");
}

// Readers ask only for patterns whose registration has finished, so each lookup must succeed even
// while the table grows.
TEST(Router, PatternsAddedWhileServingTakeEffectForTheNextRequest) {
  Router router;
  router.Handle("/", answers("/"));
  constexpr int kPatterns = 400;
  std::atomic<int> added{0};
  std::atomic<bool> wrong{false};
  std::thread writer([&] {
    for (int i = 0; i < kPatterns; ++i) {
      const std::string name = "/display-question-" + std::to_string(i) + "-0/";
      router.Handle(name, answers(name));
      // Stored after Handle has returned: a reader that loads i + 1 can rely on patterns 0 to i
      // being in the router. Stored earlier, the count could run ahead of the table and the test
      // would fail for no fault of the router.
      added.store(i + 1, std::memory_order_release);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int n = 0; n < 2000; ++n) {
        const int known = added.load(std::memory_order_acquire);
        // Nothing is registered yet, and the remainder below would divide by zero.
        if (known == 0) continue;
        // Spreads the lookups over old and new patterns, differently in each thread. With known =
        // 10, n = 3 and t = 1 it is 22 % 10, pattern 2.
        const int i = (n * 7 + t) % known;
        const std::string name = "/display-question-" + std::to_string(i) + "-0/";
        ResponseRecorder w;
        // The added "x" makes this a lookup below the pattern instead of an exact one. A pattern
        // that was missed would show as the body "/".
        router.Serve(w, MakeRequest("GET", name + "x"));
        if (w.body != name) wrong = true;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_TRUE(router.Has("/display-question-399-0/"));
}

TEST(Router, RemovedPatternsFallThroughAsUnknownOnesDo) {
  Router router;
  router.Handle("/", answers("/"));
  router.HandleAll({{"/display-question-7-0/", answers("q0")},
                    {"/display-question-7-1/", answers("q1")},
                    {"/display-question-8-0/", answers("other")}});
  // A pattern that was never added is passed over, and the others in the list are still removed.
  router.RemoveAll({"/display-question-7-0/", "/display-question-7-1/", "/never-added/"});
  EXPECT_FALSE(router.Has("/display-question-7-0/"));
  EXPECT_TRUE(router.Has("/display-question-8-0/"));
  // What remains is "/" and the pattern of 8-0.
  EXPECT_EQ(router.Size(), 2U);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/display-question-7-0/", 200, "/"},
      {"/display-question-7-1/x", 200, "/"},
      {"/display-question-7-0", 200, "/"},  // no redirect to a removed pattern
      {"/display-question-8-0/", 200, "other"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    router.Serve(w, MakeRequest("GET", c.path));
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
}

// The handler removes its own pattern while it runs. The router then lets go of the handler, and
// only the request being served still keeps the captured value alive.
TEST(Router, ARequestInsideAHandlerFinishesWhenItsPatternIsRemoved) {
  Router router;
  auto held = std::make_shared<int>(42);
  // Taken before held is moved into the handler, since held is empty afterwards. A weak pointer
  // sees when the value is destroyed without prolonging its life.
  std::weak_ptr<int> watch = held;
  router.Handle("/p/", [&router, held = std::move(held)](ResponseWriter& w, const Request&) {
    router.RemoveAll({"/p/"});
    w.Write(std::to_string(*held));  // still alive: the request holds its handler
  });
  ResponseRecorder w;
  router.Serve(w, MakeRequest("GET", "/p/"));
  EXPECT_EQ(w.body, "42");
  EXPECT_TRUE(watch.expired());  // and the handler went when the request let go of it
  EXPECT_FALSE(router.Has("/p/"));
}

TEST(Router, AdditionsAndRemovalsWhileServingKeepEveryOtherPattern) {
  // Lookups run beside additions and removals of other patterns; every lookup of a pattern
  // that stays finds it. Run under ThreadSanitizer this is the check for data races.
  Router router;
  router.Handle("/", answers("/"));
  constexpr int kStaying = 64;
  for (int i = 0; i < kStaying; ++i) {
    const std::string name = "/stays-" + std::to_string(i) + "/";
    router.Handle(name, answers(name));
  }
  std::atomic<bool> done{false};
  std::atomic<bool> wrong{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string a = "/display-question-" + std::to_string(i) + "-0/";
      const std::string b = "/display-question-" + std::to_string(i) + "-1/";
      router.HandleAll({{a, answers(a)}, {b, answers(b)}});
      // From round 10 on, each round removes the pair added ten rounds before, so the table keeps
      // changing but stays small. After the last round, 1999, the pairs 1990 to 1999 are left,
      // which is 20 patterns.
      if (i >= 10) {
        router.RemoveAll({"/display-question-" + std::to_string(i - 10) + "-0/",
                          "/display-question-" + std::to_string(i - 10) + "-1/"});
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Each reader goes on for as long as the writer works and for at least 500 rounds, so all 64
      // staying patterns are looked up even if the writer finishes first.
      for (int n = 0; !done.load() || n < 500; ++n) {
        const std::string name = "/stays-" + std::to_string((n + t) % kStaying) + "/";
        ResponseRecorder w;
        router.Serve(w, MakeRequest("GET", name + "x"));
        if (w.body != name) wrong = true;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(wrong.load());
  // "/", the 64 staying patterns and the 20 the writer left behind, 85 in all. A lost addition or
  // removal would change the count even if no reader noticed it.
  EXPECT_EQ(router.Size(), 1U + kStaying + 20U);
}

}  // namespace
}  // namespace platform::http
