/*
 * Picks a content type by running tests in a fixed order and returning at the first match. HTML
 * tags and the XML declaration are looked for after leading whitespace, while the binary
 * signatures, MP4 and WebM must start at the very first byte. Data that matches none of them is
 * sorted into binary or text by its control bytes. The helpers share only constant tables, so
 * concurrent calls need no locking.
 */
#include "platform/http/sniff.hpp"

#include <array>
#include <cstdint>

namespace platform::http {
namespace {

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A tag-terminating byte after an HTML signature.
bool endsTag(unsigned char c) { return c == ' ' || c == '>'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Returns a view into the same buffer; input that is all whitespace gives an empty view.
std::string_view skipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// HTML signatures, compared case-insensitively and followed by a tag-terminating byte.
constexpr std::array<std::string_view, 17> htmlSignatures = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};

// The signature must be in upper case, since only the data is folded.
bool matchesHTML(std::string_view data, std::string_view sig) {
  // The extra byte is the terminator, so data that stops right after "<HTML" does not match.
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (upper(data[i]) != sig[i]) return false;
  }
  // The terminator keeps short signatures from claiming longer tags: "<br>" fails "<B" because 'r'
  // follows, then matches "<BR". The order of the table therefore does not matter.
  return endsTag(static_cast<unsigned char>(data[sig.size()]));
}

// A signature where '?' stands for any byte.
struct Signature {
  // Patterns may contain zero bytes, so they need the sv suffix: built from a plain literal, the
  // view would end at the first zero, and an empty pattern matches everything.
  std::string_view pattern;
  std::string_view type;
};

bool matchesMasked(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != data[i]) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Exact signatures at the start of the data; '?' in a pattern matches any byte (no
// signature here needs a literal '?').
constexpr Signature exactSignatures[] = {
    {"%PDF-"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "application/postscript"sv},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
    {"RIFF\?\?\?\?WEBPVP"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    {"FORM\?\?\?\?AIFF"sv, "audio/aiff"sv},
    {"ID3"sv, "audio/mpeg"sv},
    {"OggS\x00"sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {"RIFF\?\?\?\?AVI "sv, "video/avi"sv},
    {"RIFF\?\?\?\?WAVE"sv, "audio/wave"sv},
    {"\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"OTTO"sv, "font/otf"sv},
    {"ttcf"sv, "font/collection"sv},
    {"wOFF"sv, "font/woff"sv},
    {"wOF2"sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// Needs at least four bytes. The casts to unsigned char keep bytes from 0x80 up from turning
// negative; 00 00 00 18 gives 24.
std::uint32_t bigEndian32(std::string_view d) {
  return (std::uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(d[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(d[3])};
}

// An ISO base media file whose brands name "mp4".
bool matchesMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(data);
  // The whole box must lie within the data, which the caller has already cut to kSniffLen. A size
  // that is a multiple of 4 keeps each four-byte brand read below inside the box.
  if (boxSize % 4 != 0 || boxSize < 12 || data.size() < boxSize) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box size of 24 this looks at offsets 8, 16 and 20: the major brand, then the compatible
  // ones.
  for (std::size_t i = 8; i < boxSize; i += 4) {
    if (i == 12) continue;  // the minor version
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// A Matroska/EBML header whose DocType is "webm".
bool matchesWebM(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  const std::size_t end = data.size() < 38 ? data.size() : 38;
  // The bound leaves four bytes after the two-byte element ID, so reading the first size byte is
  // in range. Only the first ID found is judged.
  for (std::size_t i = 4; i + 6 <= end; ++i) {
    if (data.substr(i, 2) == "\x42\x82"sv) {
      // Skip the element size (a variable-length integer), then compare.
      std::size_t j = i + 2;
      const auto first = static_cast<unsigned char>(data[j]);
      // The position of the highest set bit gives the length of the size field: 0x84 means one
      // byte, 0x40 two. A zero byte ends the loop at 9, and the bounds check below still holds.
      std::size_t width = 1;
      while (width <= 8 && !(first & (0x80 >> (width - 1)))) ++width;
      j += width;
      return j + 4 <= data.size() && data.substr(j, 4) == "webm";
    }
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, as do all bytes from
// 0x80 up, so UTF-8 is not taken for binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  const std::string_view text = skipWhitespace(data);
  for (const auto sig : htmlSignatures) {
    if (matchesHTML(text, sig)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is case-sensitive and needs no terminator.
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  // Must run before the control byte scan: UTF-16 text usually holds zero bytes and is known as
  // text only by its byte order mark.
  for (const auto& sig : exactSignatures) {
    if (matchesMasked(data, sig.pattern)) return std::string(sig.type);
  }
  if (matchesMP4(data)) return "video/mp4";
  if (matchesWebM(data)) return "video/webm";

  for (const char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  // Empty input also ends here.
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
