/*
 * Runs a program as a child process for tests and prepares temporary directories for it to work
 * in. Start forks and execs, learns over a pipe whether exec worked, then leaves reader threads
 * collecting output and a waiter thread recording the exit. Those threads and the waiting methods
 * share the captured strings and the exit state under mu_, and changed_ wakes the waiters. Port
 * and echo changes bring no notification, so those waits poll. The destructor kills the child
 * first, then joins the readers before closing the output descriptors they use.
 */
#include "tests/support/binary.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace support::binary {
namespace fs = std::filesystem;

fs::path DefaultExecutable() { return fs::path(QUENDRAL_BINARY_DIR) / "quendral"; }

platform::Result<WorkDir> WorkDir::Make() {
  std::string pattern = (fs::temp_directory_path() / "quendral-app-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    return platform::Fail("mkdtemp: " + std::string(std::strerror(errno)));
  // From here the handle owns the directory, so a failed copy below also removes it on return.
  WorkDir dir{fs::path(pattern)};
  const fs::path source(QUENDRAL_SOURCE_DIR);
  for (const char* sub : {"templates", "static", "catalogues"}) {
    std::error_code ec;
    fs::create_directories(dir.path_ / sub, ec);
    // A directory absent from the source tree is left empty in the copy rather than reported as an
    // error.
    if (fs::exists(source / sub)) {
      fs::copy(source / sub, dir.path_ / sub,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return platform::Fail("copy " + std::string(sub) + ": " + ec.message());
  }
  return dir;
}

WorkDir::~WorkDir() {
  // A moved-from handle has an empty path and must not remove the directory its successor now
  // owns.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// Socket inodes listening on the port, from the kernel's tables for IPv4 and IPv6.
std::set<std::string> listeningInodes(std::uint16_t port) {
  std::set<std::string> inodes;
  char want[8];
  // The tables print ports as four uppercase hex digits after the address: 8080 becomes ":1F90".
  // Matching the end of the field therefore works for both address lengths.
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that cannot be opened yields no lines and so adds no inodes.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is the kernel's code for a listening TCP socket; established connections on the
      // same port are passed over.
      if (state == "0A" && local.ends_with(want)) inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

bool PortFree(std::uint16_t port) { return listeningInodes(port).empty(); }

platform::Result<std::unique_ptr<Process>> Process::Start(const Options& options) {
  if (::access(options.executable.c_str(), X_OK) != 0)
    return platform::Fail("no executable at " + options.executable.string());

  // Everything the child needs is built before fork: after it only system calls run.
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"PATH", "HOME", "TZ", "LANG", "LC_ALL", "CI", "ASAN_OPTIONS",
                           "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable unset in the test stays unset in the child instead of becoming empty.
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  }
  for (const auto& [name, value] : options.env) {
    // Removing the earlier entry first keeps names unique, so a TZ in options replaces the
    // inherited one, and the last of two equal names in options wins.
    std::erase_if(env, [&](const auto& e) { return e.first == name; });
    env.emplace_back(name, value);
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  // These pointers refer into envStrings, which must not grow or change from here until the exec.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = options.executable.string();
  std::vector<char*> argv{exe.data(), nullptr};
  const std::string workdir = options.workdir.string();

  const bool terminal = options.stdinTerminal;
  const bool pipeIn = options.stdinPipe && !terminal;
  int master = -1;
  std::string slaveName;
  if (terminal) {
    // O_NOCTTY keeps this terminal from becoming the test's own controlling terminal.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      return platform::Fail("posix_openpt: " + std::string(std::strerror(errno)));
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return platform::Fail("ptsname");
    slaveName = name;
  }
  // The report pipe carries the child's errno if chdir or execve fails. Its write end is
  // close-on-exec, so a successful exec shows up as end of file instead.
  int in[2] = {-1, -1}, out[2], err[2], report[2];
  if (pipeIn && ::pipe2(in, O_CLOEXEC) != 0) return platform::Fail("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0)
    return platform::Fail("pipe");
  const int devNull = pipeIn || terminal ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // A write to the pipe of a child that has ended must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return platform::Fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // A test that dies must not leave a server holding the port.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would follow. A changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    if (terminal) {
      // A session of its own, so the terminal opened next becomes the controlling one.
      ::setsid();
      // Opened without O_NOCTTY on purpose: that is how the new session leader acquires it as
      // controlling terminal.
      const int slave = ::open(slaveName.c_str(), O_RDWR);
      if (slave < 0) ::_exit(127);
      ::dup2(slave, 0);
      if (slave > 2) ::close(slave);
    } else {
      ::dup2(pipeIn ? in[0] : devNull, 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
#ifdef SYS_close_range
    // Descriptors the test holds (database connections, sockets) stay out of the child.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::signal(SIGPIPE, SIG_DFL);
    int e = 0;
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) {
      e = errno;
    } else {
      ::execve(exe.c_str(), argv.data(), envp.data());
      e = errno;
    }
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  if (terminal) {
    p->stdin_ = master;
    // The test's own slave descriptor also keeps reads on the master from failing when the child
    // has closed its side, so the echo reader runs until the destructor closes it.
    p->terminal_ = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } else if (pipeIn) {
    ::close(in[0]);
    p->stdin_ = in[1];
  } else {
    ::close(devNull);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  p->outFd_ = out[0];
  p->errFd_ = err[0];
  int childErrno = 0;
  // Blocks until the child execs or reports failure. The parent's copy of the write end had to be
  // closed first, or end of file would never arrive.
  const ssize_t got = ::read(report[0], &childErrno, sizeof childErrno);
  ::close(report[0]);

  // The threads keep a plain pointer; it stays valid because the object does not move with its
  // unique_ptr and the destructor joins them.
  Process* self = p.get();
  p->outReader_ = std::thread([self] { self->readInto(self->outFd_, self->out_); });
  p->errReader_ = std::thread([self] { self->readInto(self->errFd_, self->err_); });
  if (terminal) {
    // The echo reader gets its own descriptor, so CloseStdin can close stdin_ without pulling the
    // terminal from under a running read.
    const int echoFd = ::dup(master);
    p->echoReader_ = std::thread([self, echoFd] {
      self->readInto(echoFd, self->echo_);
      ::close(echoFd);
    });
  }
  p->waiter_ = std::thread([self] {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid cannot be reused before Kill is done.
    while (::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(self->mu_);
    self->exited_ = true;
    // For a signal, si_status is the signal number, so SIGKILL (9) gives 137.
    self->status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    self->changed_.notify_all();
  });
  if (got > 0) {
    // The destructor reaps the failed child and joins the threads started above before the error
    // is returned.
    p.reset();
    return platform::Fail("cannot start " + exe + ": " + std::strerror(childErrno));
  }
  return p;
}

// Runs on a reader thread until end of file or an error, such as the one a terminal master gives
// once its last slave closes. The read itself happens without mu_, so a quiet child does not block
// the other methods.
void Process::readInto(int fd, std::string& sink) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

Process::~Process() {
  Kill();
  // With the child gone and the last slave descriptor closed, reading the terminal ends.
  if (terminal_ >= 0) ::close(terminal_);
  if (echoReader_.joinable()) echoReader_.join();
  CloseStdin();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Repeated calls do nothing once the child is reaped. The signal is sent under mu_ and only before
// exit is recorded; even a child that has just ended is still a zombie then, so the pid is still
// its own.
void Process::Kill() {
  if (pid_ <= 0 || reaped_) return;
  {
    std::lock_guard lock(mu_);
    if (!exited_) ::kill(pid_, SIGKILL);
  }
  // The waiter must finish first: reaping the child earlier would leave its waitid with no child
  // to report on.
  if (waiter_.joinable()) waiter_.join();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool Process::Running() const {
  std::lock_guard lock(mu_);
  return !exited_;
}

std::optional<int> Process::WaitForExit(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, deadline, [&] { return exited_; })) return std::nullopt;
  const int status = status_;
  // The readers need mu_ to append their last bytes, so joining them with the lock held would
  // deadlock.
  lock.unlock();
  // What the child wrote last may still be in the pipes: read them to their end.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return status;
}

// Looks for a listening inode among the child's open descriptors, so another process listening on
// the same port does not count.
bool Process::ownsListeningSocket(std::uint16_t port) const {
  const auto inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  const fs::path fds = fs::path("/proc") / std::to_string(pid_) / "fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(it->path(), lec).string();
    // A descriptor closed between listing and reading its link is skipped.
    if (lec || !target.starts_with("socket:[")) continue;
    // The link reads like "socket:[12345]": dropping 8 characters in front and the closing bracket
    // leaves "12345".
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

bool Process::WaitForPort(std::uint16_t port, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(mu_);
  for (;;) {
    if (exited_) return false;
    // The scan of /proc runs unlocked so that output capture goes on meanwhile; exited_ is
    // therefore checked again afterwards. The deadline is tested after the scan, so even a zero
    // deadline gets one look.
    lock.unlock();
    const bool listening = ownsListeningSocket(port);
    lock.lock();
    if (listening) return !exited_;
    if (std::chrono::steady_clock::now() >= until) return false;
    // The kernel tells nobody when a port opens; look again shortly, or at once on exit.
    changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return exited_; });
  }
}

// Returns a copy, since the reader thread may extend the string as soon as the lock is released.
std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds deadline,
                            std::size_t from) {
  auto found = [&] { return err_.size() >= from && err_.find(text, from) != std::string::npos; };
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, deadline, [&] { return found() || exited_; });
  // Checked before exited_, because the text may have arrived although the child has ended.
  if (found()) return true;
  if (!exited_) return false;
  // The child ended: what it wrote last may still be in the pipe.
  lock.unlock();
  // Joined unlocked, as the reader takes mu_; afterwards err_ is complete and the last search is
  // final.
  if (errReader_.joinable()) errReader_.join();
  lock.lock();
  return found();
}

bool Process::WriteStdin(std::string_view bytes) {
  // There is nothing to write to when standard input is /dev/null or has been closed.
  if (stdin_ < 0) return false;
  while (!bytes.empty()) {
    // A write may take part of the bytes, so the loop continues with the rest. With SIGPIPE
    // ignored, a vanished reader gives an error and false.
    const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Process::TerminalEcho() const {
  std::lock_guard lock(mu_);
  return echo_;
}

bool Process::WaitForEchoOff(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(mu_);
  for (;;) {
    if (exited_ || terminal_ < 0) return false;
    termios t{};
    // Echo is a setting of the terminal itself, so the child's change is visible through the
    // test's slave descriptor.
    if (::tcgetattr(terminal_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Terminal settings change without notice; look again shortly, or at once on exit.
    changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return exited_; });
  }
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // The wait also succeeds on exit, so the second search, still under the lock, tells the two
  // outcomes apart.
  return changed_.wait_for(lock, deadline, [&] {
    return out_.find(text) != std::string::npos || exited_;
  }) && out_.find(text) != std::string::npos;
}

void Process::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  // Resetting the descriptor makes a second call harmless and lets WriteStdin return false,
  // instead of touching a reused number.
  stdin_ = -1;
}

}  // namespace support::binary
