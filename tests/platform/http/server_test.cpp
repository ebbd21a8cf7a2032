#include "platform/http/server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/access_log.hpp"
#include "platform/http/files.hpp"
#include "platform/http/router.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A handler that blocks until another connection releases it: proof that connections
// are served at the same time.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// One server for the whole test program, on an ephemeral port of the loopback address, and
// a second one on the same routes that answers on its event loop what they answer at once
// (ServerOptions::answersAtOnce), its access log in a file.
struct TestServer {
  Router router;
  Gate gate;
  int port = 0;
  int atOncePort = 0;
  std::string filesDir;
  std::string logPath;
};

// Passes on only the header calls, Write, AtOnce and Decline: every other write goes through
// the writer's defaults, which write header by header and copy the body.
class ByDefaults : public ResponseWriter {
 public:
  explicit ByDefaults(ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view n, std::string_view v) override { w_.SetHeader(n, v); }
  void AddHeader(std::string_view n, std::string_view v) override { w_.AddHeader(n, v); }
  void DeleteHeader(std::string_view n) override { w_.DeleteHeader(n); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  void Write(std::string_view bytes) override { w_.Write(bytes); }
  bool AtOnce() const override { return w_.AtOnce(); }
  void Decline() override { w_.Decline(); }

 protected:
  ResponseWriter& w_;
};

// Passes everything on, noting whether the handler declined.
class Noting : public ByDefaults {
 public:
  using ByDefaults::ByDefaults;
  void WriteOwned(std::string bytes) override { w_.WriteOwned(std::move(bytes)); }
  void WriteKept(std::shared_ptr<const std::string> bytes, std::size_t offset,
                 std::size_t length) override {
    w_.WriteKept(std::move(bytes), offset, length);
  }
  void WriteKeptAnswer(const std::shared_ptr<const KeptAnswer>& answer) override {
    w_.WriteKeptAnswer(answer);
  }
  bool WriteFile(int fd, std::int64_t offset, std::int64_t length) override {
    return w_.WriteFile(fd, offset, length);
  }
  void Stream(BodySource next) override { w_.Stream(std::move(next)); }
  void Decline() override {
    declined = true;
    w_.Decline();
  }
  bool declined = false;
};

Handler byDefaults(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    ByDefaults plain(w);
    next(plain, r);
  };
}

// A kept answer and what a handler may do around it: "before" sets a header first, "write"
// writes more after it, "header" sets one after it (too late: ignored).
void keptAnswer(ResponseWriter& w, const Request& r) {
  static const auto answer = std::make_shared<const KeptAnswer>(
      Fields{{"ETag", "\"kept\""}, {"Content-Type", "text/plain; charset=utf-8"}},
      std::make_shared<const std::string>("made once\n"));
  if (r.rawQuery == "before") w.SetHeader("X-Before", "set");
  w.WriteKeptAnswer(answer);
  if (r.rawQuery == "write") w.Write("and more\n");
  if (r.rawQuery == "header") w.SetHeader("X-After", "ignored");
}

// Answers given on an event loop, by the handlers below that count them.
std::atomic<int>& loopAnswers() {
  static std::atomic<int> n{0};
  return n;
}

Handler countedOnLoop(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    Noting noted(w);
    next(noted, r);
    if (w.AtOnce() && !noted.declined) ++loopAnswers();
  };
}

// Three MiB of bytes that differ from one offset to the next.
const std::string& largeContent() {
  static const std::string content = [] {
    std::string s(3 << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
  }();
  return content;
}

// The server lives as long as the process; the folder of its files goes after the last
// test, so runs leave nothing in the temp folder.
std::string& testFilesDir() {
  static std::string dir;
  return dir;
}

class RemoveFilesDir : public testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    if (!testFilesDir().empty()) std::filesystem::remove_all(testFilesDir(), ec);
  }
};

[[maybe_unused]] testing::Environment* const removeFilesDir =
    testing::AddGlobalTestEnvironment(new RemoveFilesDir);

TestServer& testServer() {
  static TestServer* server = [] {
    auto* s = new TestServer;
    s->router.Handle("/echo/", [](ResponseWriter& w, const Request& r) {
      w.Write(r.method + " " + r.path + " q=" + r.rawQuery + " a=" + r.FormValue("a") +
              " b=" + r.FormValue("b") + " from=" + r.remoteAddr);
    });
    s->router.Handle("/boom/", [](ResponseWriter& w, const Request&) {
      w.Write("half a page");
      throw std::runtime_error("kaboom");
    });
    s->router.Handle("/big/",
                     [](ResponseWriter& w, const Request&) { w.Write(std::string(100000, 'x')); });
    // A page rendered whole beforehand, handed over as the body.
    s->router.Handle("/page/", [](ResponseWriter& w, const Request&) {
      w.WriteHeader(200);
      w.WriteOwned(largeContent());
    });
    s->router.Handle("/deep/", [](ResponseWriter& w, const Request&) {
    // Well below the connection thread's stack, as a deep template render might use.
    // The thread sanitizer keeps its own large per-thread state on that stack.
#if defined(__SANITIZE_THREAD__)
      volatile char frame[64 * 1024];
#else
      volatile char frame[384 * 1024];
#endif
      std::memset(const_cast<char*>(frame), 'd', sizeof frame);
      w.Write(std::string(1, frame[sizeof frame - 1]));
    });
    s->router.Handle("/headers/", [](ResponseWriter& w, const Request&) {
      w.SetHeader("X-Evil", "a\r\nInjected: b");
      w.SetHeader("Content-Length", "1");
      w.Write("headers");
    });
    s->router.Handle("/wait/", [s](ResponseWriter& w, const Request&) {
      std::unique_lock lock(s->gate.mu);
      const bool opened =
          s->gate.cv.wait_for(lock, std::chrono::seconds(20), [s] { return s->gate.open; });
      w.Write(opened ? "released" : "timed out");
    });
    s->router.Handle("/release/", [s](ResponseWriter& w, const Request&) {
      {
        std::lock_guard lock(s->gate.mu);
        s->gate.open = true;
      }
      s->gate.cv.notify_all();
      w.Write("ok");
    });
    // Three pieces after a head written before the stream; "?cut" gives up after the first.
    s->router.Handle("/stream/", [](ResponseWriter& w, const Request& r) {
      w.SetHeader("Content-Type", "text/csv; charset=utf-8");
      w.Write("head;");
      const bool cut = r.rawQuery == "cut";
      auto n = std::make_shared<int>(0);
      w.Stream([n, cut](std::string& out) {
        ++*n;
        if (cut && *n == 2) return Piece::Failed;
        out = "piece" + std::to_string(*n) + ";" + std::string(70000, 'p');
        return *n < 3 ? Piece::More : Piece::Last;
      });
    });
    // A file too large for the file server's memory, sent from the file itself.
    std::string dir = (std::filesystem::temp_directory_path() / "quendral-server-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
    s->filesDir = dir;
    testFilesDir() = dir;
    {
      std::ofstream out(s->filesDir + "/large.bin", std::ios::binary);
      out << largeContent();
    }
    s->router.Handle("/files/", StripPrefix("/files/", FileServer(s->filesDir)));
    {
      std::ofstream out(s->filesDir + "/small.txt", std::ios::binary);
      out << "a small file, kept in memory once read\n";
    }
    { std::ofstream out(s->filesDir + "/empty.txt", std::ios::binary); }
    s->router.Handle("/kept-files/", countedOnLoop(FileServerUnder("/kept-files/", s->filesDir)),
                     true);
    s->router.Handle("/default-files/", byDefaults(FileServerUnder("/default-files/", s->filesDir)),
                     true);
    s->router.Handle("/kept-answer/", keptAnswer, true);
    s->router.Handle("/default-answer/", byDefaults(keptAnswer), true);
    // From memory: "big" is more than a socket takes at once, "close" ends the connection,
    // "throw" fails, "decline" gives every request on the loop up.
    s->router.Handle("/kept/", countedOnLoop([](ResponseWriter& w, const Request& r) {
                       if (r.rawQuery == "decline" && w.AtOnce()) return w.Decline();
                       if (r.rawQuery == "throw") throw std::runtime_error("thrown where it ran");
                       if (r.rawQuery == "close") w.SetHeader("Connection", "close");
                       w.SetHeader("X-Kept", "yes");
                       w.Write(r.method + " " + r.path + " a=" + r.FormValue("a") + "\n");
                       if (r.rawQuery == "big")
                         w.Write(largeContent() + largeContent() + largeContent());
                     }),
                     true);
    s->logPath = s->filesDir + "/access.log";
    auto log = AccessLog::Open(s->logPath);
    if (!log) throw std::runtime_error(log.error().message);
    auto listener = Listen("127.0.0.1:0");
    auto atOnce = Listen("127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message);
    if (!atOnce) throw std::runtime_error(atOnce.error().message);
    s->port = listener->Port();
    s->atOncePort = atOnce->Port();
    // Listening already: connections queue until the thread accepts them.
    std::thread([s, l = std::move(*listener)]() mutable {
      (void)Serve(std::move(l),
                  [s](ResponseWriter& w, const Request& r) { s->router.Serve(w, r); });
    }).detach();
    std::thread([s, l = std::move(*atOnce), log = std::move(*log)]() mutable {
      ServerOptions options;
      options.answersAtOnce = true;
      (void)Serve(std::move(l),
                  AccessLogged([s](ResponseWriter& w, const Request& r) { s->router.Serve(w, r); },
                               std::move(log)),
                  options);
    }).detach();
    return s;
  }();
  return *server;
}

using Response = bhttp::response<bhttp::string_body>;

class Client {
 public:
  explicit Client(int port = testServer().port) : socket_(context_) {
    socket_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  void Send(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }
  Response Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 << 20);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }
  // Whether the server closed the connection (reads end of stream).
  bool ClosedByServer() {
    if (buffer_.size() > 0) return false;
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  void Close() { socket_.close(); }

 private:
  asio::io_context context_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

std::string post(std::string_view target, std::string_view type, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(Server, KeepsConnectionsAliveAndSetsLengthDateAndType) {
  Client c;
  for (int i = 0; i < 3; ++i) {
    c.Send(get("/echo/?n=" + std::to_string(i)));
    const Response r = c.Read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body().substr(0, 18), "GET /echo/ q=n=" + std::to_string(i) + " a");
    EXPECT_NE(r.body().find("from=127.0.0.1:"), std::string::npos) << r.body();
    EXPECT_EQ(r[bhttp::field::content_length], std::to_string(r.body().size()));
    EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_FALSE(r[bhttp::field::date].empty());
    EXPECT_TRUE(r.keep_alive());
  }
}

TEST(Server, AnswersHTTP10WithoutHostAndClosesUnlessAskedToKeepAlive) {
  Client c;
  c.Send("GET /echo/ HTTP/1.0\r\n\r\n");
  const Response r = c.Read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[bhttp::field::connection], "close");
  EXPECT_TRUE(c.ClosedByServer());

  Client kept;
  kept.Send("GET /echo/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.Read()[bhttp::field::connection], "keep-alive");
  kept.Send(get("/echo/"));
  EXPECT_EQ(kept.Read().result_int(), 200);
}

TEST(Server, ClosesWhenTheClientAsks) {
  Client c;
  c.Send("GET /echo/ HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read()[bhttp::field::connection], "close");
  EXPECT_TRUE(c.ClosedByServer());

  // A request sent after the closing one is left unanswered, yet the answer arrives whole.
  Client ahead;
  ahead.Send("GET /big/ HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n" + get("/echo/"));
  const Response r = ahead.Read();
  EXPECT_EQ(r.body().size(), 100000u);
  EXPECT_TRUE(ahead.ClosedByServer());
}

TEST(Server, PathsOver8KiBAre414AndTheConnectionGoesOn) {
  Client c;
  c.Send(get("/echo/" + std::string(8 * 1024 - 6, 'a')));  // exactly 8 KiB of path
  EXPECT_EQ(c.Read().result_int(), 200);
  c.Send(get("/echo/" + std::string(8 * 1024 - 5, 'a')));
  const Response r = c.Read();
  EXPECT_EQ(r.result_int(), 414);
  EXPECT_EQ(r.body(), "414 URI Too Long\n");
  c.Send(get("/echo/"));
  EXPECT_EQ(c.Read().result_int(), 200);
}

TEST(Server, HeadAnswersHeadersWithoutBody) {
  Client c;
  c.Send("HEAD /big/ HTTP/1.1\r\nHost: test\r\n\r\n");
  const Response head = c.Read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "100000");
  // Had body bytes followed, this next answer would not parse.
  c.Send(get("/echo/?after-head"));
  const Response next = c.Read();
  EXPECT_EQ(next.body().substr(0, 24), "GET /echo/ q=after-head ");
}

TEST(Server, AnswersPipelinedRequestsInOrder) {
  Client c;
  c.Send(get("/echo/?1") + post("/echo/?2", "application/x-www-form-urlencoded", "a=two") +
         get("/echo/?3"));
  EXPECT_EQ(c.Read().body().substr(0, 15), "GET /echo/ q=1 ");
  EXPECT_EQ(c.Read().body().substr(0, 22), "POST /echo/ q=2 a=two ");
  EXPECT_EQ(c.Read().body().substr(0, 15), "GET /echo/ q=3 ");
}

// A connection's next request, sent as soon as the last answer is read, is answered alike
// whether the worker that answered takes it or the loop does: whole, split across two writes,
// asking for 100-continue, from a header checks refuse, or malformed.
TEST(Server, NextRequestsOnAConnectionAreAnsweredAlikeWhoeverReadsThem) {
  Client c;
  for (int i = 0; i < 50; ++i) {
    c.Send(get("/echo/?" + std::to_string(i)));
    const std::string want = "GET /echo/ q=" + std::to_string(i) + " a=";
    EXPECT_EQ(c.Read().body().substr(0, want.size()), want);
  }
  const std::string split = post("/echo/?s", "application/x-www-form-urlencoded", "a=split");
  c.Send(split.substr(0, split.size() - 3));
  c.Send(split.substr(split.size() - 3));
  EXPECT_EQ(c.Read().body().substr(0, 24), "POST /echo/ q=s a=split ");
  c.Send(
      "POST /echo/ HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 100);
  c.Send("a=yes");
  EXPECT_EQ(c.Read().body().substr(0, 18), "POST /echo/ q= a=y");
  c.Send("GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 400);
  EXPECT_TRUE(c.ClosedByServer());

  Client ambiguous;
  ambiguous.Send(get("/echo/?first"));
  EXPECT_EQ(ambiguous.Read().result_int(), 200);
  ambiguous.Send(
      "POST /echo/ HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
      "abcdef");
  EXPECT_EQ(ambiguous.Read().result_int(), 400);
  EXPECT_TRUE(ambiguous.ClosedByServer());

  Client garbage;
  garbage.Send(get("/echo/?first"));
  EXPECT_EQ(garbage.Read().result_int(), 200);
  garbage.Send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.Read().result_int(), 400);
  EXPECT_TRUE(garbage.ClosedByServer());
}

// Everything of an answer but its Date, which names the second it was sent in.
std::string withoutDate(const Response& r) {
  std::string out = std::to_string(r.version()) + " " + std::to_string(r.result_int()) + " " +
                    std::string(r.reason().data(), r.reason().size()) + "\n";
  for (const auto& field : r) {
    if (field.name() == bhttp::field::date) continue;
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size()).append(": ").append(value.data(), value.size());
    out.push_back('\n');
  }
  return out + "\n" + r.body();
}

int logLines(const std::string& path) {
  std::ifstream log(path);
  int lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  return lines;
}

// What the event loop answers itself (a kept file, a page from memory) is the answer a worker
// gives, byte for byte, with the same end of the connection and one access log line each; what
// cannot be answered from memory, or is declined, or throws, goes to a worker as ever.
TEST(Server, AnswersFromMemoryOnTheLoopAreTheWorkersAnswers) {
  TestServer& s = testServer();
  std::string etag;
  {
    Client warm;  // reads the file, which is kept from then on
    warm.Send(get("/kept-files/small.txt"));
    const Response r = warm.Read();
    ASSERT_EQ(r.result_int(), 200);
    etag = std::string(r[bhttp::field::etag]);
  }
  const std::string small = "/kept-files/small.txt";
  const std::string conditional = "GET " + small + " HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    std::string name;
    std::string request;
    int answers = 1;
    int onLoop = 0;  // of them answered on the loop
    bool closes = false;
    bool head = false;
  };
  const Case cases[] = {
      {"kept file", get(small), 1, 1},
      {"kept file, HEAD", "HEAD " + small + " HTTP/1.1\r\nHost: t\r\n\r\n", 1, 1, false, true},
      {"not modified", conditional + "If-None-Match: " + etag + "\r\n\r\n", 1, 1},
      {"not modified since",
       conditional + "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n", 1, 1},
      {"precondition failed", conditional + "If-Match: \"other\"\r\n\r\n", 1, 1},
      {"range", conditional + "Range: bytes=2-7\r\n\r\n", 1, 1},
      {"range not satisfiable", conditional + "Range: bytes=9999-\r\n\r\n", 1, 1},
      {"HTTP/1.0, closed after", "GET " + small + " HTTP/1.0\r\n\r\n", 1, 1, true},
      {"HTTP/1.0 kept alive", "GET " + small + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1, 1},
      {"closing, a request sent after it",
       conditional + "Connection: close\r\n\r\n" + get("/echo/?unanswered"), 1, 1, true},
      {"pipelined", get(small) + get("/kept/?second") + get("/echo/?third"), 3, 2},
      {"form body", post("/kept/", "application/x-www-form-urlencoded", "a=posted"), 1, 1},
      {"closed by the handler", get("/kept/?close"), 1, 1, true},
      // The worker that sends the rest of the first answers the second.
      {"more than the socket takes at once", get("/kept/?big") + get(small), 2, 1},
      {"redirect", get("/kept"), 1, 0},
      {"missing file", get("/kept-files/missing.txt"), 1, 0},
      {"file too large to keep", get("/kept-files/large.bin"), 1, 0},
      {"declined", get("/kept/?decline"), 1, 0},
      {"thrown", get("/kept/?throw"), 1, 0},
      {"not answering at once", get("/echo/?worker"), 1, 0},
      {"path over 8 KiB", get("/kept/" + std::string(8 * 1024, 'p')), 1, 0},
  };
  int logged = 0;
  const int loggedBefore = logLines(s.logPath);
  for (const auto& k : cases) {
    Client worker;
    Client loop(s.atOncePort);
    // Read before sending: the loop may answer before the next line runs.
    const int before = loopAnswers();
    worker.Send(k.request);
    loop.Send(k.request);
    for (int i = 0; i < k.answers; ++i) {
      std::string fromWorker = withoutDate(worker.Read(k.head));
      std::string fromLoop = withoutDate(loop.Read(k.head));
      // The echo names the client's port, which differs.
      if (fromWorker.find(" from=127.0.0.1:") != std::string::npos) {
        fromWorker.erase(fromWorker.find(" from="));
        fromLoop.erase(fromLoop.find(" from="));
      }
      // Compared whole but shown in part: one body is 9 MiB.
      EXPECT_TRUE(fromLoop == fromWorker) << k.name << ":\n"
                                          << fromLoop.substr(0, 600) << "\n--- a worker's:\n"
                                          << fromWorker.substr(0, 600);
    }
    EXPECT_EQ(loopAnswers() - before, k.onLoop) << k.name;
    if (k.name != "path over 8 KiB") logged += k.answers;  // refused before any handler
    if (k.closes) {
      EXPECT_TRUE(worker.ClosedByServer()) << k.name;
      EXPECT_TRUE(loop.ClosedByServer()) << k.name;
      continue;
    }
    // Open still, alike.
    worker.Send(get(small));
    loop.Send(get(small));
    EXPECT_EQ(withoutDate(loop.Read()), withoutDate(worker.Read())) << k.name;
    ++logged;
  }
  // Every answer has its one line, wherever it was given.
  EXPECT_EQ(logLines(s.logPath) - loggedBefore, logged);
}

// An answer made once (KeptAnswer) is sent as the same bytes, but for Date, as the answer a
// writer builds header by header from it, on a worker and on the loop; whatever a handler
// does around it too.
TEST(Server, AKeptAnswerIsTheAnswerWrittenHeaderByHeader) {
  TestServer& s = testServer();
  struct Case {
    std::string name;
    std::string kept;        // the request through the server's own writer
    std::string byDefaults;  // the same through the writer's defaults
    bool closes = false;
    bool head = false;
  };
  const auto files = [](std::string_view method, std::string_view file, std::string_view rest) {
    const std::string tail = std::string(file) + std::string(rest);
    return std::pair{std::string(method) + " /kept-files/" + tail,
                     std::string(method) + " /default-files/" + tail};
  };
  std::vector<Case> cases;
  for (const std::string file : {"small.txt", "empty.txt"}) {
    const auto add = [&](std::string name, std::string_view method, std::string_view rest,
                         bool closes = false, bool head = false) {
      auto [kept, plain] = files(method, file, rest);
      cases.push_back({file + ", " + name, kept, plain, closes, head});
    };
    add("GET", "GET", " HTTP/1.1\r\nHost: t\r\n\r\n");
    add("HEAD", "HEAD", " HTTP/1.1\r\nHost: t\r\n\r\n", false, true);
    add("HTTP/1.0", "GET", " HTTP/1.0\r\n\r\n", true);
    add("HTTP/1.0 kept alive", "GET", " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    add("closing", "GET", " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true);
    add("POST", "POST",
        " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 3\r\n\r\na=1");
  }
  for (const std::string query : {"", "?before", "?write", "?header"}) {
    cases.push_back(
        {"kept answer" + query, get("/kept-answer/" + query), get("/default-answer/" + query)});
  }
  for (const int port : {s.port, s.atOncePort}) {
    for (const auto& k : cases) {
      const std::string where = k.name + (port == s.port ? " (worker)" : " (loop)");
      Client kept(port);
      Client plain(port);
      kept.Send(k.kept);
      plain.Send(k.byDefaults);
      EXPECT_EQ(withoutDate(kept.Read(k.head)), withoutDate(plain.Read(k.head))) << where;
      if (k.closes) {
        EXPECT_TRUE(kept.ClosedByServer()) << where;
        EXPECT_TRUE(plain.ClosedByServer()) << where;
        continue;
      }
      kept.Send(k.kept);  // open still, alike
      plain.Send(k.byDefaults);
      EXPECT_EQ(withoutDate(kept.Read(k.head)), withoutDate(plain.Read(k.head))) << where;
    }
  }
}

TEST(Server, HeaderBlockOverOneMiBAnswers431AndCloses) {
  Client c;
  c.Send("GET /echo/ HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 431);
  EXPECT_TRUE(c.ClosedByServer());

  std::string many;
  for (int i = 0; i < 10001; ++i) many += "A: b\r\n";
  Client tooMany;
  tooMany.Send("GET /echo/ HTTP/1.1\r\nHost: test\r\n" + many + "\r\n");
  EXPECT_EQ(tooMany.Read().result_int(), 431);

  Client fits;
  fits.Send("GET /echo/ HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(1000 * 1000, 'h') +
            "\r\n\r\n");
  EXPECT_EQ(fits.Read().result_int(), 200);
}

TEST(Server, HandlerExceptionAnswers500LogsAndServesOn) {
  Client c;
  testing::internal::CaptureStderr();
  c.Send(get("/boom/"));
  const Response r = c.Read();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "Internal Server Error\n");
  EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
  EXPECT_NE(log.find(" http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": kaboom\n"), std::string::npos) << log;
  c.Send(get("/echo/"));
  EXPECT_EQ(c.Read().result_int(), 200);
}

TEST(Server, ReadsFormBodiesAsTheyArrive) {
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"f.bin\"\r\n\r\n" +
      std::string(300000, 'f') +
      "\r\n--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nmulti\r\n--B--\r\n";
  const Case cases[] = {
      {"url-encoded", post("/echo/?a=query", "application/x-www-form-urlencoded", "b=2&a=1"),
       "POST /echo/ q=a=query a=1 b=2 "},
      {"get ignores body",
       "GET /echo/ HTTP/1.1\r\nHost: t\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1",
       "GET /echo/ q= a= b= "},
      {"chunked",
       "PUT /echo/ HTTP/1.1\r\nHost: t\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\na=c\r\n4\r\nhunk\r\n0\r\n\r\n",
       "PUT /echo/ q= a=chunk b= "},
      {"multipart with file", post("/echo/", "multipart/form-data; boundary=B", multipart),
       "POST /echo/ q= a=multi b= "},
      {"over ten MiB",
       post("/echo/", "application/x-www-form-urlencoded", "a=1&b=" + std::string(10 << 20, 'x')),
       "POST /echo/ q= a= b= "},
  };
  Client c;
  for (const auto& k : cases) {
    c.Send(k.request);
    const Response r = c.Read();
    EXPECT_EQ(r.body().substr(0, k.want.size()), k.want) << k.name;
  }
}

TEST(Server, SendsContinueWhenAsked) {
  Client c;
  c.Send(
      "POST /echo/ HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 100);
  c.Send("a=yes");
  EXPECT_EQ(c.Read().body().substr(0, 18), "POST /echo/ q= a=y");
}

TEST(Server, SurvivesClientsThatLeaveMidRequest) {
  {
    Client c;
    c.Send(
        "POST /echo/ HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded"
        "\r\nContent-Length: 1000\r\n\r\na=only-some");
  }
  {
    Client c;
    c.Send("GET /echo/ HTTP/1.1\r\nHost: t\r\nX-Half");
  }
  {
    Client c;
    c.Send(get("/big/"));
    c.Close();  // before reading the answer
  }
  Client c;
  c.Send(get("/echo/"));
  EXPECT_EQ(c.Read().result_int(), 200);
}

TEST(Server, RejectsMalformedOrAmbiguousRequestsAndCloses) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      // Two framings, or two lengths, could be read differently by a proxy in front.
      {"POST /echo/ HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"POST /echo/ HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
       "abcdef",
       400},
      {"POST /echo/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      // A request of HTTP/1.1 names exactly one Host.
      {"GET /echo/ HTTP/1.1\r\n\r\n", 400},
      {"GET /echo/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /echo/ HTTP/1.1\r\nhost: a\r\nHOST: a\r\n\r\n", 400},
      {"GET /echo/ HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      // A field folded over lines, whichever field it is.
      {"GET /echo/ HTTP/1.1\r\nHost: t\r\nX-Folded: a\r\n b\r\n\r\n", 400},
      {"GET /echo/ HTTP/1.1\r\nHost: t\r\nX-Folded: a\r\n\tb\r\n\r\n", 400},
      {"POST /echo/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400},
      // HTTP/1.0 has no transfer codings: an older hop would frame the body otherwise.
      {"POST /echo/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST /echo/ HTTP/1.0\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
  };
  for (const auto& k : cases) {
    Client c;
    c.Send(k.request);
    EXPECT_EQ(c.Read().result_int(), k.status) << k.request;
    EXPECT_TRUE(c.ClosedByServer()) << k.request;
  }
}

// A chunk's line and the trailer are held until they end: each is bounded (16 KiB) like
// the header, so a line that never ends costs no more than that.
TEST(Server, ChunkLinesAndTrailersOverTheirLimitAnswer400) {
  const std::string head =
      "POST /echo/ HTTP/1.1\r\nHost: t\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"an extension that never ends", "3;x=" + std::string(2 << 20, 'e')},
      {"the last chunk's extension", "0;x=" + std::string(2 << 20, 'e')},
      {"a trailer that never ends", "3\r\na=1\r\n0\r\nX-T: " + std::string(2 << 20, 't')},
      {"many trailer fields",
       [] {
         std::string many = "3\r\na=1\r\n0\r\n";
         while (many.size() < (std::size_t{1} << 20)) many += "X-T: t\r\n";
         return many;
       }()},
  };
  for (const auto& k : cases) {
    Client c;
    c.Send(head);
    // The server answers and stops reading long before the last byte.
    std::thread sender([&c, &k] {
      try {
        c.Send(k.body);
      } catch (...) {
      }
    });
    const Response r = c.Read();
    sender.join();
    EXPECT_EQ(r.result_int(), 400) << k.name;
    EXPECT_EQ(r[bhttp::field::connection], "close") << k.name;
  }
}

TEST(Server, ReadsChunkExtensionsAndTrailersWithinTheirLimit) {
  Client c;
  // The trailer's Content-Type does not stand in for the header's, which has none.
  c.Send(
      "POST /echo/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;name=\"" +
      std::string(8000, 'q') +
      "\"\r\na=1\r\n0\r\nContent-Type: application/x-www-form-urlencoded\r\nX-T: " +
      std::string(8000, 't') + "\r\n\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body().substr(0, 20), "POST /echo/ q= a= b=");
  c.Send(
      "POST /echo/ HTTP/1.1\r\nHost: t\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext\r\na=1\r\n0\r\nX-T: t\r\n\r\n");
  r = c.Read();
  EXPECT_EQ(r.body().substr(0, 21), "POST /echo/ q= a=1 b=");
}

TEST(Server, HeaderValuesCannotSplitTheAnswer) {
  Client c;
  c.Send(get("/headers/"));
  const Response r = c.Read();
  EXPECT_EQ(r["Injected"], "");
  EXPECT_EQ(r["X-Evil"], "a  Injected: b");
  EXPECT_EQ(r.body(), "headers");  // the handler's wrong Content-Length is replaced
}

TEST(Server, ServesConnectionsAtTheSameTime) {
  Client waiting;
  waiting.Send(get("/wait/"));
  Client releasing;
  releasing.Send(get("/release/"));
  EXPECT_EQ(releasing.Read().body(), "ok");
  EXPECT_EQ(waiting.Read().body(), "released");
}

TEST(Server, HandlersHaveRoomOnTheConnectionStack) {
  Client c;
  c.Send(get("/deep/"));
  EXPECT_EQ(c.Read().body(), "d");
}

TEST(Server, RoutesAddedWhileServingAnswerTheNextRequest) {
  Client c;
  c.Send(get("/late/"));
  EXPECT_EQ(c.Read().result_int(), 404);  // this router has no "/" to fall back on
  testServer().router.Handle("/late/", [](ResponseWriter& w, const Request&) { w.Write("late"); });
  c.Send(get("/late/"));
  EXPECT_EQ(c.Read().body(), "late");
}

TEST(Server, SendsLargeFilesFromTheFile) {
  const std::string& content = largeContent();
  Client c;
  c.Send(get("/files/large.bin"));
  const Response whole = c.Read();
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_EQ(whole[bhttp::field::content_type], "application/octet-stream");
  EXPECT_TRUE(whole.body() == content);

  c.Send("GET /files/large.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=1000000-1000009\r\n\r\n");
  const Response part = c.Read();
  EXPECT_EQ(part.result_int(), 206);
  EXPECT_EQ(part.body(), content.substr(1000000, 10));

  c.Send("GET /files/large.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-1,-2\r\n\r\n");
  const Response parts = c.Read();
  EXPECT_EQ(parts.result_int(), 206);
  EXPECT_NE(parts.body().find("Content-Range: bytes 0-1/3145728\r\n\r\n" + content.substr(0, 2)),
            std::string::npos);
  EXPECT_NE(parts.body().find("Content-Range: bytes 3145726-3145727/3145728\r\n\r\n" +
                              content.substr(content.size() - 2)),
            std::string::npos);

  // Clients that leave during the transfer end only their own connection.
  for (int i = 0; i < 20; ++i) {
    Client leaving;
    leaving.Send(get("/files/large.bin"));
    leaving.Close();
  }

  c.Send("HEAD /files/large.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  const Response head = c.Read(true);
  EXPECT_EQ(head[bhttp::field::content_length], "3145728");
  c.Send(get("/echo/?after"));
  EXPECT_EQ(c.Read().body().substr(0, 19), "GET /echo/ q=after ");
}

// A body larger than the socket takes at once goes out whole, in order, with the answers
// after it on the same connection.
TEST(Server, SendsALargePageWholeAndThenTheNextAnswer) {
  const std::string& content = largeContent();
  Client c;
  c.Send(get("/page/") + get("/page/") + get("/echo/?after"));
  for (int i = 0; i < 2; ++i) {
    const Response page = c.Read();
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(page[bhttp::field::content_length], std::to_string(content.size()));
    EXPECT_TRUE(page.body() == content) << "page " << i;
  }
  EXPECT_EQ(c.Read().body().substr(0, 19), "GET /echo/ q=after ");
  c.Send("HEAD /page/ HTTP/1.1\r\nHost: t\r\n\r\n");
  const Response head = c.Read(true);
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(content.size()));
  c.Send(get("/echo/?again"));
  EXPECT_EQ(c.Read().body().substr(0, 19), "GET /echo/ q=again ");
}

TEST(Server, StreamsBodiesInChunksAndCutsFailedOnesShort) {
  std::string want = "head;";
  for (int i = 1; i <= 3; ++i) want += "piece" + std::to_string(i) + ";" + std::string(70000, 'p');

  Client c;
  c.Send(get("/stream/"));
  const Response r = c.Read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[bhttp::field::transfer_encoding], "chunked");
  EXPECT_EQ(r[bhttp::field::content_length], "");
  EXPECT_EQ(r[bhttp::field::content_type], "text/csv; charset=utf-8");
  EXPECT_TRUE(r.body() == want) << r.body().substr(0, 100);
  c.Send("HEAD /stream/ HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read(true).result_int(), 200);
  // The connection goes on after a complete stream (and after a HEAD of one).
  c.Send(get("/echo/?after"));
  EXPECT_EQ(c.Read().body().substr(0, 19), "GET /echo/ q=after ");

  // HTTP/1.0 has no chunks: the body ends with the connection.
  Client old;
  old.Send("GET /stream/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const Response r10 = old.Read();
  EXPECT_EQ(r10[bhttp::field::connection], "close");
  EXPECT_TRUE(r10.body() == want);

  // A producer that gives up leaves a body that no client takes for complete.
  bhttp::response_parser<bhttp::string_body> parser;
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(testServer().port)));
  asio::write(socket, asio::buffer(get("/stream/?cut")));
  bhttp::read(socket, buffer, parser, ec);
  EXPECT_TRUE(ec == bhttp::error::partial_message || ec == asio::error::eof) << ec.message();
  EXPECT_FALSE(parser.is_done());
}

// Behind the trusted proxy the client is the last address of X-Forwarded-For, the one
// the proxy itself saw: earlier ones are whatever the client claimed, and a last one that
// is no address leaves the proxy as the client rather than one of the claims.
TEST(Server, TakesTheClientFromTheLastForwardedAddressOfTheTrustedProxyOnly) {
  static const int port = [] {
    auto listener = Listen("127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message);
    const int p = listener->Port();
    ServerOptions options;
    options.trustedProxy = "127.0.0.1";
    std::thread([l = std::move(*listener), options]() mutable {
      (void)Serve(
          std::move(l),
          [](ResponseWriter& w, const Request& r) {
            w.Write(r.client + (r.secure ? " https" : " http"));
          },
          options);
    }).detach();
    return p;
  }();
  struct Case {
    std::string name, source;
    std::vector<std::string> headers;
    std::string want;
  };
  const Case cases[] = {
      {"one address", "127.0.0.1", {"X-Forwarded-For: 203.0.113.9"}, "203.0.113.9 http"},
      {"spoofed, real",
       "127.0.0.1",
       {"X-Forwarded-For: 198.51.100.1, 203.0.113.9"},
       "203.0.113.9 http"},
      {"no spaces",
       "127.0.0.1",
       {"X-Forwarded-For: 198.51.100.1,198.51.100.2,203.0.113.9"},
       "203.0.113.9 http"},
      {"two header lines",
       "127.0.0.1",
       {"X-Forwarded-For: 198.51.100.1", "X-Forwarded-For: 203.0.113.9"},
       "203.0.113.9 http"},
      {"with a port", "127.0.0.1", {"X-Forwarded-For: 203.0.113.9:4711"}, "203.0.113.9 http"},
      {"IPv6, by its network",
       "127.0.0.1",
       {"X-Forwarded-For: 2001:db8:1:2:3:4:5:6"},
       "2001:db8:1:2::/64 http"},
      {"spoofed, malformed",
       "127.0.0.1",
       {"X-Forwarded-For: 198.51.100.1, not-an-address"},
       "127.0.0.1 http"},
      {"spoofed, empty", "127.0.0.1", {"X-Forwarded-For: 198.51.100.1,"}, "127.0.0.1 http"},
      {"malformed alone", "127.0.0.1", {"X-Forwarded-For: 999.1.1.1"}, "127.0.0.1 http"},
      {"none", "127.0.0.1", {}, "127.0.0.1 http"},
      {"HTTPS said by the proxy",
       "127.0.0.1",
       {"X-Forwarded-For: 203.0.113.9", "X-Forwarded-Proto: https"},
       "203.0.113.9 https"},
      {"another peer's claims count for nothing",
       "127.0.0.2",
       {"X-Forwarded-For: 203.0.113.9", "X-Forwarded-Proto: https"},
       "127.0.0.2 http"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context context;
    tcp::socket socket(context);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(tc.source), 0));
    socket.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::string request = "GET /who/ HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
    for (const auto& h : tc.headers) request += h + "\r\n";
    asio::write(socket, asio::buffer(request + "\r\n"));
    boost::beast::flat_buffer buffer;
    Response r;
    bhttp::read(socket, buffer, r);
    EXPECT_EQ(r.body(), tc.want);
  }
}

TEST(Listen, ReportsWhyItCannotListen) {
  const std::string taken = "127.0.0.1:" + std::to_string(testServer().port);
  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"8080", "listen tcp 8080: address 8080: missing port in address"},
      {":99999", "listen tcp :99999: address :99999: invalid port"},
      {":http", "listen tcp :http: address :http: invalid port"},
  };
  for (const auto& c : cases) {
    const auto got = Listen(c.addr);
    ASSERT_FALSE(got.has_value()) << c.addr;
    EXPECT_EQ(got.error().message, c.want);
  }
  // Every local address: IPv4 connects, as IPv6 does where the system has it.
  const auto any = Listen(":0");
  ASSERT_TRUE(any.has_value()) << any.error().message;
  ASSERT_GT(any->Port(), 0);
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(any->Port())),
      ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace platform::http
