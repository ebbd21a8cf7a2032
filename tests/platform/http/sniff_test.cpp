/*
 * Checks the content type that SniffContentType gives for the leading bytes of a body. One test
 * runs a table of inputs, from HTML tags and byte order marks to image, archive and media
 * signatures, and compares the whole returned string, charset included. The other pins down how
 * much of the input counts. The tests share no state, so their order does not matter.
 */
#include "platform/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

using namespace std::string_literals;

TEST(Sniff, FollowsTheSignatureTable) {
  struct Case {
    // A std::string rather than a C string, because several signatures hold zero bytes that must
    // reach the function.
    std::string data;
    std::string want;
  };
  // A literal without the s suffix ends at its first zero byte, so the UTF-16BE row passes just
  // its two-byte mark. The MP4 literal is split after \x18 because the f of "ftyp" is a hex digit
  // and would be read as part of the escape. Leading whitespace is skipped, but "x<html>" stays
  // plain text: the tag must come before other content.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"<!doctype HTML>", "text/html; charset=utf-8"},
      {" \n\t<HtMl><body>", "text/html; charset=utf-8"},
      {"<html lang=\"de\">", "text/html; charset=utf-8"},
      {"<p>text</p>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<b>bold", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<h1>Title", "text/html; charset=utf-8"},
      {"<title>x", "text/html; charset=utf-8"},
      {"<style>", "text/html; charset=utf-8"},
      {"<script src=x>", "text/html; charset=utf-8"},
      {"<iframe>", "text/html; charset=utf-8"},
      {"<font>", "text/html; charset=utf-8"},
      {"<table>", "text/html; charset=utf-8"},
      {"<div class=c>", "text/html; charset=utf-8"},
      {"<head>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      // A signature must be followed by a space or '>'.
      {"<html", "text/plain; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"<tr><td>1</td></tr>", "text/plain; charset=utf-8"},
      {"<bold>", "text/plain; charset=utf-8"},
      {"<html\n>", "text/plain; charset=utf-8"},
      {"x<html>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\x00", "image/gif"},
      {"GIF87a", "image/gif"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00", "image/bmp"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"\x00\x61\x73\x6D\x01\x00\x00\x00"s, "application/wasm"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"text with a \x01 control byte", "application/octet-stream"},
      {"\x00\x01\x02\x03"s, "application/octet-stream"},
      // Form feed, escape, tabs and line breaks are text.
      {"tab\there\x0c\x1b[0m\r\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes unprintable bytes, so a failing binary row can still be recognised.
    EXPECT_EQ(SniffContentType(c.data), c.want) << testing::PrintToString(c.data);
  }
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  const std::string text(512, 'a');
  // The control byte is number 513, just past the limit. In the next check it is number 512 and
  // still turns the result binary.
  EXPECT_EQ(SniffContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
  // The spaces fill all 512 bytes, so the tag behind them is not seen.
  EXPECT_EQ(SniffContentType(std::string(600, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace platform::http
