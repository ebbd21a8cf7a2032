#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/address.hpp"
#include "platform/http/date.hpp"
#include "platform/http/form.hpp"
#include "platform/http/target.hpp"
#include "platform/http/text.hpp"
#include "platform/log/log.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string errnoText(int err) {
  std::string text = ErrnoText(err);
  // System messages read in lower case within our own ("bind: address already in use").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string_view toStd(beast::string_view s) { return {s.data(), s.size()}; }

using Clock = std::chrono::steady_clock;

// When a transfer that began at start and has moved `moved` bytes falls below the minimum
// rate: after the first window, minRateBytes for every window since.
Clock::time_point RateDeadline(const ServerOptions& o, Clock::time_point start, std::size_t moved) {
  if (o.minRateBytes == 0 || o.minRateWindow.count() <= 0) return Clock::time_point::max();
  const auto windows = static_cast<double>(moved) / static_cast<double>(o.minRateBytes);
  const auto earned =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(
          windows * static_cast<double>(o.minRateWindow.count())));
  return start + o.minRateWindow + earned;
}

// The connection's socket, non-blocking, as Beast reads and writes it: every wait for
// the peer is bounded by a deadline for the whole step (a request's header), by the time
// one read or write may go without moving a byte (bodies, answers), or by both. A wait
// that runs out fails with beast::error::timeout.
class TimedStream {
 public:
  using executor_type = tcp::socket::executor_type;

  TimedStream(tcp::socket& socket, const ServerOptions& options)
      : socket_(socket), options_(options) {}
  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& Socket() { return socket_; }
  int Fd() { return socket_.native_handle(); }

  // The limits for what follows: an absolute deadline (time_point::max() for none) and
  // the longest wait for one read or write (0 for none).
  void Limit(Clock::time_point deadline, std::chrono::milliseconds step) {
    deadline_ = deadline;
    step_ = step;
    rated_ = false;
  }
  // An answer from here on: each read or write must move a byte within the connection's
  // progress limit, the whole within the transfer deadline, at the minimum rate.
  void ByProgress() {
    const auto now = Clock::now();
    Limit(now + options_.transferDeadline, options_.progressTimeout);
    rated_ = true;
    rateStart_ = now;
    moved_ = 0;
  }
  void Moved(std::size_t n) { moved_ += n; }

  // Waits for the peer to be readable (POLLIN) or writable (POLLOUT) within the limit in
  // force; false with ec set when it ran out or polling failed.
  bool Wait(short events, beast::error_code& ec) {
    for (;;) {
      std::int64_t ms = step_.count() > 0 ? step_.count() : INT_MAX;
      auto until = deadline_;
      if (rated_) until = std::min(until, RateDeadline(options_, rateStart_, moved_));
      if (until != Clock::time_point::max()) {
        const auto left = until - Clock::now();
        ms = std::min<std::int64_t>(ms, std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      if (ms <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd p{Fd(), events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec = beast::error_code(errno, beast::system_category());
        return false;
      }
      if (n == 0) {
        ec = beast::error::timeout;
        return false;
      }
      return true;  // ready, or an error the next call reports
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      moved_ += n;
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!Wait(POLLIN, ec)) return 0;
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.write_some(buffers, ec);
      moved_ += n;
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }
  // Sends every byte of the parts with as few calls as the kernel allows: one sendmsg
  // carries all of them when the socket's buffer takes them, where asio's write cuts a
  // large body into calls of 64 KiB.
  void WriteAll(std::initializer_list<std::string_view> parts, beast::error_code& ec) {
    std::array<iovec, 4> iov{};
    std::size_t count = 0;
    for (const std::string_view part : parts) {
      if (part.empty() || count == iov.size()) continue;
      iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    std::size_t first = 0;
    while (first < count) {
      msghdr m{};
      m.msg_iov = iov.data() + first;
      m.msg_iovlen = count - first;
      const ssize_t n = ::sendmsg(Fd(), &m, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!Wait(POLLOUT, ec)) return;
          continue;
        }
        ec = beast::error_code(errno, beast::system_category());
        return;
      }
      auto left = static_cast<std::size_t>(n);
      moved_ += left;
      while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  const ServerOptions& options_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds step_{};
  bool rated_ = false;
  Clock::time_point rateStart_;
  std::size_t moved_ = 0;
};

// ---- reading requests ----

constexpr std::size_t kMaxHeaderFields = 10000;
// A chunk's size line with its extensions, or the trailer section, must fit in this
// much; a body's data itself is never held here (it streams to the form reader).
constexpr std::size_t kMaxFramingBytes = 16 * 1024;

// Parses one request straight into a Request: header fields go to its list (no limit per
// field beyond the header block's), and the body streams through a FormReader, so nothing
// beyond what the form rule keeps is ever held. Fields of a chunked body's trailer are
// counted against the field limit and dropped: nothing reads them, and a field there must
// not stand in for one of the header.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : r_(r) {}

  int Version() const { return version_; }
  bool ExpectsContinue() const { return expectsContinue_; }
  bool UnknownTransferCoding() const { return unknownCoding_; }
  Form TakeForm() { return form_ ? form_->Finish() : Form{}; }

  // Whether the header breaks a rule the parser leaves to us: a request of HTTP/1.1
  // names exactly one Host, one of HTTP/1.0 at most one and no transfer coding (its
  // framing would be read differently by an older hop), and no field is folded over
  // lines. Such a request answers 400.
  bool Ambiguous() const {
    if (folded_ || hosts_ > 1) return true;
    if (version_ >= 11) return hosts_ == 0;
    return transferEncoding_;
  }

  // Bytes of the header block the parser took: a line that starts with a space or tab
  // continues the field before it (obs-fold).
  void SawHeaderBytes(std::string_view bytes) {
    for (const char c : bytes) {
      if (lastWasLF_ && (c == ' ' || c == '\t')) folded_ = true;
      lastWasLF_ = c == '\n';
    }
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;  // never called for requests
  }
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    // A megabyte of tiny fields would cost many times that in memory.
    if (++fields_ > kMaxHeaderFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (trailer_) return;
    r_.headers.emplace_back(std::string(toStd(nameText)), std::string(toStd(value)));
    if (name == bhttp::field::host) ++hosts_;
    if (name == bhttp::field::content_type && !contentType_) contentType_ = r_.headers.size() - 1;
    if (name == bhttp::field::expect && text::EqualFold(toStd(value), "100-continue")) {
      expectsContinue_ = true;
    }
    if (name == bhttp::field::transfer_encoding) {
      transferEncoding_ = true;
      // Only chunked framing is understood; a body in another coding cannot be read right.
      if (!text::EqualFold(text::Trim(toStd(value)), "chunked")) unknownCoding_ = true;
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    const std::string_view type =
        contentType_ ? std::string_view(r_.headers[*contentType_].second) : std::string_view{};
    form_.emplace(r_.method, type);
    if (length) form_->Expect(*length);
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    form_->Feed(toStd(body));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override {
    if (size == 0) trailer_ = true;  // the last chunk: the trailer's fields follow
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    form_->Feed(toStd(body));
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& r_;
  int version_ = 11;
  bool expectsContinue_ = false;
  bool unknownCoding_ = false;
  bool transferEncoding_ = false;
  bool trailer_ = false;
  bool folded_ = false;
  bool lastWasLF_ = false;
  std::size_t hosts_ = 0;
  std::size_t fields_ = 0;
  std::optional<std::size_t> contentType_;
  std::optional<FormReader> form_;
};

// What feeding the buffered bytes to the parser came to.
enum class Fed { More, Done, Failed };

// Feeds what the buffer holds to the parser, up to the end of the header (headerOnly) or
// of the request; the bytes it takes leave the buffer. More: the parser needs bytes not
// yet received; what the buffer still holds then is an unfinished header, chunk line or
// trailer, which the caller bounds.
Fed feed(RequestParser& parser, beast::flat_buffer& buffer, bool headerOnly,
         beast::error_code& ec) {
  parser.eager(!headerOnly);
  for (;;) {
    if (headerOnly ? parser.is_header_done() : parser.is_done()) return Fed::Done;
    if (buffer.size() == 0) return Fed::More;
    const bool inHeader = !parser.is_header_done();
    const auto data = buffer.data();
    const std::size_t used = parser.put(data, ec);
    if (inHeader) parser.SawHeaderBytes({static_cast<const char*>(data.data()), used});
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return Fed::More;
    }
    if (ec) return Fed::Failed;
    if (used == 0) return Fed::More;
  }
}

// How much to read next into a buffer that may hold at most limit bytes: as Beast's own
// reads do, what the buffer has room for already, at least 512 bytes, at most 64 KiB.
std::size_t readSize(const beast::flat_buffer& buffer, std::size_t limit) {
  if (buffer.size() >= limit) return 0;
  const std::size_t room = buffer.capacity() - buffer.size();
  return std::min({std::max<std::size_t>(512, room), std::size_t{64} << 10, limit - buffer.size()});
}

// ---- writing answers ----

std::string_view reasonPhrase(int status) {
  const auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return "status code";
  return toStd(bhttp::obsolete_reason(s));
}

void appendNumber(std::string& out, std::int64_t n) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(digits, end);
}

// The Date header changes once a second; each thread keeps its own copy.
const std::string& currentDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond || cached.empty()) {
    cachedSecond = now;
    cached = FormatHTTPDate(now);  // English names whatever the process's locale
  }
  return cached;
}

// The server's writer: everything buffered as in the recorder, except file contents
// passed with WriteFile, which go from the file to the socket when the answer is sent.
class ServerResponse : public ResponseRecorder {
 public:
  ServerResponse() = default;
  ServerResponse(const ServerResponse&) = delete;
  ServerResponse& operator=(const ServerResponse&) = delete;
  ~ServerResponse() override { dropFile(); }

  void SetHeader(std::string_view name, std::string_view value) override {
    unkeep();
    ResponseRecorder::SetHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    unkeep();
    ResponseRecorder::AddHeader(name, value);
  }
  void DeleteHeader(std::string_view name) override {
    unkeep();
    ResponseRecorder::DeleteHeader(name);
  }
  void Write(std::string_view bytes) override {
    unkeep();
    if (file_ >= 0) inlineFile();  // bytes after a file keep their order
    inlineKept();
    ResponseRecorder::Write(bytes);
  }
  void WriteOwned(std::string bytes) override {
    unkeep();
    if (file_ >= 0) inlineFile();
    inlineKept();
    ResponseRecorder::WriteOwned(std::move(bytes));
  }
  // Held as it is when it is the whole answer: nothing set or written before it.
  void WriteKeptAnswer(const std::shared_ptr<const KeptAnswer>& answer) override {
    if (status != 0 || !headers.empty() || !answer->Lines().typed) {
      ResponseWriter::WriteKeptAnswer(answer);
      return;
    }
    status = 200;                 // its type is among its headers: nothing to sniff
    keptPart_ = *answer->Body();  // held through the answer
    answer_ = answer;
  }
  // Held, not copied, when they are all of the body and its type is set.
  void WriteKept(std::shared_ptr<const std::string> bytes, std::size_t offset,
                 std::size_t length) override {
    unkeep();
    if (status == 0) WriteHeader(200);
    if (!BodyAllowed(status) || length == 0) return;
    const std::string_view part = std::string_view(*bytes).substr(offset, length);
    if (!body.empty() || kept_ || file_ >= 0 || Header("Content-Type").empty()) {
      Write(part);
      return;
    }
    kept_ = std::move(bytes);
    keptPart_ = part;
  }

  bool WriteFile(int fd, std::int64_t offset, std::int64_t length) override {
    if (atOnce) {
      Decline();  // sending from a file may wait for the disk
      return true;
    }
    unkeep();
    if (status == 0) WriteHeader(200);
    if (!BodyAllowed(status) || length <= 0) return true;
    if (file_ >= 0) inlineFile();
    inlineKept();
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    file_ = copy;
    offset_ = offset;
    length_ = length;
    return true;
  }

  // Kept for writeResponse, which runs it once the headers are out.
  void Stream(BodySource next) override {
    if (atOnce) {
      Decline();  // a producer may wait for anything
      return;
    }
    unkeep();
    if (status == 0) WriteHeader(200);
    if (file_ >= 0) inlineFile();
    inlineKept();
    source_ = std::move(next);
  }

  // Back to an empty answer, as if the handler had not run.
  void Reset() {
    dropFile();
    answer_ = nullptr;
    kept_ = nullptr;
    keptPart_ = {};
    source_ = nullptr;
    static_cast<ResponseRecorder&>(*this) = ResponseRecorder{};
  }

  // The body written into memory: the bytes held or the ones copied.
  std::string_view Body() const { return kept_ || answer_ ? keptPart_ : std::string_view(body); }
  // The kept answer held whole, whose head lines are written; null for any other answer.
  const KeptAnswer* Kept() const { return answer_.get(); }
  int File() const { return file_; }
  std::int64_t FileOffset() const { return offset_; }
  std::int64_t FileLength() const { return file_ >= 0 ? length_ : 0; }
  const BodySource& Source() const { return source_; }

 private:
  // Anything done after a kept answer was held makes it an answer like any other: its
  // headers become the writer's, its body stays held.
  void unkeep() {
    if (!answer_) return;
    headers = answer_->Headers();
    kept_ = answer_->Body();
    answer_ = nullptr;
  }

  void inlineFile() {
    std::string bytes(static_cast<std::size_t>(length_), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pread(file_, bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(offset_ + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    dropFile();
    ResponseRecorder::Write(bytes);
  }

  void dropFile() {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
  }

  // Bytes held go into the body before anything is written after them.
  void inlineKept() {
    if (!kept_) return;
    const auto held = std::move(kept_);
    kept_ = nullptr;
    ResponseRecorder::Write(std::exchange(keptPart_, {}));
  }

  int file_ = -1;
  std::int64_t offset_ = 0;
  std::int64_t length_ = 0;
  BodySource source_;
  std::shared_ptr<const std::string> kept_;
  std::string_view keptPart_;
  std::shared_ptr<const KeptAnswer> answer_;
};

// Sends length bytes of the file from offset; false when the socket failed or the file
// ended early (the promised length is then broken and the connection must close).
bool sendFile(TimedStream& stream, int file, std::int64_t offset, std::int64_t length) {
  auto position = static_cast<off_t>(offset);
  std::int64_t left = length;
  while (left > 0) {
    const ssize_t n = ::sendfile(stream.Fd(), file, &position,
                                 static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      beast::error_code ec;
      if (!stream.Wait(POLLOUT, ec)) return false;
      continue;
    }
    if (n <= 0) return false;
    stream.Moved(static_cast<std::size_t>(n));
    left -= n;
  }
  return true;
}

// Sends a streamed body's pieces as they are produced, as chunks or, for an HTTP/1.0
// client, as they are (the connection's end then ends the body). False when the socket
// failed or the producer gave up: the answer is then incomplete and the connection must
// close without the last chunk, so the client sees the body cut short (an HTTP/1.0
// client cannot be told).
bool sendStream(TimedStream& stream, const BodySource& next, bool chunked, beast::error_code& ec) {
  std::string piece;
  char size[24];
  for (;;) {
    piece.clear();
    const Piece p = next(piece);
    if (p == Piece::Failed) return false;
    if (!piece.empty()) {
      if (chunked) {
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        const std::array<asio::const_buffer, 3> buffers = {
            asio::buffer(size, static_cast<std::size_t>(n)), asio::buffer(piece),
            asio::buffer("\r\n", 2)};
        asio::write(stream, buffers, ec);
      } else {
        asio::write(stream, asio::buffer(piece), ec);
      }
      if (ec) return false;
    }
    if (p == Piece::Last) break;
  }
  if (chunked) asio::write(stream, asio::buffer("0\r\n\r\n", 5), ec);
  return !ec;
}

struct Answer {
  bool keepAlive = true;
  bool http10 = false;
  bool head = false;
};

// The head of a buffered response: status line, the handler's headers (made safe), Date,
// Content-Type from the body when none was set, Content-Length or chunks.
struct Head {
  std::string text;
  bool keepAlive = true;
  bool streamed = false;
  bool chunked = false;
  bool bodyAllowed = true;
};

Head answerHead(const ServerResponse& w, const Answer& a) {
  int status = w.status == 0 ? 200 : w.status;
  if (status < 100 || status > 999) status = 500;
  const bool bodyAllowed = BodyAllowed(status);
  bool keepAlive = a.keepAlive;
  const bool streamed = bodyAllowed && w.Source() != nullptr;
  // A streamed body's length is not known: chunks tell HTTP/1.1 where it ends; an
  // HTTP/1.0 client learns it from the connection's end.
  const bool chunked = streamed && !a.http10;
  if (streamed && a.http10) keepAlive = false;

  // A kept answer's lines were written when it was made, by the same rules.
  const HeaderLines written = w.Kept() ? HeaderLines{} : WriteHeaderLines(w.headers);
  const HeaderLines& lines = w.Kept() ? w.Kept()->Lines() : written;
  if (lines.close) keepAlive = false;

  using namespace std::string_view_literals;
  std::string head;
  head.reserve(256 + lines.text.size());
  head.append("HTTP/1.1 "sv);
  appendNumber(head, status);
  head.push_back(' ');
  head.append(reasonPhrase(status));
  head.append("\r\n"sv);
  head.append(lines.text);
  if (!lines.hasDate) {
    head.append("Date: "sv);
    head.append(currentDate());
    head.append("\r\n"sv);
  }
  if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n"sv);
  } else if (bodyAllowed && !streamed) {
    head.append("Content-Length: "sv);
    appendNumber(head, static_cast<std::int64_t>(w.Body().size()) + w.FileLength());
    head.append("\r\n"sv);
  }
  if (!keepAlive) {
    head.append("Connection: close\r\n"sv);
  } else if (a.http10) {
    head.append("Connection: keep-alive\r\n"sv);
  }
  head.append("\r\n"sv);
  return Head{.text = std::move(head),
              .keepAlive = keepAlive,
              .streamed = streamed,
              .chunked = chunked,
              .bodyAllowed = bodyAllowed};
}

// Writes the buffered response: its head, and the body unless the request was HEAD.
// Returns whether the connection stays open.
bool writeResponse(TimedStream& stream, const ServerResponse& w, const Answer& a,
                   beast::error_code& ec) {
  const Head h = answerHead(w, a);
  const std::string& head = h.text;
  const bool keepAlive = h.keepAlive;
  const bool bodyAllowed = h.bodyAllowed;
  stream.ByProgress();
  if (h.streamed) {
    // What was written before the stream began goes first, as a piece of its own.
    std::string before(w.Body());
    BodySource next = [&before, &w](std::string& out) {
      if (before.empty()) return w.Source()(out);
      out.swap(before);
      return Piece::More;
    };
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    if (a.head) return keepAlive;
    return sendStream(stream, next, h.chunked, ec) && keepAlive;
  }

  const bool sendBody = bodyAllowed && !a.head;
  stream.WriteAll({head, sendBody ? w.Body() : std::string_view()}, ec);
  if (ec) return false;
  if (bodyAllowed && !a.head && w.FileLength() > 0 &&
      !sendFile(stream, w.File(), w.FileOffset(), w.FileLength())) {
    return false;
  }
  return keepAlive;
}

// ---- one connection ----

std::string formatAddress(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    const int port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  return "unknown";
}

// A message the parser refused, as opposed to a connection that ended.
bool isParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Over a cap: a short 503 and the connection closed, without waiting for the client (the
// answer fits any fresh socket's buffer). What the client sent already is read first, so
// closing does not reset the connection under the answer.
void refuse(int fd) {
  static constexpr std::string_view body = "503 Service Unavailable\n";
  static const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nRetry-After: 10\r\nConnection: close\r\n\r\n" +
      std::string(body);
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::array<char, 4096> sink;
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) break;
  }
  ::close(fd);
}

// Longer paths are refused before routing: no page has one, and each would cost every
// lookup on the way.
constexpr std::size_t kMaxPathBytes = 8 * 1024;

void runHandler(const Handler& handler, ServerResponse& w, const Request& r) {
  std::string what;
  try {
    handler(w, r);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::Print("http: panic serving " + r.remoteAddr + ": " + what);
  w.Reset();
  Error(w, "Internal Server Error", 500);
}

// sendfile to a client that left raises SIGPIPE, which would end the process; blocked
// on the server's threads, the call fails with EPIPE and only that connection ends.
void blockBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Threads that run handlers and send answers, started as requests need them: a thread is
// taken only by a connection whose request is complete, and one left without work for a
// while ends (a few stay).
class Workers {
 public:
  explicit Workers(std::size_t stackBytes) : stackBytes_(stackBytes) {}

  // False when no thread could take the job.
  bool Run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      // Woken after the lock is let go, so the worker does not wake only to wait for it.
      lock.unlock();
      cv_.notify_one();
      return true;
    }
    ++threads_;
    lock.unlock();
    if (start()) return true;
    lock.lock();
    --threads_;
    if (threads_ > 0) return true;  // a busy one takes it when done
    jobs_.pop_back();
    return false;
  }

 private:
  static constexpr std::size_t kKept = 8;
  static constexpr auto kIdleEnd = std::chrono::seconds(30);

  bool start() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr,
                              std::max(stackBytes_, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &Workers::main, this);
    pthread_attr_destroy(&attr);
    return rc == 0;
  }

  static void* main(void* self) {
    blockBrokenPipe();
    static_cast<Workers*>(self)->work();
    return nullptr;
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        const bool woken = cv_.wait_for(lock, kIdleEnd, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken && threads_ > kKept) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job answers its own failures; nothing ends the thread.
      }
      job = nullptr;
      lock.lock();
    }
  }

  const std::size_t stackBytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

struct Conn;

// Connections open at once, in all and per client network, and those among them that
// have not yet had a request read whole, oldest first: at the total cap the oldest of
// those gives way to a newcomer, so that a flood of connections that never finish a
// request cannot keep out those that do.
class Registry {
 public:
  Registry(std::size_t total, std::size_t perClient) : maxTotal_(total), maxPerClient_(perClient) {}

  // False when a cap is reached and no connection can give way.
  bool Enter(Conn& c);
  // The connection's first request was read whole: it no longer gives way.
  void Completed(Conn& c);
  // Gives the connection's place back and closes its socket.
  void Leave(Conn& c);

 private:
  void release(Conn& c);  // with mu_ held

  const std::size_t maxTotal_;
  const std::size_t maxPerClient_;
  std::mutex mu_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> open_;
  std::list<Conn*> unserved_;
};

// Everything one Serve call shares with its connections.
struct Shared {
  Shared(Handler h, ServerOptions o, std::size_t maxTotal)
      : handler(std::move(h)),
        options(std::move(o)),
        registry(maxTotal, options.maxConnectionsPerClient),
        workers(options.threadStackBytes) {}
  // The event loops; each connection stays on one of them, taken in turn.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  const Handler handler;
  const ServerOptions options;
  Registry registry;
  Workers workers;
};

// One request being read: the parser writes into the request.
struct Exchange {
  explicit Exchange(std::uint32_t headerLimit) : parser(request) {
    parser.header_limit(headerLimit);
    parser.body_limit(boost::none);  // the body streams through the form reader, bounded there
  }
  Request request;
  RequestParser parser;
};

// A connection. The event loop owns it while it waits for a request, reads one, or says
// a last word before closing; a worker owns it from a request read whole until its answer
// is sent. Only the owner touches it (the registry may shut its socket down, never close
// it).
struct Conn : std::enable_shared_from_this<Conn> {
  enum class Phase { Idle, Header, Body, Busy, Lingering, Closed };

  Conn(std::shared_ptr<Shared> s, asio::io_context& loop)
      : shared(std::move(s)), io(loop), socket(loop), timer(loop) {}
  ~Conn() {
    if (socket.is_open()) shared->registry.Leave(*this);
  }

  std::shared_ptr<Shared> shared;
  asio::io_context& io;  // the connection's event loop
  tcp::socket socket;
  asio::steady_timer timer;
  sockaddr_storage peer{};
  std::string network;  // ClientNetwork of the peer
  std::string remoteAddr;
  bool capped = true;    // counts against the cap per client
  bool trusted = false;  // the peer is the trusted proxy

  Phase phase = Phase::Idle;
  beast::flat_buffer buffer;
  std::unique_ptr<Exchange> exchange;
  // The time limit of the present phase; the timer wakes at armedAt or earlier.
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armedAt = Clock::time_point::max();
  std::uint64_t timerGeneration = 0;
  // A body's progress, for its time limits.
  Clock::time_point bodyStart, bodyEnd, lastMove;
  std::size_t bodyMoved = 0;
  // Bytes read and thrown away before a close.
  std::size_t drained = 0;
  Clock::time_point lingerEnd;

  // The registry was told of its first request read whole; the owner's alone, so that later
  // requests take no lock for it.
  bool told = false;
  // With the registry's lock held.
  bool counted = false;
  bool unserved = false;
  std::list<Conn*>::iterator unservedAt;
};

bool Registry::Enter(Conn& c) {
  std::lock_guard lock(mu_);
  if (c.capped && maxPerClient_ > 0) {
    const auto it = open_.find(c.network);
    if (it != open_.end() && it->second >= maxPerClient_) return false;
  }
  if (total_ >= maxTotal_) {
    if (unserved_.empty()) return false;
    Conn& oldest = *unserved_.front();
    release(oldest);
    // Its owner sees the end and closes it.
    ::shutdown(oldest.socket.native_handle(), SHUT_RDWR);
  }
  if (c.capped && maxPerClient_ > 0) ++open_[c.network];
  ++total_;
  c.counted = true;
  c.unserved = true;
  c.unservedAt = unserved_.insert(unserved_.end(), &c);
  return true;
}

void Registry::Completed(Conn& c) {
  std::lock_guard lock(mu_);
  if (!c.unserved) return;
  unserved_.erase(c.unservedAt);
  c.unserved = false;
}

void Registry::release(Conn& c) {
  if (c.unserved) {
    unserved_.erase(c.unservedAt);
    c.unserved = false;
  }
  if (!c.counted) return;
  c.counted = false;
  --total_;
  if (!c.capped || maxPerClient_ == 0) return;
  const auto it = open_.find(c.network);
  if (it != open_.end() && --it->second == 0) open_.erase(it);
}

void Registry::Leave(Conn& c) {
  std::lock_guard lock(mu_);
  release(c);
  beast::error_code ec;
  c.socket.close(ec);  // under the lock: no shutdown meets a number reused
}

using ConnPtr = std::shared_ptr<Conn>;

// The client a request speaks for: the peer, or behind the trusted proxy the last
// address of X-Forwarded-For (the one the proxy itself saw), with the scheme it reports.
// A proxy that adds a line of its own after the client's counts too: the last line's.
void setClient(Request& r, const Conn& c) {
  r.client = c.network;
  if (!c.trusted) return;
  std::string_view forwarded;
  for (const auto& [name, value] : r.headers) {
    if (text::EqualFold(name, "X-Forwarded-For")) forwarded = value;
  }
  const auto comma = forwarded.rfind(',');
  if (comma != std::string_view::npos) forwarded.remove_prefix(comma + 1);
  if (auto network = ClientNetwork(text::Trim(forwarded)); !network.empty()) {
    r.client = std::move(network);
  }
  r.secure = text::EqualFold(text::Trim(r.Header("X-Forwarded-Proto")), "https");
}

void awaitRequest(const ConnPtr& c);
void readHeader(const ConnPtr& c, bool readable);
void readBody(const ConnPtr& c);
void linger(const ConnPtr& c);

void closeConn(const ConnPtr& c) {
  if (c->phase == Conn::Phase::Closed) return;
  c->phase = Conn::Phase::Closed;
  c->exchange.reset();
  c->timer.cancel();
  c->shared->registry.Leave(*c);
}

void onTimeout(const ConnPtr& c);

// The timer wakes once the present phase's limit has passed (a limit moved later is
// waited for anew; one moved earlier arms the timer again).
void arm(const ConnPtr& c) {
  const std::uint64_t generation = ++c->timerGeneration;
  c->armedAt = c->deadline;
  if (c->deadline == Clock::time_point::max()) {
    c->timer.cancel();
    return;
  }
  c->timer.expires_at(c->deadline);
  c->timer.async_wait([c, generation](const beast::error_code&) {
    if (generation != c->timerGeneration || c->phase == Conn::Phase::Closed) return;
    c->armedAt = Clock::time_point::max();
    if (Clock::now() < c->deadline) {
      arm(c);
      return;
    }
    onTimeout(c);
  });
}

void setDeadline(const ConnPtr& c, Clock::time_point deadline) {
  c->deadline = deadline;
  if (deadline < c->armedAt) arm(c);
}

// A body's limit: a byte within the progress limit, the minimum rate, the whole deadline.
void setBodyDeadline(const ConnPtr& c) {
  const ServerOptions& o = c->shared->options;
  setDeadline(c, std::min({c->bodyEnd, c->lastMove + o.progressTimeout,
                           RateDeadline(o, c->bodyStart, c->bodyMoved)}));
}

// Answers a request that cannot be served (sent at once without waiting: it fits any
// socket's buffer, or the client is not reading and is not waited for), then closes.
void reject(const ConnPtr& c, int status, std::string_view text) {
  beast::error_code ec;
  c->socket.cancel(ec);
  ServerResponse w;
  Error(w, text, status);
  const Head h = answerHead(w, Answer{.keepAlive = false});
  const std::string bytes = h.text + w.body;
  const ssize_t n =
      ::send(c->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(bytes.size())) {
    closeConn(c);
    return;
  }
  linger(c);
}

// Stops sending, then reads what the client still sends for a little while: closing with
// unread bytes would reset the connection and could destroy the answer in flight.
void drain(const ConnPtr& c) {
  // Thrown away, so one buffer serves every connection of a loop's thread.
  thread_local std::array<char, 16 * 1024> sink;
  if (c->drained >= (std::size_t{4} << 20)) {
    closeConn(c);
    return;
  }
  setDeadline(c, std::min(c->lingerEnd, Clock::now() + std::chrono::seconds(1)));
  c->socket.async_read_some(asio::buffer(sink), [c](const beast::error_code& ec, std::size_t n) {
    if (c->phase != Conn::Phase::Lingering) return;
    if (ec) {
      closeConn(c);
      return;
    }
    c->drained += n;
    drain(c);
  });
}

void linger(const ConnPtr& c) {
  c->phase = Conn::Phase::Lingering;
  c->exchange.reset();
  beast::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    closeConn(c);
    return;
  }
  c->drained = 0;
  c->lingerEnd = Clock::now() + std::chrono::seconds(5);
  drain(c);
}

void onTimeout(const ConnPtr& c) {
  beast::error_code ec;
  switch (c->phase) {
    case Conn::Phase::Header:
      reject(c, 408, "408 Request Timeout");
      return;
    case Conn::Phase::Idle:  // an idle connection ends quietly
    case Conn::Phase::Body:  // a body that stopped moving, or too slowly, too
    case Conn::Phase::Lingering:
      c->socket.cancel(ec);
      closeConn(c);
      return;
    case Conn::Phase::Busy:
    case Conn::Phase::Closed:
      return;
  }
}

// What ended a read of the request: a close that needs no answer, or one that does.
void readFailed(const ConnPtr& c, const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    reject(c, 431, "431 Request Header Fields Too Large");
  } else if (isParseError(ec)) {
    reject(c, 400, "400 Bad Request");  // a chunk line or trailer over its limit too
  } else {
    closeConn(c);  // the client closed or the connection failed
  }
}

// Takes in what one read brought; false when the connection ended (it is closed then).
bool received(const ConnPtr& c, const beast::error_code& ec, std::size_t n) {
  c->buffer.commit(n);
  if (ec == asio::error::eof) {
    RequestParser& parser = c->exchange->parser;
    if (!parser.got_some()) {
      closeConn(c);
      return false;
    }
    beast::error_code eof;
    parser.put_eof(eof);
    if (eof) {
      closeConn(c);  // gone during a request
      return false;
    }
    return true;
  }
  if (ec) {
    closeConn(c);
    return false;
  }
  return true;
}

void work(const ConnPtr& c);
bool answerAtOnce(const ConnPtr& c);

// The request is read whole: a worker runs its handler and sends the answer, unless the
// handler answered it on the loop from memory.
void dispatch(const ConnPtr& c) {
  Request& r = c->exchange->request;
  auto target = ParseTarget(r.target);
  if (!target) {
    reject(c, 400, "400 Bad Request");
    return;
  }
  r.path = std::move(target->path);
  r.rawQuery = std::move(target->rawQuery);
  r.remoteAddr = c->remoteAddr;
  setClient(r, *c);
  r.form = c->exchange->parser.TakeForm();
  if (!c->told) {
    c->shared->registry.Completed(*c);
    c->told = true;
  }
  c->phase = Conn::Phase::Busy;
  setDeadline(c, Clock::time_point::max());
  if (c->shared->options.answersAtOnce && answerAtOnce(c)) return;
  if (!c->shared->workers.Run([c] { work(c); })) {
    log::Print("http: cannot start a thread for a request; answered 503");
    reject(c, 503, "503 Service Unavailable");
  }
}

void readBody(const ConnPtr& c) {
  beast::error_code ec;
  RequestParser& parser = c->exchange->parser;
  switch (feed(parser, c->buffer, false, ec)) {
    case Fed::Failed:
      readFailed(c, ec);
      return;
    case Fed::Done:
      dispatch(c);
      return;
    case Fed::More:
      break;
  }
  if (c->buffer.size() >= kMaxFramingBytes) {
    readFailed(c, bhttp::error::buffer_overflow);
    return;
  }
  const std::size_t size = readSize(c->buffer, kMaxFramingBytes);
  c->socket.async_read_some(c->buffer.prepare(size),
                            [c](const beast::error_code& ec, std::size_t n) {
                              if (c->phase != Conn::Phase::Body) return;
                              if (!received(c, ec, n)) return;
                              c->bodyMoved += n;
                              c->lastMove = Clock::now();
                              setBodyDeadline(c);
                              readBody(c);
                            });
}

void headerDone(const ConnPtr& c) {
  RequestParser& parser = c->exchange->parser;
  if (parser.Ambiguous()) {
    reject(c, 400, "400 Bad Request");
    return;
  }
  if (parser.UnknownTransferCoding()) {
    reject(c, 501, "501 Not Implemented");
    return;
  }
  const ServerOptions& o = c->shared->options;
  c->phase = Conn::Phase::Body;
  c->bodyStart = c->lastMove = Clock::now();
  c->bodyEnd = c->bodyStart + o.transferDeadline;
  c->bodyMoved = 0;
  setBodyDeadline(c);
  if (parser.Version() >= 11 && parser.ExpectsContinue() && !parser.is_done()) {
    static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(c->socket, asio::buffer(goOn.data(), goOn.size()),
                      [c](const beast::error_code& ec, std::size_t) {
                        if (c->phase != Conn::Phase::Body) return;
                        if (ec) {
                          closeConn(c);
                          return;
                        }
                        readBody(c);
                      });
    return;
  }
  readBody(c);
}

// readable: the socket was just reported readable, so its bytes are read at once rather than
// by a read queued in the loop.
void readHeader(const ConnPtr& c, bool readable) {
  beast::error_code ec;
  RequestParser& parser = c->exchange->parser;
  switch (feed(parser, c->buffer, true, ec)) {
    case Fed::Failed:
      readFailed(c, ec);
      return;
    case Fed::Done:
      headerDone(c);
      return;
    case Fed::More:
      break;
  }
  const std::size_t size = readSize(c->buffer, c->shared->options.maxHeaderBytes);
  if (size == 0) {
    readFailed(c, bhttp::error::header_limit);
    return;
  }
  if (readable) {
    const std::size_t n = c->socket.read_some(c->buffer.prepare(size), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      if (received(c, ec, n)) readHeader(c, false);
      return;
    }
  }
  c->socket.async_read_some(c->buffer.prepare(size),
                            [c](const beast::error_code& ec, std::size_t n) {
                              if (c->phase != Conn::Phase::Header) return;
                              if (received(c, ec, n)) readHeader(c, false);
                            });
}

std::uint32_t headerLimit(const ServerOptions& o) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(o.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max()));
}

// A request's header has a deadline from its first byte, so a trickle cannot hold a
// connection for ever.
void beginRequest(const ConnPtr& c, bool readable) {
  c->phase = Conn::Phase::Header;
  c->exchange = std::make_unique<Exchange>(headerLimit(c->shared->options));
  setDeadline(c, Clock::now() + c->shared->options.headerTimeout);
  readHeader(c, readable);
}

// Waiting for a request costs the loop a registration, no thread and no buffer; an idle
// connection ends quietly.
void awaitRequest(const ConnPtr& c) {
  c->phase = Conn::Phase::Idle;
  c->exchange.reset();
  if (c->buffer.size() > 0) {
    beginRequest(c, false);
    return;
  }
  c->buffer.shrink_to_fit();
  setDeadline(c, Clock::now() + c->shared->options.idleTimeout);
  c->socket.async_wait(tcp::socket::wait_read, [c](const beast::error_code& ec) {
    if (c->phase != Conn::Phase::Idle) return;
    if (ec) {
      closeConn(c);
      return;
    }
    beginRequest(c, true);
  });
}

// What follows an answer on its connection.
enum class Then { Next, Linger, Close };

// After an answer sent whole: the next request when the connection stays open; else a
// linger when the client sent requests ahead, which are left unanswered, so that the last
// answer arrives; else the close.
Then afterAnswer(const ConnPtr& c, bool keepAlive) {
  if (keepAlive) return Then::Next;
  beast::error_code ec;
  if (c->buffer.size() > 0 || c->socket.available(ec) > 0) return Then::Linger;
  return Then::Close;
}

// On the loop: what follows an answer.
void carryOn(const ConnPtr& c, Then then) {
  switch (then) {
    case Then::Next:
      awaitRequest(c);
      return;
    case Then::Linger:
      linger(c);
      return;
    case Then::Close: {
      beast::error_code ec;
      c->socket.shutdown(tcp::socket::shutdown_send, ec);
      closeConn(c);
      return;
    }
  }
}

// The handler's answer to the request in c->exchange, written out.
Then answer(const ConnPtr& c) {
  Then then = Then::Close;
  try {
    Exchange& x = *c->exchange;
    ServerResponse w;
    if (x.request.path.size() > kMaxPathBytes) {
      Error(w, "414 URI Too Long", 414);
    } else {
      runHandler(c->shared->handler, w, x.request);
    }
    const Answer answer{.keepAlive = x.parser.keep_alive(),
                        .http10 = x.parser.Version() < 11,
                        .head = x.request.method == "HEAD"};
    TimedStream stream(c->socket, c->shared->options);
    beast::error_code ec;
    if (writeResponse(stream, w, answer, ec)) {
      then = Then::Next;
      if (c->buffer.size() == 0 && c->buffer.capacity() > 256 * 1024) c->buffer.shrink_to_fit();
    } else if (!ec) {
      then = afterAnswer(c, false);
    }
  } catch (...) {
    then = Then::Close;
  }
  return then;
}

// How long a worker that has answered waits for the client's next request on the same
// connection before it gives the connection back to the loop.
constexpr auto kNextRequestWait = std::chrono::microseconds(200);

// A keep-alive client that sends its next request at once has it answered by the worker that
// answered the last one, sparing the two hand-overs (to the loop and back to a worker) that
// otherwise cost most of a small answer. Only a request that is there whole within the wait,
// header and body, with nothing the loop's phases watch (no 100-continue, nothing the header
// checks refuse), is taken so; for anything else the bytes read stay in the connection's buffer
// and the loop reads the request from them as ever. True when c->exchange holds the request.
bool nextRequestAtHand(const ConnPtr& c) {
  if (c->buffer.size() == 0) {
    const int fd = c->socket.native_handle();
    pollfd ready{fd, POLLIN, 0};
    const timespec wait{0, std::chrono::nanoseconds(kNextRequestWait).count()};
    if (::ppoll(&ready, 1, &wait, nullptr) != 1 || (ready.revents & POLLIN) == 0) return false;
    const std::size_t size = readSize(c->buffer, c->shared->options.maxHeaderBytes);
    if (size == 0) return false;
    const ssize_t n = ::recv(fd, c->buffer.prepare(size).data(), size, MSG_DONTWAIT);
    if (n <= 0) return false;  // an end or a failure: the loop sees it again
    c->buffer.commit(static_cast<std::size_t>(n));
  }
  // Parsed from a copy, so that the loop still has every byte when this gives up.
  beast::flat_buffer copy;
  copy.commit(asio::buffer_copy(copy.prepare(c->buffer.size()), c->buffer.data()));
  auto x = std::make_unique<Exchange>(headerLimit(c->shared->options));
  RequestParser& parser = x->parser;
  beast::error_code ec;
  if (feed(parser, copy, true, ec) != Fed::Done) return false;
  if (parser.Ambiguous() || parser.UnknownTransferCoding() || parser.ExpectsContinue()) {
    return false;
  }
  if (feed(parser, copy, false, ec) != Fed::Done) return false;
  Request& r = x->request;
  auto target = ParseTarget(r.target);
  if (!target) return false;
  c->buffer.consume(c->buffer.size() - copy.size());
  r.path = std::move(target->path);
  r.rawQuery = std::move(target->rawQuery);
  r.remoteAddr = c->remoteAddr;
  setClient(r, *c);
  r.form = parser.TakeForm();
  c->exchange = std::move(x);
  return true;
}

// On a worker, after an answer: each next request the client sends at once is answered
// too; then the connection goes back to the loop to wait for the next request, to linger,
// or to close.
void workOn(const ConnPtr& c, Then then) {
  while (then == Then::Next && nextRequestAtHand(c)) {
    then = answer(c);
    c->exchange.reset();
  }
  asio::post(c->io, [c, then] {
    if (c->phase == Conn::Phase::Busy) carryOn(c, then);
  });
}

// On a worker: the handler's answer to the request read whole, and what follows it.
void work(const ConnPtr& c) {
  const Then then = answer(c);
  c->exchange.reset();
  workOn(c, then);
}

// On the loop, for a handler that honours ResponseWriter::AtOnce: its answer from memory,
// sent as far as the socket takes it without waiting, the rest by a worker under the time
// limits of any answer. False when the handler declined (or threw: a worker then answers
// 500 and logs it as ever); nothing was sent then.
bool answerAtOnce(const ConnPtr& c) {
  Exchange& x = *c->exchange;
  if (x.request.path.size() > kMaxPathBytes) return false;
  auto w = std::make_shared<ServerResponse>();
  w->atOnce = true;
  try {
    c->shared->handler(*w, x.request);
  } catch (...) {
    return false;
  }
  if (w->declined) return false;
  const Answer a{.keepAlive = x.parser.keep_alive(),
                 .http10 = x.parser.Version() < 11,
                 .head = x.request.method == "HEAD"};
  c->exchange.reset();
  Head h = answerHead(*w, a);
  const bool sendBody = h.bodyAllowed && !a.head;
  const std::string_view body = sendBody ? w->Body() : std::string_view();
  std::array<iovec, 2> iov{iovec{h.text.data(), h.text.size()},
                           iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = body.empty() ? 1 : 2;
  ssize_t n = 0;
  do {
    n = ::sendmsg(c->socket.native_handle(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    closeConn(c);
    return true;
  }
  const auto sent = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  if (sent == h.text.size() + body.size()) {
    const Then then = afterAnswer(c, h.keepAlive);
    if (then == Then::Next && c->buffer.size() > 0) {
      // A request the client sent ahead waits its turn behind the other connections, so
      // that no pipeline holds the loop.
      asio::post(c->io, [c] {
        if (c->phase == Conn::Phase::Busy) awaitRequest(c);
      });
      return true;
    }
    carryOn(c, then);
    return true;
  }
  const bool keepAlive = h.keepAlive;
  const bool started =
      c->shared->workers.Run([c, w, sent, keepAlive, sendBody, head = std::move(h.text)] {
        std::string_view rest[2] = {head, sendBody ? w->Body() : std::string_view()};
        const std::size_t inHead = std::min(sent, rest[0].size());
        rest[0].remove_prefix(inHead);
        rest[1].remove_prefix(sent - inHead);
        TimedStream stream(c->socket, c->shared->options);
        stream.ByProgress();
        beast::error_code ec;
        stream.WriteAll({rest[0], rest[1]}, ec);
        workOn(c, ec ? Then::Close : afterAnswer(c, keepAlive));
      });
  if (!started) {
    // Part of the answer is out: nothing else can follow it.
    log::Print("http: cannot start a thread to send an answer; the connection is closed");
    closeConn(c);
  }
  return true;
}

bool temporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

bool exhaustionError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

Result<int> openSocket(int family, const sockaddr* address, socklen_t length,
                       const std::string& prefix) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(prefix + "socket: " + errnoText(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    const int off = 0;  // one socket for IPv6 and IPv4 alike
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, address, length) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(prefix + "bind: " + errnoText(err),
                err == EADDRINUSE ? ErrorKind::kAddressInUse : ErrorKind::kUnknown);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(prefix + "listen: " + errnoText(err));
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
}

}  // namespace

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), addr_(std::move(other.addr_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    addr_ = std::move(other.addr_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Listener> Listen(std::string_view addr) {
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(prefix + "address " + std::string(addr) + ": missing port in address");
  }
  std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
      std::stoi(port) > 65535) {
    return Fail(prefix + "address " + std::string(addr) + ": invalid port");
  }
  const auto portNumber = static_cast<std::uint16_t>(std::stoi(port));

  Result<int> fd = Fail("");
  if (host.empty()) {
    // Every local address: IPv6 with IPv4 mapped in where the system has IPv6, else IPv4.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(portNumber);
    fd = openSocket(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, prefix);
    if (!fd) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(portNumber);
      auto fd4 = openSocket(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, prefix);
      // A port taken is reported as such, not as a missing IPv6.
      if (fd4 || fd.error().kind != ErrorKind::kAddressInUse) {
        fd = std::move(fd4);
      }
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return Fail(prefix + "lookup " + host + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    fd = openSocket(found->ai_family, found->ai_addr, found->ai_addrlen, prefix);
  }
  if (!fd) return std::unexpected(fd.error());
  return Listener(*fd, boundPort(*fd), std::string(addr));
}

Result<void> Serve(Listener listener, Handler handler, ServerOptions options) {
  const std::size_t maxTotal =
      options.maxConnections > 0 ? options.maxConnections : DefaultMaxConnections();
  const std::string trustedProxy =
      options.trustedProxy.empty() ? std::string() : AddressText(options.trustedProxy);
  // Lives as long as the process: connections and workers may outlast this call.
  const auto shared = std::make_shared<Shared>(std::move(handler), std::move(options), maxTotal);
  std::size_t loops = shared->options.eventLoops;
  if (loops == 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    loops = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                ? static_cast<std::size_t>(CPU_COUNT(&cpus))
                : std::max(1U, std::thread::hardware_concurrency());
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(loops, 1); ++i) {
    shared->loops.push_back(std::make_unique<asio::io_context>(1));
    // A timer makes the loop open its descriptors (epoll and its wakers) now, not at its
    // first connection, which may come when the file limit leaves none.
    asio::steady_timer opened(*shared->loops.back());
  }
  for (const auto& loop : shared->loops) {
    std::thread([shared, io = loop.get()] {
      blockBrokenPipe();
      const auto guard = asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A connection's failure ends that connection only (its handler threw past us).
        }
      }
    }).detach();
  }
  std::size_t turn = 0;
  // Held back for the moment the file limit is reached anyway: closed, it lets one
  // waiting connection be accepted and refused, so the backlog neither stalls nor spins.
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int delayMs = 0;
  for (;;) {
    auto c = std::make_shared<Conn>(shared, *shared->loops[turn]);
    socklen_t length = sizeof c->peer;
    const int fd =
        ::accept4(listener.fd_, reinterpret_cast<sockaddr*>(&c->peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (temporaryAcceptError(err)) continue;
      if ((err == EMFILE || err == ENFILE) && spare >= 0) {
        ::close(spare);
        const int extra = ::accept4(listener.fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (extra >= 0) refuse(extra);
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      if (exhaustionError(err)) {
        delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
        log::Print("http: Accept error: " + errnoText(err) + "; retrying in " +
                   std::to_string(delayMs) + "ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        continue;
      }
      return Fail("accept tcp " + listener.addr_ + ": " + errnoText(err));
    }
    delayMs = 0;
    c->network = ClientNetwork(c->peer);
    c->trusted = !trustedProxy.empty() && AddressText(c->peer) == trustedProxy;
    c->capped = !c->trusted;
    c->remoteAddr = formatAddress(c->peer);
    if (!shared->registry.Enter(*c)) {
      refuse(fd);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Keep-alive probes find peers that vanished (a phone leaving the network) sooner
    // than the time limits would.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    beast::error_code ec;
    c->socket.assign(c->peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (!ec) c->socket.non_blocking(true, ec);
    if (ec) {
      if (!c->socket.is_open()) ::close(fd);
      shared->registry.Leave(*c);
      continue;
    }
    turn = (turn + 1) % shared->loops.size();
    asio::post(c->io, [c] { awaitRequest(c); });
  }
}

std::size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t DefaultMaxConnections() {
  // Waiting connections hold no thread: on a large file limit, memory bounds the count
  // (100,000 idle connections take well under 300 MB).
  constexpr std::size_t kMost = 200'000;
  constexpr std::size_t kReserve = 256;  // database pool, templates, log, listener, spare
  rlimit limit{};
  std::size_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    files = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                            : static_cast<std::size_t>(limit.rlim_cur);
  }
  if (files < kReserve + 64) return 32;
  return std::min(kMost, (files - kReserve) / 2);
}

Result<void> ListenAndServe(std::string_view addr, Handler handler, ServerOptions options) {
  auto listener = Listen(addr);
  if (!listener) return std::unexpected(listener.error());
  return Serve(std::move(*listener), std::move(handler), options);
}

}  // namespace platform::http
