/*
 * Implements lookups in a request, the writing of header lines, and the writer defaults that
 * reduce kept and streamed answers to simpler calls. ResponseRecorder holds an answer in memory:
 * its headers may change until a status is set, by WriteHeader or by the first body write, and
 * after that only a sniffed Content-Type still changes. MakeRequest assembles a request from its
 * parts and reads the body through FormReader.
 */
#include "platform/http/http.hpp"

#include <algorithm>

#include "platform/http/sniff.hpp"
#include "platform/http/target.hpp"
#include "platform/http/text.hpp"

namespace platform::http {
namespace {

// Returns a pointer so that callers can tell an absent header (null) from one with an empty value.
// It points into fields and holds only while they are unchanged.
const std::string* findField(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (text::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  const std::string* value = findField(headers, name);
  return value ? std::string_view(*value) : std::string_view{};
}

// Searches each Cookie header in order and returns the first match. Cookie names are compared with
// case, unlike header names. From `a=1; sid="x"` the cookie sid gives x, without its quotes; the
// value is not decoded further.
std::string Request::Cookie(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (!text::EqualFold(key, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const std::string_view pair = text::Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || text::Trim(pair.substr(0, eq)) != name) continue;
      std::string_view v = text::Trim(pair.substr(eq + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

std::string Request::FormValue(std::string_view name) const {
  const auto value = form.Find(name);
  return value ? std::string(*value) : std::string();
}

bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  // A length set earlier for another body would not fit the message. All header changes come
  // before WriteHeader, since later ones are ignored.
  w.DeleteHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

namespace {

bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderName(std::string_view name) {
  // The empty name is tested apart because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return tokenChar(static_cast<unsigned char>(c));
  });
}

// Compares whole list elements without case: "keep-alive, Close" contains "close", but "closed"
// does not.
bool containsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (text::EqualFold(text::Trim(list.substr(0, comma)), token)) return true;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

// A header value never ends a line early: CR, LF and NUL become spaces.
void appendHeaderValue(std::string& out, std::string_view value) {
  for (const char c : value) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

}  // namespace

// Keeps the order of the fields and writes repeated names once per field, so several headers of
// one name all reach the answer.
HeaderLines WriteHeaderLines(const Fields& headers) {
  HeaderLines lines;
  for (const auto& [name, value] : headers) {
    if (!validHeaderName(name)) continue;
    if (text::EqualFold(name, "Content-Length") || text::EqualFold(name, "Transfer-Encoding"))
      continue;
    if (text::EqualFold(name, "Connection")) {
      if (containsToken(value, "close")) lines.close = true;
      continue;
    }
    const bool type = text::EqualFold(name, "Content-Type");
    // Skipped before typed is set, so an empty Content-Type counts as none at all.
    if (type && value.empty()) continue;
    if (type) lines.typed = true;
    if (text::EqualFold(name, "Date")) lines.hasDate = true;
    lines.text.append(name);
    lines.text.append(": ");
    appendHeaderValue(lines.text, value);
    lines.text.append("\r\n");
  }
  return lines;
}

// lines_ is built from the member headers_, because the parameter has been moved from by then.
// This relies on headers_ being declared before lines_.
KeptAnswer::KeptAnswer(Fields headers, std::shared_ptr<const std::string> body)
    : headers_(std::move(headers)), lines_(WriteHeaderLines(headers_)), body_(std::move(body)) {}

// Sets no status itself: 200 comes from writing the body without one. The body pointer must not be
// null.
void ResponseWriter::WriteKeptAnswer(const std::shared_ptr<const KeptAnswer>& answer) {
  for (const auto& [name, value] : answer->Headers()) SetHeader(name, value);
  WriteKept(answer->Body(), 0, answer->Body()->size());
}

void ResponseWriter::Stream(BodySource next) {
  std::string piece;
  for (;;) {
    piece.clear();
    const Piece p = next(piece);
    // Written before the result is looked at, so bytes delivered along with Last or Failed are
    // still sent.
    Write(piece);
    if (p != Piece::More) return;
  }
}

Request MakeRequest(std::string method, std::string target, std::string_view body,
                    std::string contentType) {
  Request r;
  if (auto parsed = ParseTarget(target)) {
    r.path = std::move(parsed->path);
    r.rawQuery = std::move(parsed->rawQuery);
  } else {
    // A target that does not parse is split at the first '?' and its path kept undecoded, so
    // "/a%zz?b=1" would give the path "/a%zz" and the query "b=1".
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  }
  r.method = std::move(method);
  r.target = std::move(target);
  r.remoteAddr = "192.0.2.1:1234";
  r.client = "192.0.2.1";
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
  // method has been moved into r by now, so the reader takes it from there.
  FormReader reader(r.method, contentType);
  reader.Feed(body);
  r.form = reader.Finish();
  return r;
}

void ResponseRecorder::SetHeader(std::string_view name, std::string_view value) {
  if (status != 0) return;
  // Removing first makes the new value the only one of its name, and places it at the end of the
  // list.
  DeleteHeader(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void ResponseRecorder::AddHeader(std::string_view name, std::string_view value) {
  if (status != 0) return;
  headers.emplace_back(std::string(name), std::string(value));
}

void ResponseRecorder::DeleteHeader(std::string_view name) {
  if (status != 0) return;
  std::erase_if(headers, [&](const auto& field) { return text::EqualFold(field.first, name); });
}

void ResponseRecorder::WriteHeader(int code) {
  if (status != 0) return;
  status = code;
  // Decided once, at the moment the headers freeze: a type set by the handler is never replaced by
  // a sniffed one.
  typeSniffed_ = findField(headers, "Content-Type") == nullptr;
}

void ResponseRecorder::Write(std::string_view bytes) {
  if (status == 0) WriteHeader(200);
  if (!BodyAllowed(status) || bytes.empty()) return;
  // Taken before the append: if kSniffLen bytes were already there, the type is final. The write
  // that reaches that length still gets one last sniff.
  const bool decided = body.size() >= kSniffLen;
  body.append(bytes);
  sniff(decided);
}

void ResponseRecorder::WriteOwned(std::string bytes) {
  // The string can be taken over only while the body is empty; otherwise it would replace what was
  // written before, so it is appended.
  if (!body.empty()) {
    Write(bytes);
    return;
  }
  if (status == 0) WriteHeader(200);
  if (!BodyAllowed(status) || bytes.empty()) return;
  body = std::move(bytes);
  sniff(false);
}

void ResponseRecorder::sniff(bool decided) {
  if (!typeSniffed_ || decided) return;
  // The type follows the body until its first kSniffLen bytes are known, so a page
  // written in small pieces is typed as a whole.
  std::string type = SniffContentType(body);
  // Edits headers directly, because SetHeader does nothing once a status is set. The first sniff
  // adds the field and later ones update it in place.
  for (auto& [key, value] : headers) {
    if (text::EqualFold(key, "Content-Type")) {
      value = std::move(type);
      return;
    }
  }
  headers.emplace_back("Content-Type", std::move(type));
}

void ResponseRecorder::Stream(BodySource next) {
  if (status == 0) WriteHeader(200);
  std::string piece;
  for (;;) {
    piece.clear();
    const Piece p = next(piece);
    // With a status that allows no body the producer still runs to its end, but its pieces are
    // dropped. Appending directly, rather than through Write, leaves streamed bytes unsniffed.
    if (BodyAllowed(status)) body.append(piece);
    if (p == Piece::Failed) cut = true;
    if (p != Piece::More) return;
  }
}

std::string_view ResponseRecorder::Header(std::string_view name) const {
  const std::string* value = findField(headers, name);
  return value ? std::string_view(*value) : std::string_view{};
}

}  // namespace platform::http
