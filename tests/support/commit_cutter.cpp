/*
 * Relays TCP connections to a local database and interferes with a chosen COMMIT. An acceptor
 * thread starts one relay thread per accepted connection; the relay passes server bytes on
 * unparsed but splits client bytes into packets to recognise a COMMIT. The test's thread steers
 * them through atomics, while mu_ guards the socket and thread lists and the prepared error.
 * Sockets are shut down to end a relay but closed only in the destructor, after the relays are
 * joined.
 */
#include "tests/support/commit_cutter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace support {

namespace {

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a false result instead of a
// SIGPIPE.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A client packet: three bytes of length, a sequence byte, then the payload; a query is
// the command byte 3 followed by its text.
bool isCommit(std::string_view payload) {
  // Seven bytes are the command byte plus the six letters, so "COMMIT;" or a trailing space does
  // not match, while any letter case does.
  if (payload.size() != 7 || payload[0] != 3) return false;
  std::string text(payload.substr(1));
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text == "COMMIT";
}

}  // namespace

platform::Result<std::unique_ptr<CommitCutter>> CommitCutter::Start() {
  std::unique_ptr<CommitCutter> c(new CommitCutter());
  c->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->listener_ < 0) return platform::Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so the kernel picks a free one and getsockname reads it back.
  if (::bind(c->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(c->listener_, 64) != 0 ||
      ::getsockname(c->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return platform::Fail(std::string("listen: ") + std::strerror(errno));
  }
  c->port_ = ntohs(addr.sin_port);
  c->acceptor_ = std::thread([p = c.get()] { p->acceptLoop(); });
  return c;
}

CommitCutter::~CommitCutter() {
  stopping_ = true;
  // Joined first, so no new relay can be added while the lists are walked below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, which a relay may still need to register its server socket. Closing comes
  // after, so no relay can use a descriptor number that has been reused.
  for (auto& t : relays_) t.join();
  for (const int fd : sockets_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

void CommitCutter::FailNextCommit(unsigned code, std::string state, std::string text) {
  // Pads or truncates to exactly five characters: "HY" becomes "HY000".
  state.resize(5, '0');
  std::string payload = "\xff";
  // The code goes low byte first: 1213 (0x04BD) is sent as BD 04.
  payload.push_back(static_cast<char>(code & 0xff));
  payload.push_back(static_cast<char>((code >> 8) & 0xff));
  payload += '#' + state + text;
  {
    std::lock_guard lock(mu_);
    error_ = std::move(payload);
  }
  // Armed last, so a relay that sees this mode finds the new payload already stored.
  cut_ = Cut::kAnswerError;
}

void CommitCutter::CutAll() {
  std::lock_guard lock(mu_);
  // The relays' threads see their sockets end and finish; the sockets close at the end.
  for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

void CommitCutter::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stopping_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (refuse_) {
      ::close(client);
      continue;
    }
    // Socket and thread are recorded under one lock, so CutAll cannot run between the two steps.
    std::lock_guard lock(mu_);
    sockets_.push_back(client);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void CommitCutter::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    std::lock_guard lock(mu_);
    // Registered before connecting, so CutAll and the destructor can reach this side too.
    sockets_.push_back(server);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(3306);
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  const auto cutBoth = [&] {
    ++cuts_;
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  };
  // Holds an incomplete packet until later reads supply the rest.
  std::string fromClient;
  bool answerDropped = false;     // the server's answer to a forwarded COMMIT is not relayed
  bool stallAfterAnswer = false;  // the server's answer to a forwarded COMMIT stalls all
  char buf[16384];
  for (;;) {
    if (stalled_) {
      // The bytes wait in the sockets until the stall ends.
      ::poll(nullptr, 0, 20);
      // Checked here as well, or a stall left on would keep the destructor waiting forever.
      if (stopping_) break;
      continue;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, 50) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      // The first server bytes after the forwarded COMMIT are taken as its answer: the server has
      // acted, but the client just sees the connection end.
      if (answerDropped) {
        cutBoth();
        break;
      }
      // Stalled before the answer goes on, so nothing the client sends after it passes.
      if (stallAfterAnswer) {
        // Cleared so that the stall happens once and Stall(false) really resumes the traffic.
        stallAfterAnswer = false;
        stalled_ = true;
      }
      if (!sendAll(client, buf, static_cast<std::size_t>(n))) break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      fromClient.append(buf, static_cast<std::size_t>(n));
      // Whole packets are looked at, and passed on, one by one.
      bool cut = false;
      while (fromClient.size() >= 4) {
        const auto b = [&](std::size_t i) { return static_cast<unsigned char>(fromClient[i]); };
        // The length is little-endian and excludes the header: 07 00 00 means 7, so a COMMIT
        // packet takes 11 bytes in all.
        const std::size_t size = b(0) | (b(1) << 8) | (b(2) << 16);
        if (fromClient.size() < 4 + size) break;
        const std::string_view payload(fromClient.data() + 4, size);
        Cut wanted = Cut::kNone;
        // The exchange takes the order atomically, so of several connections committing at once a
        // single one gets it. Other packets leave it armed.
        if (isCommit(payload)) wanted = cut_.exchange(Cut::kNone);
        if (wanted == Cut::kBeforeCommit) {
          cut = true;
          break;
        }
        if (wanted == Cut::kAnswerError) {
          // The answer to a command carries the command's sequence number plus one.
          std::string packet;
          {
            std::lock_guard lock(mu_);
            packet = error_;
          }
          const std::size_t n = packet.size();
          // With a 20-byte text the payload is 1 + 2 + 6 + 20 = 29 bytes, giving length bytes 1D
          // 00 00. b reads fromClient, so this must precede the erase.
          packet.insert(0, {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                            static_cast<char>((n >> 16) & 0xff), static_cast<char>(b(3) + 1)});
          ++cuts_;
          fromClient.erase(0, 4 + size);
          if (!sendAll(client, packet.data(), packet.size())) {
            cut = true;
            break;
          }
          continue;
        }
        if (!sendAll(server, fromClient.data(), 4 + size)) {
          cut = true;
          break;
        }
        // Set after the COMMIT has been forwarded; the server branch acts on it when the answer
        // arrives.
        if (wanted == Cut::kAfterCommit) answerDropped = true;
        if (wanted == Cut::kStallAfterCommit) stallAfterAnswer = true;
        fromClient.erase(0, 4 + size);
      }
      if (cut) {
        cutBoth();
        break;
      }
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace support
