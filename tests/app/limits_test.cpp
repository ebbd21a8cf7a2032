// The server's time limits and connection caps against a running binary: one client
// address holding idle, slow and stalled connections leaves everyone else served. The
// limits are shortened through the environment; the defaults are the same code.
#include "tests/app/app_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;
using support::http::Client;
using Clock = std::chrono::steady_clock;

// Short limits so each case takes seconds; the caps small enough to reach.
const std::vector<std::pair<std::string, std::string>> kShortLimits = {
    {"QUENDRAL_HEADER_TIMEOUT_MS", "1000"},   {"QUENDRAL_IDLE_TIMEOUT_MS", "1500"},
    {"QUENDRAL_PROGRESS_TIMEOUT_MS", "1000"}, {"QUENDRAL_MAX_CONNECTIONS_PER_CLIENT", "16"},
    {"QUENDRAL_MAX_CONNECTIONS", "40"},
};

// A plain TCP connection to the server from a chosen loopback address.
class Raw {
 public:
  explicit Raw(const std::string& source, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(Port());
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Ok() const { return ok_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Whether the peer has closed (end of stream or reset), reading what arrives, within
  // the deadline.
  bool ClosedWithin(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[64 * 1024];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads at most `most` bytes, waiting up to `wait` for them; false once the peer closed.
  bool ReadSome(std::size_t most, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    std::string buf(most, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    received_.append(buf.data(), static_cast<std::size_t>(n));
    return true;
  }
  // Reads for a short while without waiting for the close.
  const std::string& Received(std::chrono::milliseconds wait = 0ms) {
    (void)ClosedWithin(wait);
    return received_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string received_;
};

// A page served to another client while the attack goes on.
void expectServed(const std::string& source) {
  Client c;
  c.SetSource(source);
  c.SetDeadline(5s);
  auto r = c.Get("/");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(IsLandingPage(r->body));
}

// The connections the server has accepted from peers whose address starts with `peers`
// (e.g. "127.0.2."): its own sockets on the listening port, matched by inode against the
// kernel's table, so the database pool, the spare descriptor or a log file opening or
// closing meanwhile do not change the count, nor do connections still in the backlog.
std::size_t acceptedFrom(pid_t pid, std::string_view peers) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code link;
    const std::string target = std::filesystem::read_symlink(fd.path(), link).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  // A listener on both families holds IPv4 peers as mapped IPv6 addresses.
  std::size_t n = 0;
  for (const std::string family : {"tcp", "tcp6"}) {
    std::ifstream table(proc + "/net/" + family);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto localColon = local.find(':');
      const auto remoteColon = remote.find(':');
      if (localColon == std::string::npos || remoteColon < 8 || !inodes.contains(inode)) continue;
      if (std::stoul(local.substr(localColon + 1), nullptr, 16) != Port()) continue;
      if (remoteColon == 32 && !remote.starts_with("0000000000000000FFFF0000")) continue;
      in_addr peer{};
      peer.s_addr =
          static_cast<in_addr_t>(std::stoul(remote.substr(remoteColon - 8, 8), nullptr, 16));
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer, text, sizeof text);
      if (std::string_view(text).starts_with(peers)) ++n;
    }
  }
  return n;
}

// Waits until the server has accepted as many connections from `peers` as enough says is
// enough; false when the deadline passed first.
bool waitForAccepted(pid_t pid, std::string_view peers,
                     const std::function<bool(std::size_t)>& enough) {
  const auto until = Clock::now() + kDeadline;
  while (!enough(acceptedFrom(pid, peers))) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Limits : public AppTest {};

TEST_F(Limits, IdleAndSlowConnectionsOfOneAddressEndWhileOthersAreServed) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41, kShortLimits));
  // The address's whole allowance: half idle, half sending a header one line at a time.
  std::vector<std::unique_ptr<Raw>> idle, slow;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Raw>("127.0.0.2"));
    slow.push_back(std::make_unique<Raw>("127.0.0.2"));
    ASSERT_TRUE(idle.back()->Ok() && slow.back()->Ok());
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n"));
  }
  // One more from that address is refused at once; others are served.
  Raw extra("127.0.0.2");
  ASSERT_TRUE(extra.Ok());
  EXPECT_TRUE(extra.ClosedWithin(5s));
  EXPECT_TRUE(extra.Received().starts_with("HTTP/1.1 503 ")) << extra.Received();
  ASSERT_NO_FATAL_FAILURE(expectServed("127.0.0.1"));

  // A header trickling in keeps no connection past its deadline (1 s after its first
  // byte), though every line comes well within it.
  for (int step = 0; step < 6; ++step) {
    for (auto& s : slow) (void)s->Send("X-Slow: 1\r\n");
    std::this_thread::sleep_for(250ms);
  }
  for (auto& s : slow) {
    EXPECT_TRUE(s->ClosedWithin(3s));
    EXPECT_TRUE(s->Received().starts_with("HTTP/1.1 408 ")) << s->Received();
  }
  // Idle connections end after the idle limit without an answer.
  for (auto& i : idle) {
    EXPECT_TRUE(i->ClosedWithin(3s));
    EXPECT_EQ(i->Received(), "");
  }
  // Their places are given back.
  ASSERT_NO_FATAL_FAILURE(expectServed("127.0.0.2"));
}

TEST_F(Limits, StalledBodyAndUnreadAnswerEndTheirConnections) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41, kShortLimits));
  // A file far larger than what socket buffers hold, for an answer nobody reads.
  const auto big = server_->Dir().Path() / "static" / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out << block;
  }

  Raw stalled("127.0.0.2");
  ASSERT_TRUE(stalled.Ok());
  ASSERT_TRUE(stalled.Send(
      "POST /external-login/ HTTP/1.1\r\nHost: a\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\nlogin="));
  Raw unread("127.0.0.2", 4096);
  ASSERT_TRUE(unread.Ok());
  ASSERT_TRUE(unread.Send("GET /static/big.bin HTTP/1.1\r\nHost: a\r\n\r\n"));

  // A body that stops moving ends its connection with the progress limit; the request
  // never reaches a handler.
  EXPECT_TRUE(stalled.ClosedWithin(4s));
  EXPECT_EQ(stalled.Received(), "");
  ASSERT_NO_FATAL_FAILURE(expectServed("127.0.0.1"));

  // The unread answer: after a pause longer than the limit, what can still be read ends
  // long before the promised length.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(unread.ClosedWithin(10s));
  const std::string& got = unread.Received();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
  EXPECT_LT(got.size(), std::size_t{32} << 20);
}

// Whether the connection got a whole answer to a GET of a small file within the deadline.
bool answered(Raw& c) {
  if (!c.Send("GET /static/app.js HTTP/1.1\r\nHost: a\r\n\r\n")) return false;
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until && c.ReadSome(64 * 1024, 50ms)) {
    const std::string& got = c.Received();
    const auto end = got.find("\r\n\r\n");
    const auto length = got.find("Content-Length: ");
    if (end != std::string::npos && length != std::string::npos &&
        got.size() >= end + 4 + std::stoul(got.substr(length + 16))) {
      return true;
    }
  }
  return false;
}

TEST_F(Limits, TotalCapRefusesBeyondItWithA503) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41, kShortLimits));
  const pid_t pid = server_->Proc().Pid();
  // 40 in all, from three addresses each under its own cap, each served once (so none
  // gives way to a newcomer).
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<Raw>("127.0.0." + std::to_string(3 + i % 3)));
    ASSERT_TRUE(held.back()->Ok());
    ASSERT_TRUE(answered(*held.back())) << i;
  }
  // Accepted connections are counted by the server's accept loop, in order: each was
  // answered, so all 40 are counted and the next is beyond the cap.
  ASSERT_TRUE(waitForAccepted(pid, "127.0.0.", [](std::size_t n) { return n >= 40; }));
  Raw beyond("127.0.0.9");
  ASSERT_TRUE(beyond.Ok());
  EXPECT_TRUE(beyond.ClosedWithin(5s));
  EXPECT_TRUE(beyond.Received().starts_with("HTTP/1.1 503 ")) << beyond.Received();
  // Once some go away, new clients are served again.
  held.resize(30);
  ASSERT_TRUE(waitForAccepted(pid, "127.0.0.", [](std::size_t n) { return n <= 30; }));
  ASSERT_NO_FATAL_FAILURE(expectServed("127.0.0.1"));
}

// At the total cap, the oldest connection that never completed a request is shut so that
// a newcomer gets in: a flood of connections that send nothing, or a header or body too
// slowly, cannot keep out a client that sends a whole request.
TEST_F(Limits, AtTheTotalCapConnectionsWithoutARequestGiveWay) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41, kShortLimits));
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<Raw>("127.0.0." + std::to_string(3 + i % 3)));
    ASSERT_TRUE(held.back()->Ok());
    if (i % 2 == 1) {
      ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n"));
    }
  }
  std::this_thread::sleep_for(200ms);  // accepted in order by the accept loop
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(expectServed("127.0.0.9"));
  // The oldest gave way, without an answer; the newest still wait.
  EXPECT_TRUE(held.front()->ClosedWithin(2s));
  EXPECT_EQ(held.front()->Received(), "");
  EXPECT_FALSE(held.back()->ClosedWithin(100ms));
}

// Connections that wait (idle, or still sending their header) hold no thread of the
// server's: its thread count does not grow with them.
TEST_F(Limits, WaitingConnectionsHoldNoThread) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  const pid_t pid = server_->Proc().Pid();
  const auto threads = [pid] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    }
    return -1L;
  };
  ASSERT_NO_FATAL_FAILURE(expectServed("127.0.0.1"));
  const long before = threads();
  std::vector<std::unique_ptr<Raw>> waiting;
  for (int i = 0; i < 400; ++i) {
    waiting.push_back(std::make_unique<Raw>("127.0.2." + std::to_string(1 + i % 200)));
    ASSERT_TRUE(waiting.back()->Ok());
    if (i % 2 == 1) {
      ASSERT_TRUE(waiting.back()->Send("GET / HTTP/1.1\r\nHost: a\r\nX-Slow: "));
    }
  }
  // All 400 accepted and held by the server, not left in the backlog.
  std::size_t held = 0;
  EXPECT_TRUE(waitForAccepted(pid, "127.0.2.", [&](std::size_t n) { return (held = n) >= 400; }))
      << held << " of 400 accepted";
  const long during = threads();
  std::cout << "server threads: " << before << " before, " << during << " with 400 waiting\n";
  EXPECT_LE(during, before + 2);
  ASSERT_NO_FATAL_FAILURE(expectServed("127.0.0.1"));
}

// A body or an answer that moves, but too slowly, is cut: by the minimum rate (1 KiB per
// window after the first) or the transfer deadline, though a byte moves well within the
// progress limit.
TEST_F(Limits, TrickledBodiesAndAnswersAreCut) {
  auto limits = kShortLimits;
  limits.emplace_back("QUENDRAL_MIN_RATE_WINDOW_MS", "500");
  limits.emplace_back("QUENDRAL_TRANSFER_DEADLINE_MS", "3000");
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41, limits));
  const auto big = server_->Dir().Path() / "static" / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out << block;
  }

  Raw body("127.0.0.2");
  ASSERT_TRUE(body.Ok());
  ASSERT_TRUE(body.Send(
      "POST /external-login/ HTTP/1.1\r\nHost: a\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n"));
  const auto started = Clock::now();
  bool cut = false;
  while (Clock::now() - started < 8s) {
    if (!body.Send("l") || body.ClosedWithin(100ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(body.Received(), "");

  // An answer read steadily but slowly (about 200 KB/s) ends by the deadline, long
  // before its end.
  Raw answer("127.0.0.3", 4096);
  ASSERT_TRUE(answer.Ok());
  ASSERT_TRUE(answer.Send("GET /static/big.bin HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto asked = Clock::now();
  bool ended = false;
  while (Clock::now() - asked < 20s) {
    if (!answer.ReadSome(4096, 20ms)) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(answer.Received().starts_with("HTTP/1.1 200 "));
  EXPECT_LT(answer.Received().size(), std::size_t{32} << 20);
  ASSERT_NO_FATAL_FAILURE(expectServed("127.0.0.1"));
}

// The server's peak resident memory since the last reset, in KiB.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

TEST_F(Limits, MillionsOfEmptyFieldsCostAboutTheBodyAndNoMore) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  const pid_t pid = server_->Proc().Pid();
  std::string body;
  body.reserve(10 << 20);
  while (body.size() + 2 <= (std::size_t{10} << 20)) body += "=&";
  // To a page that reads no field and to the sign-in, which reads "login" and so parses.
  for (const std::string path : {"/", "/external-login/"}) {
    SCOPED_TRACE(path);
    resetPeak(pid);
    const long before = peakKiB(pid);
    Client c;
    auto r = c.Send({"POST", path, {{"Content-Type", "application/x-www-form-urlencoded"}}, body});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(IsSignInArea(r->body));
    const long peak = peakKiB(pid);
    std::cout << "peak RSS for a 10 MiB body of \"=&\" to " << path << ": " << peak / 1024
              << " MiB (" << before / 1024 << " MiB before)\n";
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // An instrumented binary keeps shadow memory for every byte it touches.
    EXPECT_LT(peak, 50 * 1024);
#endif
  }
}

TEST_F(Limits, ParticipantsSignInWhileLongPathsFloodTheRouter) {
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(41));
  Client instructor;
  ASSERT_TRUE(SignIn(instructor));
  std::atomic<bool> running{true};
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  const std::string longPath = "/" + std::string(512 * 1024, 'a');
  for (int i = 0; i < 16; ++i) {
    flood.emplace_back([&] {
      Client c;
      c.SetSource("127.0.0.2");
      while (running) {
        auto r = c.Get(longPath);
        if (r && r->status == 414) ++refused;
      }
    });
  }
  // The flood is on once its first long path was answered.
  for (const auto until = Clock::now() + kDeadline; refused == 0;) {
    ASSERT_LT(Clock::now(), until) << "no long path was answered";
    std::this_thread::sleep_for(10ms);
  }
  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 10; ++i) {
    auto code = AddParticipant(instructor);
    ASSERT_TRUE(code) << code.error().message;
    Client phone;
    phone.SetSource("127.0.1." + std::to_string(i + 1));
    phone.SetDeadline(10s);
    const auto started = Clock::now();
    auto r = phone.Post("/external-login/", {{"login", *code}});
    worst = std::max(worst,
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(HasId(r->body, "participant-form")) << r->body.substr(0, 300);
  }
  running = false;
  for (auto& t : flood) t.join();
  EXPECT_GT(refused.load(), 0);
  // A figure, not a verdict: scripts/soak's path attack judges the worst sign-in.
  std::cout << "slowest sign-in under the flood: " << worst.count() << " ms, " << refused.load()
            << " long paths answered 414\n";
}

TEST_F(Limits, AtTheFileLimitFurtherConnectionsGet503AndServingGoesOn) {
  // No cap below the file limit: the accept loop itself runs into it.
  ASSERT_NO_FATAL_FAILURE(StartWithHighestId(
      41, {{"QUENDRAL_MAX_CONNECTIONS", "100000"}, {"QUENDRAL_MAX_CONNECTIONS_PER_CLIENT", "0"}}));
  const pid_t pid = server_->Proc().Pid();
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++open;
  }
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = open + 20;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<Raw>("127.0.0.2"));
    ASSERT_TRUE(held.back()->Ok());
  }
  // About twenty fit; each one beyond is refused within moments rather than left waiting
  // for a timeout (two minutes here). Watched all at once until no refusal came for a
  // second, so a loaded machine's slow answers still count.
  int refused = 0;
  std::vector<bool> closed(held.size(), false);
  for (auto last = Clock::now(), until = Clock::now() + 20s;
       Clock::now() < until && (refused < 15 || Clock::now() - last < 1s);) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (closed[i] || !held[i]->ClosedWithin(10ms)) continue;
      closed[i] = true;
      last = Clock::now();
      if (held[i]->Received().starts_with("HTTP/1.1 503 ")) ++refused;
    }
  }
  EXPECT_GE(refused, 15);
  EXPECT_LE(refused, 25);
  // Once they are gone (their threads see the end and close), everyone is served again.
  held.clear();
  const auto until = Clock::now() + 10s;
  int status = 0;
  while (Clock::now() < until) {
    Client c;
    c.SetSource("127.0.0.3");
    auto r = c.Get("/");
    status = r ? r->status : 0;
    if (status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(Limits, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The child inherits a login shell's low soft limit.
  rlimit low = before;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  StartWithHighestId(41);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(server_);

  std::ifstream limits("/proc/" + std::to_string(server_->Proc().Pid()) + "/limits");
  std::stringstream text;
  text << limits.rdbuf();
  std::smatch m;
  const std::string all = text.str();
  ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(Max open files\s+(\d+)\s+(\d+))"))) << all;
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_EQ(std::stoull(m[2].str()), before.rlim_max);
}

}  // namespace
}  // namespace app
