// The few plain types the application sees of HTTP: a request with its form fields, a
// response writer and a handler. Nothing here names the wire library underneath.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/form.hpp"

namespace platform::http {

// What the producer of a streamed body answers after each piece: more follows, that was
// the last, or the body cannot be completed.
enum class Piece { More, Last, Failed };
// Appends the next piece of a streamed body to out, which it is given empty.
using BodySource = std::function<Piece(std::string& out)>;

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request-target exactly as received
  std::string path;        // the target's path, percent-decoded
  std::string rawQuery;    // what follows '?', still encoded; empty when there is none
  std::string remoteAddr;  // "address:port" of the client
  // The client's network, which limits per client count by (ClientNetwork); behind the
  // trusted proxy, the network of the address it forwarded.
  std::string client;
  bool secure = false;  // arrived over HTTPS through the trusted proxy
  Fields headers;       // in arrival order, names as sent
  // Form fields of a URL-encoded or multipart body sent with POST, PUT or PATCH, in
  // body order; empty for other methods, for URL-encoded bodies over 10 MiB and for
  // forms of more than kMaxFormFields fields.
  Form form;

  // Header value by case-insensitive name; the first one when sent several times.
  std::string_view Header(std::string_view name) const;
  // Value of the named cookie of the "Cookie" headers, empty when absent.
  std::string Cookie(std::string_view name) const;
  // First value of the named form field, empty when absent.
  std::string FormValue(std::string_view name) const;
};

// A handler's headers as the server writes them into an answer's head: names that are not
// tokens are left out, so are the framing headers (Content-Length, Transfer-Encoding,
// Connection), which the server writes itself, and an empty Content-Type; CR, LF and NUL in
// a value become spaces.
struct HeaderLines {
  std::string text;      // "Name: value\r\n" for each header written
  bool close = false;    // a Connection header names "close"
  bool hasDate = false;  // Date is among them
  bool typed = false;    // Content-Type is among them
};
HeaderLines WriteHeaderLines(const Fields& headers);

// A 200 answer that many requests get alike (a file kept in memory while it is unchanged):
// its headers, written once as the server writes them, and its body.
class KeptAnswer {
 public:
  KeptAnswer(Fields headers, std::shared_ptr<const std::string> body);
  const Fields& Headers() const { return headers_; }
  const HeaderLines& Lines() const { return lines_; }
  const std::shared_ptr<const std::string>& Body() const { return body_; }

 private:
  Fields headers_;
  HeaderLines lines_;
  std::shared_ptr<const std::string> body_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces every header of that name. Headers set after the status was written are ignored.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual void DeleteHeader(std::string_view name) = 0;
  // Sets the status; only the first call counts. Writing the body without it means 200.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view bytes) = 0;
  // Write for a body made whole beforehand (a rendered page): the writer may keep the
  // string itself instead of copying it. This default writes it with Write.
  virtual void WriteOwned(std::string bytes) { Write(bytes); }
  // Write for bytes kept beyond this answer (a file kept in memory): length bytes of them
  // from offset, which the writer may hold and send without a copy. Set Content-Type first.
  // This default writes them with Write.
  virtual void WriteKept(std::shared_ptr<const std::string> bytes, std::size_t offset,
                         std::size_t length) {
    Write(std::string_view(*bytes).substr(offset, length));
  }
  // Answers 200 with the kept answer's headers, each replacing those of its name, and its
  // body. This default sets them with SetHeader and writes the body with WriteKept; the
  // server's writer, given it before anything else, sends the head lines written once.
  virtual void WriteKeptAnswer(const std::shared_ptr<const KeptAnswer>& answer);
  // Appends length bytes of the open file fd, from offset, to the body without reading
  // them into memory; fd may be closed once this returns. Set Content-Type first: these
  // bytes are not sniffed. False when this writer cannot, and nothing was written: the
  // caller then writes the bytes itself.
  virtual bool WriteFile(int fd, std::int64_t offset, std::int64_t length) {
    (void)fd;
    (void)offset;
    (void)length;
    return false;
  }
  // Sends the body as next produces it, piece after piece, so that it is never held
  // whole; the headers go out before the first piece. Nothing may be written after this
  // call. Piece::Failed ends the answer where it is, so the client cannot take it for
  // complete. Set Content-Type first: streamed bytes are not sniffed. This default
  // writes each piece with Write.
  virtual void Stream(BodySource next);

  // True while the handler runs on the server's event loop itself, ahead of any hand-over to
  // a worker thread (ServerOptions::answersAtOnce). It must then answer from memory alone,
  // waiting on nothing (no disk read, no database, no lock held for long), or call Decline
  // before it writes anything: the request is then run again on a worker as ever. What it
  // answers at once must be what it would answer on a worker, byte for byte.
  virtual bool AtOnce() const { return false; }
  // Gives the request up to a worker; whatever was written is dropped.
  virtual void Decline() {}
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Answers with status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the body message plus a line feed.
void Error(ResponseWriter& w, std::string_view message, int status);

// Builds a request as the server would from its parts: target split and decoded, body
// read into form fields by the form input rule. For handlers' tests and the fuzzer.
Request MakeRequest(std::string method, std::string target, std::string_view body = {},
                    std::string contentType = "application/x-www-form-urlencoded");

// A ResponseWriter that keeps everything in memory: for tests, and for an answer built on
// another thread than the one that sends it.
class ResponseRecorder : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override;
  void AddHeader(std::string_view name, std::string_view value) override;
  void DeleteHeader(std::string_view name) override;
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  void WriteOwned(std::string bytes) override;
  void Stream(BodySource next) override;
  bool AtOnce() const override { return atOnce; }
  void Decline() override { declined = true; }

  std::string_view Header(std::string_view name) const;

  int status = 0;  // 0 until written; 200 after a body write without WriteHeader
  Fields headers;
  std::string body;
  bool cut = false;       // a streamed body answered Piece::Failed
  bool atOnce = false;    // what AtOnce() answers
  bool declined = false;  // Decline() was called

 private:
  // Sets Content-Type from the body while its first kSniffLen bytes are not all known.
  void sniff(bool decided);
  // Content-Type was not set by the handler and comes from the body's first bytes.
  bool typeSniffed_ = false;
};

// Whether a response with this status carries a body (not 1xx, 204 or 304).
bool BodyAllowed(int status);

}  // namespace platform::http
