/*
 * Converts between epoch seconds and HTTP date text without depending on the locale or the local
 * time zone. Parsing picks one of three layouts by length and punctuation, reads the fields at
 * fixed offsets through digits and monthIndex, and hands them to toEpoch, which alone checks their
 * ranges. A failure at either stage ends as nullopt.
 */
#include "platform/http/date.hpp"

#include <cstdio>
#include <ctime>

namespace platform::http {
namespace {

// Fixed English names, in the order of tm_wday and tm_mon, since strftime would follow the locale.
constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Matches case-sensitively and gives 0 to 11, as tm_mon counts; the -1 for an unknown name is left
// for toEpoch to reject.
int monthIndex(std::string_view name) {
  for (int i = 0; i < 12; ++i) {
    if (name == monthNames[i]) return i;
  }
  return -1;
}

// Reads exactly `width` digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Written only on success, so a failed read leaves the caller's value alone.
  out = value;
  return true;
}

std::optional<std::int64_t> toEpoch(int year, int month, int day, int hour, int minute,
                                    int second) {
  // Time fields need no lower bound, as digits cannot yield a negative number. Second 60 admits a
  // leap second, which timegm carries into the next minute.
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

std::string FormatHTTPDate(std::int64_t epochSeconds) {
  const auto t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[tm.tm_wday % 7],
                tm.tm_mday, monthNames[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
  int year = 0, day = 0, hour = 0, minute = 0, second = 0;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() == 29 && text[3] == ',' && text.substr(25) == " GMT") {
    // The length was tested first, so these fixed offsets are in bounds. The weekday name is not
    // checked against the date.
    if (digits(text, 5, 2, day) && digits(text, 12, 4, year) && digits(text, 17, 2, hour) &&
        digits(text, 20, 2, minute) && digits(text, 23, 2, second) && text[4] == ' ' &&
        text[7] == ' ' && text[11] == ' ' && text[16] == ' ' && text[19] == ':' &&
        text[22] == ':') {
      return toEpoch(year, monthIndex(text.substr(8, 3)), day, hour, minute, second);
    }
    return std::nullopt;
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT"
  if (const auto comma = text.find(", "); comma != std::string_view::npos && comma > 3) {
    const std::string_view rest = text.substr(comma + 2);
    if (rest.size() == 22 && rest.substr(18) == " GMT" && rest[2] == '-' && rest[6] == '-' &&
        rest[9] == ' ' && rest[12] == ':' && rest[15] == ':' && digits(rest, 0, 2, day) &&
        digits(rest, 7, 2, year) && digits(rest, 10, 2, hour) && digits(rest, 13, 2, minute) &&
        digits(rest, 16, 2, second)) {
      // Two-digit years turn at 70: 94 becomes 1994, 69 becomes 2069.
      year += year < 70 ? 2000 : 1900;
      return toEpoch(year, monthIndex(rest.substr(3, 3)), day, hour, minute, second);
    }
    return std::nullopt;
  }
  // "Sun Nov  6 08:49:37 1994"
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[13] == ':' &&
      text[16] == ':' && text[19] == ' ') {
    // A day below 10 is padded with a space: "Nov  6" takes one digit at offset 9, "Nov 16" two
    // from offset 8.
    const std::string dayText =
        text[8] == ' ' ? std::string(text.substr(9, 1)) : std::string(text.substr(8, 2));
    if (!digits(dayText, 0, dayText.size(), day)) return std::nullopt;
    if (digits(text, 11, 2, hour) && digits(text, 14, 2, minute) && digits(text, 17, 2, second) &&
        digits(text, 20, 4, year)) {
      return toEpoch(year, monthIndex(text.substr(4, 3)), day, hour, minute, second);
    }
  }
  return std::nullopt;
}

}  // namespace platform::http
