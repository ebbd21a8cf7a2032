// Reading what the operator types at start-up: whole lines from standard input, and a
// password from the terminal with echo off.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace platform::term {

// Reads lines from a file descriptor, 4096 bytes at a time. Bytes read past a line stay
// buffered for the next call, so consecutive prompts on a pipe lose nothing.
class LineReader {
 public:
  static constexpr std::size_t kChunk = 4096;

  explicit LineReader(int fd) : fd_(fd) {}

  // One line of any length, up to and including the first line feed. End of input
  // before a line feed is an error ("EOF"); so is a failed read.
  [[nodiscard]] Result<std::string> ReadLine();

 private:
  int fd_;
  std::string buffered_;
};

// The process-wide reader of standard input; every prompt on standard input uses it.
[[nodiscard]] Result<std::string> ReadStdinLine();

// Reads one line from the terminal on fd with echo off and line editing, signals and
// carriage-return translation on. Byte by byte: a line feed ends the line, a carriage
// return is dropped, a backspace (8) removes the byte before it; end of input after at
// least one byte ends the line too. Fails when fd is not a terminal (nothing is read)
// or input ends before any byte. The terminal's settings are restored on every way
// out, also when SIGINT, SIGTERM, SIGQUIT or SIGHUP arrives while reading (restored,
// then the signal is raised again).
[[nodiscard]] Result<std::string> ReadPassword(int fd);

// Writes all of text to fd (prompts, the line feed after a password).
[[nodiscard]] Result<void> WriteAll(int fd, std::string_view text);

}  // namespace platform::term
