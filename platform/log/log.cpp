#include "platform/log/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace platform::log {
namespace {
std::mutex writer;
}

std::string Line(long long epochSeconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  char prefix[80];  // room for any int in each field, so nothing is ever cut
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  const std::string line = Line(static_cast<long long>(std::time(nullptr)), message);
  std::lock_guard lock(writer);
  // One write call per line, so lines of other processes sharing the terminal stay whole.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

}  // namespace platform::log
