/*
 * Reads operator input and writes text with plain POSIX calls, retrying when a signal interrupts
 * them and turning other failures into errors. Lines pass through a buffer that outlives each
 * call, while a password is read a byte at a time straight from its descriptor. During that read,
 * file-level state holds the terminal settings and earlier signal actions, filled by a guard
 * object and used by the signal handler.
 */
#include "platform/term/term.hpp"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>

namespace platform::term {

Result<std::string> LineReader::ReadLine() {
  std::size_t scanned = 0;
  for (;;) {
    // The search resumes where the last one stopped, as the bytes before it hold no line feed.
    // With "ab" buffered and "c\nd" read next, it starts at 2, finds the line feed at 3, returns
    // "abc\n" and keeps "d".
    const auto lf = buffered_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = buffered_.substr(0, lf + 1);
      buffered_.erase(0, lf + 1);
      return line;
    }
    scanned = buffered_.size();
    std::array<char, kChunk> chunk;
    const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    if (n == 0) {
      // The partial line is dropped with the error, as a failed prompt is answered anew.
      buffered_.clear();
      return Fail("EOF");
    }
    buffered_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadStdinLine() {
  static std::mutex mutex;
  static LineReader reader(STDIN_FILENO);
  std::lock_guard lock(mutex);
  return reader.ReadLine();
}

namespace {

// What a signal handler needs to put the terminal back. Only one password is read at a
// time (readMutex), so one set of saved state suffices.
std::mutex readMutex;
volatile sig_atomic_t savedFd = -1;
struct termios savedTermios;
constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
struct sigaction previousActions[kSignals.size()];

void restoreAndReraise(int sig) {
  if (savedFd >= 0) tcsetattr(savedFd, TCSANOW, &savedTermios);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == sig) sigaction(sig, &previousActions[i], nullptr);
  }
  // The signal is blocked while its handler runs, so the raised one waits until this returns and
  // then meets the action put back above.
  raise(sig);
}

// Switches echo off and restores the previous settings and signal actions when it
// goes out of scope.
class EchoOff {
 public:
  EchoOff(int fd, const struct termios& previous) : fd_(fd) {
    // The settings are stored before the descriptor, and both before the handlers go in, since the
    // handler uses savedTermios as soon as savedFd is not negative.
    savedTermios = previous;
    savedFd = fd;
    struct sigaction action {};
    action.sa_handler = restoreAndReraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], &action, &previousActions[i]);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    tcsetattr(fd_, TCSANOW, &savedTermios);
    savedFd = -1;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], &previousActions[i], nullptr);
    }
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadPassword(int fd) {
  std::lock_guard lock(readMutex);
  struct termios previous {};
  if (tcgetattr(fd, &previous) != 0) return Fail(ErrnoText(errno));

  struct termios quiet = previous;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  // Made before the settings change, so the failure path below restores them too; declared after
  // the lock, so the terminal is back before another password can be read.
  EchoOff guard(fd, previous);
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) return Fail(ErrnoText(errno));

  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    if (n == 0) {
      if (line.empty()) return Fail("EOF");
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
  return line;
}

Result<void> WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    // A write may take only part: of 10 bytes with 4 written, the last 6 go round again.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace platform::term
