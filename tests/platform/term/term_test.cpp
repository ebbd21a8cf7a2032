/*
 * Checks reading lines from a descriptor and reading a password from a terminal. Pipes feed
 * LineReader, while a pseudo-terminal stands in for keyboard and screen: the test types into the
 * master side and ReadPassword reads the slave side. As that read blocks, it runs in a thread or a
 * forked child, and the test waits for echo to go off before it types or sends a signal.
 * Afterwards the echo flag shows whether the terminal was put back.
 */
#include "platform/term/term.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::term::LineReader;
using platform::term::ReadPassword;

// Owns both ends; -1 marks an end that is closed or was never opened, so closing twice does
// nothing. A test can close the write end early to give the reader its end of input.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// Both sides stay open as long as the object lives, so the settings can still be read through
// slave after the reader has returned or the child has died.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() { openpty(&master, &slave, nullptr, nullptr, nullptr); }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  bool echoOn() const {
    termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Polls until the reader has switched echo off.
  bool waitEchoOff() const {
    // The deadline turns a reader that never switches echo off into a failed check instead of an
    // endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (echoOn()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // What the terminal sent back to the keyboard side (echo), without blocking.
  std::string drainMaster() const {
    const int flags = fcntl(master, F_GETFL);
    // Without this the last read would wait for more bytes; now it fails once the buffer is empty,
    // which ends the loop.
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, n);
    fcntl(master, F_SETFL, flags);
    return out;
  }
};

TEST(LineReader, ReadsWholeLinesAndKeepsWhatFollows) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> lines;  // read before the EOF error
  } cases[] = {
      {"one line", "abc\n", {"abc\n"}},
      {"two lines in one chunk", "a\nb\n", {"a\n", "b\n"}},
      {"blank and carriage return kept", "\n  x \r\n", {"\n", "  x \r\n"}},
      {"longer than a chunk",
       std::string(10000, 'y') + "\nz\n",
       {std::string(10000, 'y') + "\n", "z\n"}},
      {"no line feed at the end", "partial", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    Pipe p;
    ASSERT_GE(p.r, 0);
    // A pipe holds a limited number of bytes, so a long write could block until the loop below
    // reads. Closing the end afterwards brings the EOF that ends that loop.
    std::thread writer([&] {
      (void)platform::term::WriteAll(p.w, c.input);
      p.closeWrite();
    });
    LineReader reader(p.r);
    std::vector<std::string> got;
    for (;;) {
      auto line = reader.ReadLine();
      if (!line) {
        EXPECT_EQ(line.error().message, "EOF") << c.name;
        break;
      }
      got.push_back(*line);
    }
    writer.join();
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(ReadPassword, FailsOnANonTerminalWithoutReading) {
  Pipe p;
  ASSERT_TRUE(platform::term::WriteAll(p.w, "secret\n"));
  auto got = ReadPassword(p.r);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message.empty());
  // With the write end closed, ReadLine gives EOF instead of blocking if the line had already been
  // consumed.
  p.closeWrite();
  LineReader rest(p.r);
  auto line = rest.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "secret\n");
}

TEST(ReadPassword, ReadsWithoutEchoAndRestoresTheTerminal) {
  // Byte 04 is the terminal's end-of-input key: after abc it ends the password, before any byte it
  // gives EOF.
  struct Case {
    std::string name;
    std::string typed;
    bool ok;
    std::string want;
  } cases[] = {
      {"plain", "secret\n", true, "secret"},
      {"backspace removes the byte before it", "sa\bcret\n", true, "scret"},
      {"backspace at the start does nothing", "\b\bab\n", true, "ab"},
      {"carriage return ends the line", "ab\r", true, "ab"},
      {"blanks stay", " p w \n", true, " p w "},
      {"end of input after bytes", "abc\x04\x04", true, "abc"},
      {"end of input before any byte", "\x04", false, ""},
  };
  for (const Case& c : cases) {
    Pty t;
    ASSERT_GE(t.master, 0);
    ASSERT_TRUE(t.echoOn());
    platform::Result<std::string> got = std::unexpected(platform::Error{"not run"});
    std::thread reader([&] { got = ReadPassword(t.slave); });
    // Keys typed before echo is off would be echoed and turn up in drainMaster below.
    ASSERT_TRUE(t.waitEchoOff()) << c.name;
    ASSERT_TRUE(platform::term::WriteAll(t.master, c.typed));
    reader.join();
    ASSERT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : got.error().message);
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().message, "EOF") << c.name;
    }
    EXPECT_EQ(t.drainMaster(), "") << c.name << ": nothing is echoed";
    EXPECT_TRUE(t.echoOn()) << c.name << ": settings restored";
  }
}

// A signal while the password is read puts the terminal back before the signal takes
// effect: the default action (the process ends) or the handler that was there before.
TEST(ReadPassword, RestoresTheTerminalOnSignals) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer holds signals back while a thread is blocked in read()";
#endif
  struct Case {
    std::string name;
    int sig;
    bool ownHandler;
  } cases[] = {
      {"SIGINT, default action", SIGINT, false},
      {"SIGTERM, default action", SIGTERM, false},
      {"SIGINT, the program's own handler", SIGINT, true},
  };
  for (const Case& c : cases) {
    Pty t;
    ASSERT_GE(t.master, 0);
    // The signal goes to a child, since its default action would end the test process itself.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.ownHandler) {
        struct sigaction a {};
        // Status 7 shows that this handler ran; 0 would mean that ReadPassword returned.
        a.sa_handler = [](int) { _exit(7); };
        sigaction(c.sig, &a, nullptr);
      }
      (void)ReadPassword(t.slave);
      _exit(0);
    }
    ASSERT_TRUE(t.waitEchoOff()) << c.name;
    kill(child, c.sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.ownHandler) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << c.name;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << c.name;
    }
    EXPECT_TRUE(t.echoOn()) << c.name;
  }
}

}  // namespace
