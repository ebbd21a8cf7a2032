/*
 * Drives the static file handler in memory: a fixture builds a temporary tree, makes a handler for
 * it under /static/, and passes it requests with a recorder that catches status, headers and body.
 * A plain get is answered in full, while atOnce sets the flag under which the handler may decline
 * instead. The tests cover path resolution, conditional requests, ranges and the reuse of files
 * read before. Order matters where a test rewrites the tree, since a get loads the version that a
 * later atOnce is expected to find.
 */
#include "platform/http/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/date.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;

// The stream is closed when the function returns, so the content is in the file before the next
// request. Truncating rewrites an existing file in place, which keeps its permissions.
void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The length is given because the bytes contain NULs: built from the literal alone, the string
// would end before the first of them, after 8 bytes instead of 16.
const std::string kPNG("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);

// A tree with the shapes static/ may take, and a secret beside it that must stay unseen.
class StaticFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in the buffer itself, so the pattern has to be a writable string,
    // and base_ is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "quendral-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "static";
    fs::create_directories(root_ / "sub" / "deeper");
    fs::create_directories(root_ / "withindex");
    writeFile(root_ / "app.css", "body { color: #123; }\n");
    writeFile(root_ / "digits.txt", "0123456789");
    // This name and "notes" have no extension, so the types expected for them below have to come
    // from the content.
    writeFile(root_ / "image", kPNG);
    writeFile(root_ / "notes", "plain words\n");
    writeFile(root_ / "page.html", "<p>page</p>\n");
    writeFile(root_ / "sub" / "b.txt", "b");
    writeFile(root_ / "sub" / "a&<b>.txt", "a");
    writeFile(root_ / "sub" / "Z.txt", "z");
    writeFile(root_ / "withindex" / "index.html", "<!DOCTYPE html><p>index</p>\n");
    writeFile(base_ / "secret.txt", "secret");
    // Two links lead out of the root, one to a file and one to a directory, and must not be
    // followed; inlink.css stays inside and must be served like its target.
    fs::create_symlink("../secret.txt", root_ / "out");
    fs::create_symlink(base_, root_ / "outdir");
    fs::create_symlink("app.css", root_ / "inlink.css");
    serve_ = FileServerUnder("/static/", root_.string());
  }
  // remove_all deletes symbolic links without following them, so outdir, which points back at
  // base_, causes no loop.
  void TearDown() override { fs::remove_all(base_); }

  // Every call gets a fresh recorder but goes through the same serve_, so whatever the handler
  // keeps between requests carries over from one get to the next within a test.
  ResponseRecorder get(const std::string& target, Fields headers = {}, std::string method = "GET") {
    Request r = MakeRequest(std::move(method), target);
    r.headers = std::move(headers);
    ResponseRecorder w;
    serve_(w, r);
    return w;
  }
  // As get, on an event loop (ResponseWriter::AtOnce).
  ResponseRecorder atOnce(const std::string& target) {
    ResponseRecorder w;
    w.atOnce = true;
    serve_(w, MakeRequest("GET", target));
    return w;
  }

  // The temporary folder that holds both the served root and secret.txt; tests about leaving the
  // root depend on the secret being one level above root_.
  fs::path base_;
  fs::path root_;
  Handler serve_;
};

TEST_F(StaticFiles, ServesFilesDirectoriesAndRedirects) {
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
    std::string location;
  };
  // The names of 300 and 5000 characters exceed the Linux limits of 255 bytes for a name and 4096
  // for a path; those failures must read as 404 like a missing file. A path ending in /index.html
  // is redirected even where no such file exists, as in the root. Locations are relative: from
  // /static/app.css/, "../app.css" resolves to /static/app.css. Listings sort by byte value, so
  // Z.txt comes before a&<b>.txt, whose link is escaped first as a path and then as HTML.
  const Case cases[] = {
      {"/static/app.css", 200, "text/css; charset=utf-8", "body { color: #123; }\n", ""},
      {"/static/page.html", 200, "text/html; charset=utf-8", "<p>page</p>\n", ""},
      {"/static/image", 200, "image/png", kPNG, ""},
      {"/static/notes", 200, "text/plain; charset=utf-8", "plain words\n", ""},
      {"/static/inlink.css", 200, "text/css; charset=utf-8", "body { color: #123; }\n", ""},
      {"/static/missing.css", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/sub/missing/x", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/app.css/x", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/" + std::string(300, 'n'), 404, "text/plain; charset=utf-8", "404 page not found\n",
       ""},
      {"/static/" + std::string(5000, 'p') + "/x", 404, "text/plain; charset=utf-8",
       "404 page not found\n", ""},
      {"/elsewhere/app.css", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/withindex/", 200, "text/html; charset=utf-8", "<!DOCTYPE html><p>index</p>\n", ""},
      {"/static/sub/", 200, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"Z.txt\">Z.txt</a>\n"
       "<a href=\"a&amp;%3Cb%3E.txt\">a&amp;&lt;b&gt;.txt</a>\n"
       "<a href=\"b.txt\">b.txt</a>\n"
       "<a href=\"deeper/\">deeper/</a>\n"
       "</pre>\n",
       ""},
      {"/static/withindex/index.html", 301, "", "", "./"},
      {"/static/index.html?v=2", 301, "", "", "./?v=2"},
      {"/static/sub", 301, "", "", "sub/"},
      {"/static/sub/deeper?x", 301, "", "", "deeper/?x"},
      {"/static/app.css/", 301, "", "", "../app.css"},
      // Nothing outside the root, however the path is spelt.
      {"/static/out", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/outdir/secret.txt", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/../secret.txt", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/%2e%2e/secret.txt", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/..%2fsecret.txt", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/sub/../../secret.txt", 404, "text/plain; charset=utf-8", "404 page not found\n",
       ""},
      {"/static/app.css%00.png", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    const ResponseRecorder w = get(c.target);
    SCOPED_TRACE(c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.Header("Content-Type"), c.type);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.Header("Location"), c.location);
  }
}

TEST_F(StaticFiles, RootListingSortsAndMarksDirectories) {
  const ResponseRecorder w = get("/static/");
  EXPECT_EQ(w.status, 200);
  // Searching for both entries as one string also proves that they are neighbours. outdir is
  // marked as a directory although requests through it get 404.
  EXPECT_NE(w.body.find("<a href=\"outdir/\">outdir/</a>\n<a href=\"page.html\">"),
            std::string::npos)
      << w.body;
  EXPECT_LT(w.body.find("app.css"), w.body.find("digits.txt"));
}

// Root reads every file by its capabilities to override file permissions; a thread that
// gives them up (capabilities are the thread's own) meets the permissions as anyone does.
bool withoutPermissionOverride(const std::function<void()>& f) {
  bool dropped = false;
  // The work runs on a thread of its own, so the caller keeps its capabilities when that thread
  // ends. Joining before the return is what lets the lambda use dropped and f by reference.
  std::thread([&] {
    // Pid 0 means the calling thread. Version 3 of the interface spreads the capability bits over
    // two 32-bit words, hence the array below.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // The word is cap / 32 and the bit cap % 32: CAP_DAC_OVERRIDE is 1 and CAP_DAC_READ_SEARCH
      // is 2, so both clear bits in data[0]. Clearing the effective set is enough, as the kernel
      // checks that one on file access.
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    dropped = ::syscall(SYS_capset, &header, data) == 0;
    // f runs only once the capabilities are gone; otherwise the result is false, and callers must
    // assert it, or they would judge recorders that were never filled.
    if (dropped) f();
  }).join();
  return dropped;
}

TEST_F(StaticFiles, UnreadableFileIsForbidden) {
  writeFile(root_ / "locked.txt", "x");
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  ResponseRecorder w, readable;
  // The handler has to open the file within this call, on the thread without the override; a file
  // opened on another thread of a root process would be readable again.
  ASSERT_TRUE(withoutPermissionOverride([&] {
    w = get("/static/locked.txt");
    readable = get("/static/digits.txt");
  })) << "the capabilities could not be given up";
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "403 Forbidden\n");
  EXPECT_EQ(readable.status, 200) << "the folder itself stays readable";
}

TEST_F(StaticFiles, MissingRootIsNotFound) {
  // Making the handler for a folder that does not exist must succeed; the absence shows only in
  // the answer to a request.
  const Handler missing = FileServer((base_ / "nowhere").string());
  ResponseRecorder w;
  missing(w, MakeRequest("GET", "/app.css"));
  EXPECT_EQ(w.status, 404);
}

TEST_F(StaticFiles, ConditionalRequests) {
  const ResponseRecorder first = get("/static/digits.txt");
  const std::string etag(first.Header("ETag"));
  const std::string modified(first.Header("Last-Modified"));
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(first.Header("Accept-Ranges"), "bytes");
  // HTTP dates carry whole seconds, so a minute either way is clearly earlier or later than the
  // file's own time.
  const std::string earlier = FormatHTTPDate(*ParseHTTPDate(modified) - 60);
  const std::string later = FormatHTTPDate(*ParseHTTPDate(modified) + 60);

  struct Case {
    std::string name;
    std::string method;
    Fields headers;
    int status;
    std::string body;
  };
  // In "etag beats date" the date alone would give 304, so the 200 shows that If-None-Match
  // decides and the date is ignored. If-None-Match compares weakly, which is why the W/ prefix
  // still matches. If-Modified-Since counts only for GET and HEAD, so the POST gets the whole
  // file.
  const Case cases[] = {
      {"same time", "GET", {{"If-Modified-Since", modified}}, 304, ""},
      {"later time", "GET", {{"If-Modified-Since", later}}, 304, ""},
      {"modified since", "GET", {{"If-Modified-Since", earlier}}, 200, "0123456789"},
      {"unreadable date", "GET", {{"If-Modified-Since", "soon"}}, 200, "0123456789"},
      {"etag", "GET", {{"If-None-Match", etag}}, 304, ""},
      {"weak etag", "GET", {{"If-None-Match", "W/" + etag}}, 304, ""},
      {"etag in list", "HEAD", {{"If-None-Match", "\"x\", " + etag}}, 304, ""},
      {"star", "GET", {{"If-None-Match", "*"}}, 304, ""},
      {"other etag", "GET", {{"If-None-Match", "\"other\""}}, 200, "0123456789"},
      {"etag beats date",
       "GET",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", later}},
       200,
       "0123456789"},
      {"if-match fails", "GET", {{"If-Match", "\"other\""}}, 412, "412 Precondition Failed\n"},
      {"if-match holds", "GET", {{"If-Match", etag}}, 200, "0123456789"},
      {"unmodified since fails",
       "GET",
       {{"If-Unmodified-Since", earlier}},
       412,
       "412 Precondition Failed\n"},
      {"post ignores if-modified-since", "POST", {{"If-Modified-Since", later}}, 200, "0123456789"},
  };
  for (const auto& c : cases) {
    const ResponseRecorder w = get("/static/digits.txt", c.headers, c.method);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    // A 304 has no body to describe, so it carries no type, but it repeats the ETag so the client
    // knows which version it confirmed.
    if (c.status == 304) {
      EXPECT_EQ(w.Header("Content-Type"), "") << c.name;
      EXPECT_EQ(w.Header("ETag"), etag) << c.name;
    }
  }
}

TEST_F(StaticFiles, ByteRanges) {
  const ResponseRecorder first = get("/static/digits.txt");
  const std::string etag(first.Header("ETag"));
  const std::string modified(first.Header("Last-Modified"));
  const std::string stale = FormatHTTPDate(*ParseHTTPDate(modified) - 60);
  struct Case {
    std::string name;
    Fields headers;
    int status;
    std::string contentRange;
    std::string body;
  };
  // The file has 10 bytes, offsets 0 to 9. A suffix of 2 starts at 10 - 2 = 8; a suffix of 50 is
  // cut to the whole file, still as a 206. Starting at 10 leaves nothing to send, hence 416 with
  // the size alone. Ranges that cannot be read are ignored and give 200, and so do 0-9,0-9, which
  // ask for 20 bytes of 10. An If-Range that does not match also turns the answer into the whole
  // file.
  const Case cases[] = {
      {"first bytes", {{"Range", "bytes=0-3"}}, 206, "bytes 0-3/10", "0123"},
      {"middle", {{"Range", "bytes=4-6"}}, 206, "bytes 4-6/10", "456"},
      {"open end", {{"Range", "bytes=7-"}}, 206, "bytes 7-9/10", "789"},
      {"suffix", {{"Range", "bytes=-2"}}, 206, "bytes 8-9/10", "89"},
      {"suffix longer than file", {{"Range", "bytes=-50"}}, 206, "bytes 0-9/10", "0123456789"},
      {"end past the file", {{"Range", "bytes=8-100"}}, 206, "bytes 8-9/10", "89"},
      {"start past the file",
       {{"Range", "bytes=10-"}},
       416,
       "bytes */10",
       "416 Requested Range Not Satisfiable\n"},
      {"zero suffix",
       {{"Range", "bytes=-0"}},
       416,
       "bytes */10",
       "416 Requested Range Not Satisfiable\n"},
      {"unreadable range", {{"Range", "bytes=x-y"}}, 200, "", "0123456789"},
      {"reversed range", {{"Range", "bytes=5-2"}}, 200, "", "0123456789"},
      {"other unit", {{"Range", "lines=1-2"}}, 200, "", "0123456789"},
      {"more than the file", {{"Range", "bytes=0-9,0-9"}}, 200, "", "0123456789"},
      {"if-range etag", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "bytes 0-1/10", "01"},
      {"if-range date",
       {{"Range", "bytes=0-1"}, {"If-Range", modified}},
       206,
       "bytes 0-1/10",
       "01"},
      {"if-range stale", {{"Range", "bytes=0-1"}, {"If-Range", stale}}, 200, "", "0123456789"},
      {"if-range other etag",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}},
       200,
       "",
       "0123456789"},
  };
  for (const auto& c : cases) {
    const ResponseRecorder w = get("/static/digits.txt", c.headers);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.Header("Content-Range"), c.contentRange) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
}

TEST_F(StaticFiles, SeveralRangesComeAsMultipartByteranges) {
  // The range 20-30 starts past the end and is left out without failing the request, since the
  // other two can be met. The space after the comma must be accepted.
  const ResponseRecorder w = get("/static/digits.txt", {{"Range", "bytes=0-1, 5-6,20-30"}});
  ASSERT_EQ(w.status, 206);
  const std::string type(w.Header("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  // The boundary is the server's choice, so it is read from the header and then required around
  // every part and, with two more dashes, at the end.
  const std::string boundary = type.substr(prefix.size());
  const std::string want = "--" + boundary +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Range: bytes 0-1/10\r\n\r\n01\r\n--" +
                           boundary +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Range: bytes 5-6/10\r\n\r\n56\r\n--" +
                           boundary + "--\r\n";
  EXPECT_EQ(w.body, want);
}

TEST_F(StaticFiles, LargeFilesAreReadWhenTheWriterCannotSendThem) {
  // 3 MiB of one letter with a different first and last byte, so a lost, repeated or shifted piece
  // at either end shows.
  std::string large(3 << 20, 'L');
  large[0] = 'F';
  large[large.size() - 1] = 'E';
  writeFile(root_ / "large.txt", large);
  const ResponseRecorder whole = get("/static/large.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "text/plain; charset=utf-8");
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
  EXPECT_TRUE(whole.body == large);
  const ResponseRecorder tail = get("/static/large.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "LLE");
}

TEST_F(StaticFiles, ServesManyRequestsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them thanks to the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Neighbouring threads start on different names. Both names lead to the same file, one
        // directly and one through the link, so the body must be equal either way.
        const bool css = (i + t) % 2 == 0;
        const ResponseRecorder w = get(css ? "/static/app.css" : "/static/inlink.css");
        if (w.body != "body { color: #123; }\n") ++wrong;
        if (get("/static/missing").status != 404) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(StaticFiles, ChangedFileIsServedAnew) {
  EXPECT_EQ(get("/static/digits.txt").body, "0123456789");
  writeFile(root_ / "digits.txt", "abcdefghij");
  // Same size; a different modification time tells the change.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "digits.txt").c_str(), times, 0), 0);
  const ResponseRecorder w = get("/static/digits.txt");
  EXPECT_EQ(w.body, "abcdefghij");
  EXPECT_EQ(w.Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

// A file served before is kept only for as long as it is the same version: a change that
// keeps the size and sets the modification time back, a file made unreadable, or a path
// turned into a link leading out of the folder are all seen on the next request. On an event
// loop the kept version is answered as it is anywhere else, and every change is declined.
TEST_F(StaticFiles, AKeptFileIsServedOnlyWhileUnchanged) {
  const auto digits = root_ / "digits.txt";
  EXPECT_TRUE(atOnce("/static/digits.txt").declined) << "not read yet";
  EXPECT_EQ(get("/static/digits.txt").body, "0123456789");
  const ResponseRecorder again = get("/static/digits.txt");
  EXPECT_EQ(again.body, "0123456789");
  // Now that the file has been read, the event loop answer must match the ordinary one in status,
  // headers and body.
  const ResponseRecorder kept = atOnce("/static/digits.txt");
  EXPECT_FALSE(kept.declined);
  EXPECT_EQ(kept.status, again.status);
  EXPECT_EQ(kept.headers, again.headers);
  EXPECT_EQ(kept.body, again.body);
  const std::string lastModified(again.Header("Last-Modified"));
  // The times are taken before the rewrite, because writing moves the modification time that is to
  // be put back.
  struct stat before {};
  ASSERT_EQ(::stat(digits.c_str(), &before), 0);
  writeFile(digits, "abcdefghij");
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  // Size and modification time now equal those of the kept version, so comparing these two alone
  // would serve the old digits. The inode's change time still moves, as utimensat cannot set it.
  ASSERT_EQ(::utimensat(AT_FDCWD, digits.c_str(), times, 0), 0);
  // This has to come before the next get, which reads the new version.
  EXPECT_TRUE(atOnce("/static/digits.txt").declined);
  const ResponseRecorder changed = get("/static/digits.txt");
  EXPECT_EQ(changed.body, "abcdefghij");
  EXPECT_EQ(changed.Header("Last-Modified"), lastModified);
  EXPECT_EQ(changed.Header("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_EQ(get("/static/sub/b.txt").body, "b");
  // Changing permissions leaves content, size and modification time as they were, yet the kept
  // copy must not be used: whoever may no longer read the file must not get it from memory.
  fs::permissions(root_ / "sub" / "b.txt", fs::perms::none);
  EXPECT_TRUE(atOnce("/static/sub/b.txt").declined);
  ResponseRecorder locked;
  ASSERT_TRUE(withoutPermissionOverride([&] { locked = get("/static/sub/b.txt"); }))
      << "the capabilities could not be given up";
  EXPECT_EQ(locked.status, 403);

  // Loads app.css first, so that the link put in its place is tested against a kept file and not
  // merely against an unknown path.
  EXPECT_EQ(get("/static/app.css").status, 200);
  fs::remove(root_ / "app.css");
  fs::create_symlink("../secret.txt", root_ / "app.css");
  EXPECT_TRUE(atOnce("/static/app.css").declined);
  const ResponseRecorder out = get("/static/app.css");
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(out.body.find("secret"), std::string::npos);
  fs::remove(root_ / "app.css");
  // With nothing left at the path, the event loop still declines instead of answering 404 itself;
  // the ordinary request then gives the 404.
  EXPECT_TRUE(atOnce("/static/app.css").declined);
  EXPECT_EQ(get("/static/app.css").status, 404) << "a removed file is gone";
}

// The prefix taken off inside the file server answers as the file server behind StripPrefix.
TEST_F(StaticFiles, UnderAPrefixAnswersAsBehindStripPrefix) {
  const Handler stripped = StripPrefix("/static/", FileServer(root_.string()));
  // Among the targets are two that do not match the prefix, /other/app.css and /static without its
  // slash, and one with a .. and a query, since these are where taking off the prefix could
  // differ.
  for (const std::string target :
       {"/static/app.css", "/static/", "/static/sub", "/static/sub/", "/static/missing",
        "/static/withindex/index.html", "/static/out", "/static/inlink.css", "/other/app.css",
        "/static", "/static/sub/../digits.txt?x=1"}) {
    SCOPED_TRACE(target);
    // Calling the lambda on the spot lets want be const although the handler fills the recorder
    // step by step.
    const ResponseRecorder want = [&] {
      ResponseRecorder w;
      stripped(w, MakeRequest("GET", target));
      return w;
    }();
    const ResponseRecorder got = get(target);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
    // All headers are compared, so redirect locations and validators must agree too; both handlers
    // read the same unchanged tree.
    EXPECT_EQ(got.headers, want.headers);
  }
}

}  // namespace
}  // namespace platform::http
