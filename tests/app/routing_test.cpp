// Routing, static files and template failures over the wire, against a running binary.
#include "tests/app/app_support.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace app {
namespace {

using support::http::Client;
using support::http::Request;

// Sends requests to a running server and checks how paths are cleaned and redirected, how static
// files, HEAD and broken requests are answered, and what a failing template does to its pages. The
// fixture starts the server for each test on a table whose highest id is 41. The tests then speak
// to it through a Client and, where the answer alone proves too little, look into its directory
// and its standard error. Tests that alter a template put it back and ask again without a restart,
// since the server reads templates on each request.
class Routing : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A skip or a fatal failure inside the base set-up merely returns from that function, so it is
    // asked for here; without this line the start would go ahead regardless.
    if (IsSkipped() || HasFatalFailure()) return;
    // WholePagesShareOneShell counts on this number: it submits participant 42 and expects the
    // rows 42 and 41.
    ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  }
};

TEST_F(Routing, PathsAreCleanedMatchedAndRedirected) {
  struct Case {
    std::string method, target;
    int wantStatus;
    std::string wantLocation;  // for 301
    bool wantLanding;          // for 200
  };
  // Unknown paths get the landing page with 200, not a 404. A known page without its slash, or a
  // path that needs cleaning, gets a 301 whatever the method. In "/a/../search/" the ".." takes
  // back "a" and leaves "/search/"; "/../../" cannot climb above the root and leaves "/". The
  // query is carried over as written, "%20" included.
  const Case cases[] = {
      {"GET", "/", 200, "", true},
      {"GET", "/no-such-page", 200, "", true},
      {"POST", "/no-such-page/deeper/", 200, "", true},
      {"GET", "/new-briefing", 301, "/new-briefing/", false},
      {"GET", "/new-briefing?a=1&b=x%20y", 301, "/new-briefing/?a=1&b=x%20y", false},
      {"POST", "/new-briefing?a=1", 301, "/new-briefing/?a=1", false},
      {"PUT", "/search", 301, "/search/", false},
      {"GET", "/a/../search/", 301, "/search/", false},
      {"GET", "//search/", 301, "/search/", false},
      {"GET", "/search/./?q=1", 301, "/search/?q=1", false},
      {"GET", "/../../", 301, "/", false},
      {"GET", "/static", 301, "/static/", false},
      {"GET", "/Search/", 200, "", true},                 // letter case counts
      {"GET", "/display-question-41-0/", 200, "", true},  // nobody signed in as 41
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = c.Send(Request{tc.method, tc.target, {}, ""});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, tc.wantStatus);
    if (tc.wantStatus == 301) {
      EXPECT_EQ(r->Header("Location"), tc.wantLocation);
      // The POST and PUT rows check the status and the Location alone.
      if (tc.method == "GET") {
        EXPECT_NE(r->body.find("Moved Permanently"), std::string::npos) << r->body;
        std::string link;  // the target as it stands in HTML
        for (char ch : tc.wantLocation)
          link += ch == '&' ? std::string("&amp;") : std::string(1, ch);
        // The quotes belong to the search, so the whole link must match. For
        // "/new-briefing/?a=1&b=x%20y" the body must hold "/new-briefing/?a=1&amp;b=x%20y", while
        // the Location header keeps the bare "&".
        EXPECT_NE(r->body.find("\"" + link + "\""), std::string::npos) << r->body;
      }
    } else {
      EXPECT_EQ(IsLandingPage(r->body), tc.wantLanding) << r->body;
      EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

TEST_F(Routing, HeadAnswersWithoutBody) {
  Client c;
  // A page, an unknown path that falls back to the landing page, and a file. Stray body bytes
  // after a HEAD would spoil the GET that follows from the same client.
  for (const char* target : {"/", "/no-such-page", "/static/app.css"}) {
    SCOPED_TRACE(target);
    auto r = c.Send(Request{"HEAD", target, {}, ""});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    // The connection stays usable for the next request.
    auto g = c.Get(target);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200);
    // Shows that the empty answer to HEAD came from the method and not from an empty resource.
    EXPECT_FALSE(g->body.empty());
  }
}

// A decoded path may hold CR and LF; they never reach a header line of the answer.
TEST_F(Routing, RedirectNeverCarriesControlCharacters) {
  // Each target needs cleaning, so the redirect is built from the decoded path. The first keeps
  // the part with CR and LF; in the second and third ".." removes such a part, and the third still
  // ends in a tab and a DEL.
  const std::string targets[] = {"//%0D%0AX-Injected:%20yes/", "/x%0aX-Injected:%20yes/..//",
                                 "/a%0d/..//b%09%7f/"};
  Client c;
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto r = c.Get(target);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 301);
    // Had the CR and LF gone out raw, the rest of the path would be read as a header of this name.
    EXPECT_EQ(r->Header("X-Injected"), "");
    const std::string location = r->Header("Location");
    EXPECT_TRUE(location.starts_with("/")) << location;
    // The loop variable is unsigned on purpose: where char is signed, a byte from 0x80 up would be
    // negative and fail the comparison with 0x20.
    for (unsigned char ch : location) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << location;
  }
}

TEST_F(Routing, StaticFilesAreServedFromStaticOnly) {
  // Read in binary from the directory the server serves, so the comparison below is byte for byte.
  std::ifstream css(server_->Dir().Path() / "static" / "app.css", std::ios::binary);
  ASSERT_TRUE(css) << "static/app.css is missing from the checkout";
  std::stringstream want;
  want << css.rdbuf();

  Client c;
  auto r = c.Get("/static/app.css");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, want.str());
  EXPECT_TRUE(r->Header("Content-Type").starts_with("text/css")) << r->Header("Content-Type");

  // Conditional and range requests.
  const std::string modified = r->Header("Last-Modified");
  // The conditional request sends this date back, so without it there is nothing to test.
  ASSERT_FALSE(modified.empty());
  auto again = c.Get("/static/app.css", {{"If-Modified-Since", modified}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");
  // Both ends of a byte range count, so "bytes=0-3" is four bytes, the same as substr(0, 4). A
  // shorter file could not give them.
  if (want.str().size() >= 4) {
    auto part = c.Get("/static/app.css", {{"Range", "bytes=0-3"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, want.str().substr(0, 4));
  }

  // Below /static/ a missing file is a real 404, unlike the unknown paths elsewhere that get the
  // landing page.
  auto missing = c.Get("/static/no-such-file.css");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // Whatever the spelling, nothing outside static/ comes back, templates least of all.
  const std::string escapes[] = {
      "/static/../templates/login.html", "/static/%2e%2e/templates/login.html",
      "/static/..%2ftemplates%2flogin.html", "/static/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/static//templates/login.html"};
  // The status is left open, since a redirect, a 404 or the landing page would all do. What counts
  // is that no foreign content comes back and that no spelling ends in a 500.
  for (const auto& target : escapes) {
    SCOPED_TRACE(target);
    auto e = c.Get(target);
    ASSERT_TRUE(e) << e.error().message;
    // "{{" opens an action in a template's source and is gone once the template is rendered, so
    // finding it means the raw file was sent.
    EXPECT_EQ(e->body.find("{{"), std::string::npos) << e->body;
    // The account file on Linux normally holds a line that begins this way.
    EXPECT_EQ(e->body.find("root:"), std::string::npos);
    EXPECT_NE(e->status, 500);
  }

  auto head = c.Send(Request{"HEAD", "/static/app.css", {}, ""});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

// Requests the server cannot take are answered or dropped, and it goes on serving.
TEST_F(Routing, MalformedRequestsDoNotStopTheServer) {
  // The bytes go out through Raw exactly as written, so a row can break the rules of HTTP.
  struct Case {
    std::string name;
    std::string bytes;
    int wantStatus;
  };
  // The first header block is 1,100,000 bytes and more, above the 1,048,576 of 1 MiB, hence 431
  // rather than 400. "Host x" lacks its colon. The last row is well formed: HTTP/1.0 does not
  // require a Host header, so it gets its file.
  const Case cases[] = {
      {"header block over 1 MiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
      {"no request line", "\r\n\r\n", 400},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400},
      {"HTTP/1.0 without host", "GET /static/app.css HTTP/1.0\r\n\r\n", 200},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.Raw(tc.bytes);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, tc.wantStatus) << r->body;
    auto after = c.Get("/");
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->status, 200);
  }
  // An answer on the port is not enough; the process this test started must still be there.
  EXPECT_TRUE(server_->Proc().Running());
}

// Templates are read on every request: a missing one fails its own pages with a plain
// 500 and a log line naming the client, every other page goes on, and putting it back
// mends them without a restart.
TEST_F(Routing, RemovedTemplateFailsOnlyItsPagesUntilRestored) {
  struct Case {
    std::string file;
    std::string failing;   // a page rendered from the file
    std::string working;   // a page that does not use it
    std::string landmark;  // of the failing page once the file is back
  };
  // "/" needs index.html, login.html and layout.html, so three rows break it. With layout.html
  // gone the whole pages have no shell, which is why that row's working request is a static file.
  const Case cases[] = {
      {"table.html", "/internal-login/", "/new-briefing/", "table"},
      {"index.html", "/", "/internal-login/", "main"},
      {"briefing.html", "/new-briefing/", "/", "briefing"},
      {"login.html", "/", "/new-briefing/", "sign-in"},
      {"layout.html", "/", "/static/app.css", "main"},
  };
  Client c;
  // Signed in while all templates are still in place, because the table and the form belong to the
  // instructor.
  ASSERT_TRUE(SignIn(c));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    const auto path = server_->Dir().Template(tc.file);
    const auto saved = server_->Dir().Path() / (tc.file + ".saved");
    std::filesystem::rename(path, saved);
    // Where this round's output begins. Searching from here keeps the log line of an earlier round
    // from passing for this one's.
    const std::size_t logged = server_->Proc().Stderr().size();

    auto bad = c.Get(tc.failing);
    ASSERT_TRUE(bad) << bad.error().message;
    EXPECT_EQ(bad->status, 500);
    EXPECT_EQ(bad->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(bad->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(bad->body.ends_with("\n"));
    // The line names the client that asked, by address and port.
    EXPECT_TRUE(server_->Proc().WaitForStderr("http: panic serving ", kDeadline, logged))
        << server_->Proc().Stderr();
    // Static, so it is compiled once for all rounds and the lambda below can use it without a
    // capture. regex_match takes the whole line, and the closing ".+" demands some reason after
    // the port.
    static const std::regex named(
        R"re([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: panic serving 127\.0\.0\.1:[0-9]+: .+)re");
    const auto lines = Lines(server_->Proc().Stderr().substr(logged));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return std::regex_match(l, named);
    })) << server_->Proc().Stderr().substr(logged);

    // Asked while the template is still away, which shows that the failure stays with the pages
    // that use it.
    auto good = c.Get(tc.working);
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(good->status, 200);

    // The file must be back before the next round: the login.html row asks for "/", which also
    // needs the index.html moved in an earlier row.
    std::filesystem::rename(saved, path);
    auto back = c.Get(tc.failing);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
    EXPECT_TRUE(HasId(back->body, tc.landmark)) << back->body;
    EXPECT_TRUE(server_->Proc().Running());
  }
}

// Every whole page is written in the one shell: the same head on the landing page, the
// instructor's views and the table after a submission. The phones' bar offers another
// language and follows the phone's; the instructor's pages stay German without it.
TEST_F(Routing, WholePagesShareOneShell) {
  // Everything before "</head>", the doctype and the html tag with its language included; empty
  // when the page has no such end.
  const auto head = [](std::string_view body) {
    const auto end = body.find("</head>");
    return end == std::string_view::npos ? std::string() : std::string(body.substr(0, end));
  };
  // The part from the header to the main element. A missing header gives npos, the largest value,
  // so start < end fails; a missing main element needs the second check, because then any found
  // start is below npos.
  const auto bar = [](std::string_view body) {
    const auto start = body.find("<header");
    const auto end = body.find("<main id=\"main\">");
    return start < end && end != std::string_view::npos
               ? std::string(body.substr(start, end - start))
               : std::string();
  };
  // The instructor's requests carry this too, so their pages stay German against the browser's
  // wish and not for want of one.
  const support::http::Fields polish = {{"Accept-Language", "pl"}};
  Client phone;
  auto landing = phone.Get("/");
  ASSERT_TRUE(landing) << landing.error().message;
  ASSERT_TRUE(landing->body.starts_with("<!DOCTYPE html>\n<html lang=\"de\" dir=\"ltr\">"))
      << landing->body;
  EXPECT_NE(bar(landing->body).find("href=\"/language/\""), std::string::npos) << landing->body;
  auto polishLanding = phone.Get("/", polish);
  ASSERT_TRUE(polishLanding);
  EXPECT_TRUE(polishLanding->body.starts_with("<!DOCTYPE html>\n<html lang=\"pl\" dir=\"ltr\">"));

  Client instructor;
  ASSERT_TRUE(SignIn(instructor));
  // Issues the number 42 that the form below submits.
  ASSERT_TRUE(AddParticipant(instructor));
  auto table = instructor.Get("/internal-login/", polish);
  auto form = instructor.Get("/new-briefing/", polish);
  ASSERT_TRUE(table && form);
  auto submission = BriefingFields("Anke", "Brandt", "2026-12-20", "10:30", "Sachsen", "Werk 2");
  for (auto& f : ParticipantFields(42, "Carla", "Dietz", "Elbe GmbH")) submission.push_back(f);
  auto stored = instructor.Post("/submit-form/", submission, polish);
  ASSERT_TRUE(stored) << stored.error().message;
  // Newest first, and exactly two rows: the submission was stored and nothing else came with it.
  ASSERT_EQ(RowIds(stored->body), (std::vector<long long>{42, 41}));  // 41 is the seed
  // Pointers into the three answers, which live until the end of the test, so no page is copied.
  for (const auto* page : {&*table, &*form, &*stored}) {
    EXPECT_EQ(page->status, 200);
    // Without this check two missing heads would compare equal as empty strings.
    EXPECT_FALSE(head(page->body).empty()) << page->body;
    // The head includes the html tag, so equality with the German landing page also pins lang="de"
    // for requests that asked for Polish.
    EXPECT_EQ(head(page->body), head(landing->body));
    // An empty bar would pass the next check without proving anything.
    EXPECT_FALSE(bar(page->body).empty()) << page->body;
    EXPECT_EQ(bar(page->body).find("/language/"), std::string::npos) << bar(page->body);
  }
}

// A template that parses but fails while rendering answers 500, never a cut-off page.
TEST_F(Routing, TemplateFailingMidwayAnswers500) {
  const auto path = server_->Dir().Template("briefing.html");
  std::ifstream in(path);
  std::stringstream original;
  // The original is held in memory, as the file itself is about to be overwritten.
  original << in.rdbuf();
  in.close();
  {
    // The inner block closes the stream, so the text is on disk before the server reads it.
    std::ofstream out(path, std::ios::trunc);
    // The named template does not exist, which shows up during rendering, after "before" has
    // already been produced. Finding that word in the answer would mean that a half-written page
    // was sent.
    out << "{{define \"content\"}}<div id=\"briefing\">before {{template \"no-such\" .}} "
           "after</div>{{end}}";
  }
  Client c;
  ASSERT_TRUE(SignIn(c));
  auto r = c.Get("/new-briefing/");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.find("before"), std::string::npos) << r->body;
  {
    std::ofstream out(path, std::ios::trunc);
    out << original.str();
  }
  // The same page from the same running server works again once the original text is back.
  auto back = c.Get("/new-briefing/");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
}

}  // namespace
}  // namespace app
