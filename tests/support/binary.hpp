// The real quendral binary as a child process: a chosen environment and working directory,
// standard input from a pipe or /dev/null, standard output and error captured, waiting for
// its listening port or its exit with a deadline, killed when the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace support::binary {

// Where the build puts the binary.
std::filesystem::path DefaultExecutable();

// A throwaway working directory holding copies of the repository's templates/, static/ and
// catalogues/, so a test may change or delete a template without touching the checkout.
// Removed when the handle goes away.
class WorkDir {
 public:
  [[nodiscard]] static platform::Result<WorkDir> Make();
  WorkDir(WorkDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  ~WorkDir();

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path Template(std::string_view file) const { return path_ / "templates" / file; }

 private:
  explicit WorkDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

struct Options {
  std::filesystem::path executable = DefaultExecutable();
  std::filesystem::path workdir;  // the child's working directory; empty: the test's own
  // Set on top of a small base taken from the test's environment (PATH, HOME, TZ, locale,
  // CI and the sanitizers' options). A variable given with an empty value is set empty.
  std::vector<std::pair<std::string, std::string>> env;
  bool stdinPipe = false;  // false: standard input is /dev/null (at end of file at once)
  // Standard input is a pseudo-terminal, the child's controlling terminal; WriteStdin then
  // types into it. Takes precedence over stdinPipe.
  bool stdinTerminal = false;
};

class Process {
 public:
  [[nodiscard]] static platform::Result<std::unique_ptr<Process>> Start(const Options& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // True once the child holds a socket listening on the TCP port; false when it exited
  // first or the deadline passed.
  [[nodiscard]] bool WaitForPort(std::uint16_t port, std::chrono::milliseconds deadline);
  // The exit status once the child ended (128 + signal number when a signal ended it), or
  // nothing when the deadline passed first.
  [[nodiscard]] std::optional<int> WaitForExit(std::chrono::milliseconds deadline);
  bool Running() const;

  // Output captured so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error holds the text at or after byte offset from; false when the
  // deadline passed first or the child ended without writing it.
  [[nodiscard]] bool WaitForStderr(std::string_view text, std::chrono::milliseconds deadline,
                                   std::size_t from = 0);

  [[nodiscard]] bool WriteStdin(std::string_view bytes);
  void CloseStdin();
  // With a terminal on standard input: what the terminal echoed so far, and a wait until
  // the child has switched echo off (false when the deadline passed or the child ended).
  std::string TerminalEcho() const;
  [[nodiscard]] bool WaitForEchoOff(std::chrono::milliseconds deadline);
  // Waits until standard output holds the text.
  [[nodiscard]] bool WaitForStdout(std::string_view text, std::chrono::milliseconds deadline);

  // Ends the child with SIGKILL (when it still runs) and waits for it.
  void Kill();

 private:
  Process() = default;
  void readInto(int fd, std::string& sink);
  bool ownsListeningSocket(std::uint16_t port) const;

  pid_t pid_ = -1;
  int stdin_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_, echo_;
  int outFd_ = -1, errFd_ = -1;
  int terminal_ = -1;  // the terminal's slave side, kept open to read its settings
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = 0;
  std::thread outReader_, errReader_, echoReader_, waiter_;
};

// True when nothing listens on the local TCP port.
bool PortFree(std::uint16_t port);

}  // namespace support::binary
