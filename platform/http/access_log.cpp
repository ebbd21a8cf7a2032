#include "platform/http/access_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform::http {

namespace {

// What nginx does with bytes a log line cannot hold as they are: quotes, backslashes,
// control and non-ASCII bytes become \xHH, so no request can forge a line or a field.
std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string_view withoutQuery(std::string_view s) { return s.substr(0, s.find_first_of("?#")); }

std::string field(std::string_view value) { return value.empty() ? "-" : escaped(value); }

// The client's address without its port ("[::1]:5000" and "127.0.0.1:5000" alike).
std::string_view hostOf(std::string_view remote) {
  if (remote.starts_with('[')) {
    const auto close = remote.find(']');
    return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
  }
  const auto colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

// Counts what the handler answers on its way through.
class Counting final : public ResponseWriter {
 public:
  explicit Counting(ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view n, std::string_view v) override { w_.SetHeader(n, v); }
  void AddHeader(std::string_view n, std::string_view v) override { w_.AddHeader(n, v); }
  void DeleteHeader(std::string_view n) override { w_.DeleteHeader(n); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  void Write(std::string_view bytes) override {
    wrote(bytes.size());
    w_.Write(bytes);
  }
  void WriteOwned(std::string bytes) override {
    wrote(bytes.size());
    w_.WriteOwned(std::move(bytes));
  }
  void WriteKept(std::shared_ptr<const std::string> bytes, std::size_t offset,
                 std::size_t length) override {
    wrote(length);
    w_.WriteKept(std::move(bytes), offset, length);
  }
  void WriteKeptAnswer(const std::shared_ptr<const KeptAnswer>& answer) override {
    wrote(answer->Body()->size());
    w_.WriteKeptAnswer(answer);
  }
  bool WriteFile(int fd, std::int64_t offset, std::int64_t length) override {
    if (!w_.WriteFile(fd, offset, length)) return false;
    wrote(static_cast<std::size_t>(length));
    return true;
  }
  void Stream(BodySource next) override {
    if (status_ == 0) status_ = 200;
    // Counted through a shared count: a server may run the source after this returns.
    w_.Stream([bytes = bytes_, next = std::move(next)](std::string& out) {
      const Piece p = next(out);
      *bytes += static_cast<std::int64_t>(out.size());
      return p;
    });
  }

  bool AtOnce() const override { return w_.AtOnce(); }
  void Decline() override {
    declined_ = true;
    w_.Decline();
  }

  int Status() const { return status_ == 0 ? 200 : status_; }
  std::int64_t Bytes() const { return *bytes_; }
  bool Declined() const { return declined_; }

 private:
  void wrote(std::size_t n) {
    if (status_ == 0) status_ = 200;
    *bytes_ += static_cast<std::int64_t>(n);
  }
  ResponseWriter& w_;
  int status_ = 0;
  bool declined_ = false;
  std::shared_ptr<std::atomic<std::int64_t>> bytes_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace

Result<std::shared_ptr<AccessLog>> AccessLog::Open(const std::string& where) {
  if (where == "-") return std::shared_ptr<AccessLog>(new AccessLog(STDERR_FILENO, false));
  const int fd = ::open(where.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    return Fail("QUENDRAL_ACCESS_LOG: cannot open " + where + ": " + std::strerror(errno) +
                ": create its directory and let this user write there, or set - for "
                "standard error");
  }
  return std::shared_ptr<AccessLog>(new AccessLog(fd, true));
}

AccessLog::AccessLog(int fd, bool owned) : fd_(fd), owned_(owned) {
  struct stat st {};
  regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

AccessLog::~AccessLog() {
  if (owned_) ::close(fd_);
}

void AccessLog::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses log lines, never answers
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string AccessLine(const Request& r, int status, std::int64_t bytes, long long epochSeconds) {
  const auto t = static_cast<std::time_t>(epochSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
  std::string line = field(hostOf(r.remoteAddr));
  line += " - - [";
  line += when;
  line += "] \"";
  line += escaped(r.method);
  line += ' ';
  line += escaped(withoutQuery(r.target));
  line += " HTTP/1.1\" ";
  line += std::to_string(status);
  line += ' ';
  line += std::to_string(bytes);
  line += " \"";
  line += field(withoutQuery(r.Header("Referer")));
  line += "\" \"";
  line += field(r.Header("User-Agent"));
  line += "\"\n";
  return line;
}

Handler AccessLogged(Handler next, std::shared_ptr<AccessLog> log) {
  return [next = std::move(next), log = std::move(log)](ResponseWriter& w, const Request& r) {
    // A line written on the event loop must not wait for a reader of a pipe or terminal.
    if (w.AtOnce() && !log->Regular()) {
      w.Decline();
      return;
    }
    Counting counted(w);
    try {
      next(counted, r);
    } catch (...) {
      // The server answers a handler that throws with 500; on the event loop it hands the
      // request to a worker instead, whose run writes the line.
      if (!w.AtOnce())
        log->Write(AccessLine(r, 500, 0, static_cast<long long>(std::time(nullptr))));
      throw;
    }
    if (counted.Declined()) return;  // the worker that answers it writes the line
    const std::int64_t bytes = r.method == "HEAD" ? 0 : counted.Bytes();
    log->Write(AccessLine(r, counted.Status(), bytes, static_cast<long long>(std::time(nullptr))));
  };
}

}  // namespace platform::http
