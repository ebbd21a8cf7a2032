/*
 * Renders small templates written by each test and checks what reaches the client: status, body,
 * headers and, on failure, the log. Render sends one piece, while a Page collects several and
 * sends them together, so a failure in one can still replace the whole answer with a 500. The
 * landing page tests build their handler once and then change the template files under it, which
 * shows that edits and removals take effect without a new handler. The last test compares the
 * template directory with its documentation.
 */
#include "packages/server/render.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "packages/server/server.hpp"
#include "tests/server/fixture.hpp"

namespace {

namespace http = platform::http;
using platform::tmpl::Value;

// The address is fixed because the failure test expects it, port included, in the log line.
http::Request request() {
  auto r = http::MakeRequest("GET", "/page/");
  r.remoteAddr = "192.0.2.7:40000";
  return r;
}

TEST(Render, SendsTheCompletePageWithStatus200AndASniffedType) {
  servertest::WriteTemplate("page.html", "{{define \"content\"}}<p>{{.}}</p>{{end}}");
  http::ResponseRecorder w;
  // The data goes through HTML escaping: a<b arrives as a&lt;b, while the template's own tags stay
  // as written.
  server::Render(w, request(), {"page.html"}, "content", Value("a<b"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<p>a&lt;b</p>");
  // The type is derived from how the body begins. A leading <p> counts as HTML, but the <tr>
  // further down does not, although it is markup too.
  EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=utf-8");

  // No type of its own: a piece that starts otherwise goes out as text.
  servertest::WriteTemplate("page.html", "{{define \"content\"}}<tr><td>{{.}}</td></tr>{{end}}");
  http::ResponseRecorder row;
  server::Render(row, request(), {"page.html"}, "content", Value("x"));
  EXPECT_EQ(row.status, 200);
  EXPECT_EQ(row.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Render, FailuresAnswer500WithOneLogLine) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: the file is missing
    Value data;
  };
  // Three of the texts put "before " ahead of the failing action. The exact comparison of the body
  // below therefore also shows that output produced before the failure is not sent. The last case
  // asks an integer for a field, which fails while the template runs, not while it is parsed.
  const Case cases[] = {
      {"missing file", nullptr, Value()},
      {"parse error", "{{define \"content\"}}before {{if}}{{end}}", Value()},
      {"undefined template", "{{define \"content\"}}before {{template \"nowhere\"}}{{end}}",
       Value()},
      {"field the data lacks", "{{define \"content\"}}before {{.Missing}} after{{end}}",
       Value(std::int64_t{5})},
  };
  for (const auto& c : cases) {
    if (c.text == nullptr) {
      servertest::RemoveTemplate("page.html");
    } else {
      servertest::WriteTemplate("page.html", c.text);
    }
    http::ResponseRecorder w;
    std::string log;
    {
      servertest::CaptureLog capture;
      server::Render(w, request(), {"page.html"}, "content", c.data);
      // The text is copied out while the capture still exists; the inner scope ends the capture
      // before the checks run.
      log = capture.Text();
    }
    EXPECT_EQ(w.status, 500) << c.what;
    EXPECT_EQ(w.body, "500 Internal Server Error\n") << c.what;
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff") << c.what;
    const std::string line = servertest::WithoutLogPrefix(log);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the address differs from case to case and is left open.
    EXPECT_EQ(line.rfind("http: panic serving 192.0.2.7:40000: ", 0), 0u) << c.what << ": " << log;
    // A single line feed means the reason itself brought no line break into the log.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.what << ": " << log;
  }
}

TEST(Render, AbsentDataPrintsAsNothingAndAGuardedListRenders) {
  servertest::WriteTemplate("page.html",
                            "{{define \"content\"}}[{{.}}]{{if .}}{{range .}}x{{end}}{{else}}"
                            "none{{end}}{{end}}");
  http::ResponseRecorder w;
  // With no data argument the value prints as an empty string and counts as false, so the if takes
  // its else branch and range is never reached.
  server::Render(w, request(), {"page.html"}, "content");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]none");
}

TEST(Page, AFailingPieceDiscardsTheWholePage) {
  servertest::WriteTemplate("good.html", "{{define \"content\"}}GOOD{{end}}");
  servertest::WriteTemplate("bad.html", "{{define \"content\"}}{{template \"nowhere\"}}{{end}}");
  http::ResponseRecorder w;
  servertest::CaptureLog capture;
  server::Page page;
  // The failing piece stands between two good ones: neither the output already collected nor a
  // piece added afterwards may appear in the answer. Failed() reports the failure before anything
  // is sent.
  page.Add({"good.html"}, "content").Add({"bad.html"}, "content").Add({"good.html"}, "content");
  EXPECT_TRUE(page.Failed());
  page.Send(w, request());
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.find("GOOD"), std::string::npos);
}

TEST(Page, PiecesFollowEachOther) {
  servertest::WriteTemplate("good.html",
                            "{{define \"content\"}}GOOD{{end}}{{define \"b\"}}B{{.}}{{end}}");
  http::ResponseRecorder w;
  // Each piece names its own definition and brings its own data, so one file can serve twice in a
  // page; the 7 reaches the second piece.
  server::Page().Add({"good.html"}, "content").Add({"good.html"}, "b", Value(7)).Send(w, request());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "GOODB7");
}

TEST(Page, APageWithoutDataIsRenderedAgainWhenItsFileChanges) {
  // Pages without data are kept rendered while their parsed set is kept; a changed file
  // is a new set, so the next request shows it, in a view's shell as well.
  for (const char* text : {"one", "two", "two", "three"}) {
    servertest::WriteTemplate("page.html",
                              std::string("{{define \"content\"}}<p>") + text + "</p>{{end}}");
    http::ResponseRecorder w;
    server::Render(w, request(), {"page.html"}, "content");
    EXPECT_EQ(w.body, std::string("<p>") + text + "</p>");
  }
}

TEST(LandingPage, LoginDefinitionsWinAndARemovedTemplateFailsOnlyItsPages) {
  servertest::UseTemplates();
  // The shell defines a "content" of its own, which would print SHELL. The definition from
  // login.html replaces it, hence SIGN-IN.
  servertest::WriteTemplate("index.html",
                            "<!DOCTYPE html><html>{{define \"content\"}}SHELL{{end}}"
                            "{{template \"content\"}}</html>");
  server::State state;
  const auto landing = server::LandingPage(state);
  EXPECT_EQ(servertest::Do(landing).body, "<!DOCTYPE html><html>SIGN-IN</html>");

  // Both handlers exist before the file is removed, so the 500 arises when the request is served,
  // not when the handler is built. The form does not need login.html and keeps answering 200.
  const auto form = server::DisplayForm(state);
  servertest::RemoveTemplate("login.html");
  {
    servertest::CaptureLog capture;
    EXPECT_EQ(servertest::Do(landing).status, 500);
  }
  EXPECT_EQ(servertest::Do(form).status, 200);
  // Putting the files back is enough for the same handler to recover; the failure is not
  // remembered.
  servertest::UseTemplates();
  const auto again = servertest::Do(landing);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "<!DOCTYPE html><html><body>INDEX SIGN-IN</body></html>");
}

// On an event loop "/" is answered from memory, with the bytes a worker sends, in each
// phone's language, only while its templates are kept: a file just changed, a page not yet
// rendered, or a phone that holds a participant's cookie is given up to a worker.
TEST(LandingPage, AnsweredAtOnceAsAWorkerAnswersIt) {
  servertest::UseTemplates();
  servertest::WriteTemplate("index.html",
                            "<html lang=\"{{template \"t.lang.code\"}}\">"
                            "{{template \"content\" .}}</html>");
  server::State state;
  const auto landing = server::LandingPage(state);
  // Plays the event loop's part: with atOnce set on the recorder, the handler either answers from
  // memory or sets declined and leaves the request to a worker.
  const auto atOnce = [&](const http::Fields& headers) {
    auto r = http::MakeRequest("GET", "/");
    r.headers = headers;
    http::ResponseRecorder w;
    w.atOnce = true;
    landing(w, r);
    return w;
  };
  const http::Fields polish = {{"Accept-Language", "pl"}};
  EXPECT_TRUE(atOnce({}).declined) << "just written, so read at every request";
  // Kept once its files have been unchanged for long enough (two seconds), then answered.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each round sends an ordinary request, which renders the page and gives it the chance to be
  // kept. The ten second limit ends the loop if that never happens, and the checks below then fail
  // instead of the test hanging.
  while (atOnce({}).declined && std::chrono::steady_clock::now() < until) {
    (void)servertest::Do(landing);
  }
  // Once without a language header and once with Polish, since each language has its own rendered
  // page. Headers are compared as a whole, so a header set on one path alone would show up.
  for (const auto& headers : {http::Fields{}, polish}) {
    const auto worker = servertest::DoWith(landing, headers);
    const auto kept = atOnce(headers);
    EXPECT_FALSE(kept.declined);
    EXPECT_EQ(kept.status, worker.status);
    EXPECT_EQ(kept.headers, worker.headers);
    EXPECT_EQ(kept.body, worker.body);
  }
  // Without this, one page kept for both languages could go unnoticed if the worker made the same
  // mistake.
  EXPECT_NE(atOnce(polish).body, atOnce({}).body);
  EXPECT_TRUE(atOnce({{"Cookie", "participant=abc"}}).declined);

  // A changed file ends the answers from memory at once. The worker's request shows the new text,
  // but the file is still too fresh to be kept, so the next attempt is declined again.
  servertest::WriteTemplate("login.html", "{{define \"content\"}}CHANGED{{end}}");
  EXPECT_TRUE(atOnce({}).declined);
  EXPECT_EQ(servertest::Do(landing).body, "<html lang=\"de\">CHANGED</html>");
  EXPECT_TRUE(atOnce({}).declined);
}

// docs/templates.md says what each page template renders and with which data: a template
// file it does not name has no such account, and the next reader guesses.
TEST(TemplatesDoc, NamesEveryTemplateFile) {
  namespace fs = std::filesystem;
  // The path of the source tree is compiled in, so the test does not depend on the directory it is
  // started from.
  const fs::path source(QUENDRAL_SOURCE_DIR);
  std::ifstream in(source / "docs" / "templates.md");
  ASSERT_TRUE(in) << "docs/templates.md";
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(source / "templates")) {
    // The iterator does not descend into subdirectories, so the files in templates/lang are not
    // asked for one by one; the single pattern checked at the end stands for them.
    if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
    ++files;
    const std::string name = entry.path().filename().string();
    // The name must fill a table cell, with a bar and a space on both sides; a mention in running
    // text does not count.
    EXPECT_NE(doc.find("| " + name + " |"), std::string::npos)
        << name << " has no row in docs/templates.md";
  }
  // An empty directory would let the loop pass without checking anything.
  EXPECT_GT(files, 0u);
  EXPECT_NE(doc.find("`templates/lang/<code>.html`"), std::string::npos);
}

}  // namespace
