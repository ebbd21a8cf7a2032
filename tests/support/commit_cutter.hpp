// A TCP relay between a client and the private database on 127.0.0.1:3306 that cuts a
// connection at its next COMMIT, as a database that goes away at the worst moment does:
// before the COMMIT reaches the server (nothing is stored), or after the server has
// committed but before its answer reaches the client (everything is stored, and the
// client cannot know); or it answers the COMMIT itself with an error the server never
// sent (a cluster's certification conflict), nothing stored. It can cut every connection
// at once and refuse new ones for a while, as a server that is down, or pass a COMMIT and
// its answer and then hold every byte, as a server that stops answering right after.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.hpp"

namespace support {

class CommitCutter {
 public:
  // kStallAfterCommit: the COMMIT and its answer pass, then the relay holds as Stall does.
  enum class Cut { kNone, kBeforeCommit, kAfterCommit, kAnswerError, kStallAfterCommit };

  // Listens on a free port of 127.0.0.1.
  [[nodiscard]] static platform::Result<std::unique_ptr<CommitCutter>> Start();
  ~CommitCutter();
  CommitCutter(const CommitCutter&) = delete;
  CommitCutter& operator=(const CommitCutter&) = delete;

  unsigned Port() const { return port_; }
  // The next COMMIT on any connection is cut so; later ones pass.
  void CutNextCommit(Cut cut) { cut_ = cut; }
  // The next COMMIT on any connection is not passed on: the relay answers it with this
  // error (the code, its five-character SQL state, the text) and the server rolls the
  // transaction back once the client goes on. Counts as a cut.
  void FailNextCommit(unsigned code, std::string state, std::string text);
  // While on, new connections are closed at once.
  void Refuse(bool on) { refuse_ = on; }
  // While on, nothing passes on any connection, new ones included (they are accepted and
  // never greeted), as with a server process that is stopped; off, everything held goes on.
  void Stall(bool on) { stalled_ = on; }
  bool Stalled() const { return stalled_; }
  // Cuts every connection open now, at whatever point it is.
  void CutAll();
  // How many commits were cut.
  int Cuts() const { return cuts_; }

 private:
  CommitCutter() = default;
  void acceptLoop();
  void relay(int client);

  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Cut> cut_{Cut::kNone};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::mutex mu_;      // guards the two lists and the error
  std::string error_;  // the payload of the error packet a kAnswerError sends
  std::vector<int> sockets_;
  std::vector<std::thread> relays_;
};

}  // namespace support
