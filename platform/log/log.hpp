// The standard log: "YYYY/MM/DD HH:MM:SS message" lines on standard error, local time,
// one writer at a time.
#pragma once

#include <string>
#include <string_view>

namespace platform::log {

// Print writes one line; a line feed is added unless the message ends with one.
void Print(std::string_view message);

// Fatal prints the message and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Line formats what Print would write at the given time (seconds since the epoch).
std::string Line(long long epochSeconds, std::string_view message);

}  // namespace platform::log
