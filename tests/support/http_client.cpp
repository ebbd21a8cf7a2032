/*
 * Sends HTTP requests through a blocking interface and hands back parsed answers. A request is
 * flattened to bytes, together with standard headers the caller left out, and written to the kept
 * connection or a new one; one answer is read back and its cookies go into the jar for later
 * requests. Connecting, writing and reading are asynchronous operations run to their end on the
 * connection's own io_context, because Beast's stream deadlines do not apply to blocking calls.
 * Raw requests bypass the jar and the kept connection.
 */
#include "tests/support/http_client.hpp"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>

namespace support::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool hasHeader(const Fields& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return true;
  }
  return false;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Encodes byte by byte, so a multi-byte character gives several escapes: "a b&c" becomes a+b%26c,
// and a UTF-8 ü becomes %C3%BC.
void appendEncoded(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Response::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) out.push_back(v);
  }
  return out;
}

std::string FormEncode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    appendEncoded(out, name);
    out.push_back('=');
    appendEncoded(out, value);
  }
  return out;
}

struct Client::Connection {
  // Declared before the stream, which runs on it and so must be destroyed first.
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Bytes read beyond one answer wait here for the next read, so the buffer lives as long as the
  // connection.
  beast::flat_buffer buffer;
  bool used = false;
};

namespace {
std::atomic<std::uint16_t> defaultPort{8080};
}  // namespace

// Read as a default argument each time a Client is made without a port, so a new value affects
// only clients made after it was set.
std::uint16_t DefaultPort() { return defaultPort; }
void SetDefaultPort(std::uint16_t port) { defaultPort = port; }

Client::Client(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

Client::~Client() = default;

void Client::SetSource(std::string address) {
  source_ = std::move(address);
  conn_.reset();
}

platform::Result<std::unique_ptr<Client::Connection>> Client::connect() {
  auto c = std::make_unique<Connection>();
  beast::error_code ec;
  tcp::resolver resolver(c->ioc);
  const auto endpoints = resolver.resolve(host_, std::to_string(port_), ec);
  if (ec) return platform::Fail("resolve " + host_ + ": " + ec.message());
  if (!source_.empty()) {
    // Bound before connecting, so the server sees the chosen loopback address.
    const auto ep = endpoints.begin()->endpoint();
    // bind needs an open socket, so it is opened by hand for the first resolved endpoint, the only
    // one tried on this path. Port 0 lets the system choose the local port.
    c->stream.socket().open(ep.protocol(), ec);
    if (!ec) c->stream.socket().bind(tcp::endpoint(asio::ip::make_address(source_, ec), 0), ec);
    if (ec) return platform::Fail("bind " + source_ + ": " + ec.message());
    beast::error_code result = asio::error::would_block;
    c->stream.expires_after(deadline_);
    // The overload for one endpoint keeps the bound socket; the one for a list closes the socket
    // before each attempt and would lose the binding.
    c->stream.async_connect(ep, [&](beast::error_code e) { result = e; });
    c->ioc.run();
    if (result)
      return platform::Fail("connect " + host_ + ":" + std::to_string(port_) + " from " + source_ +
                            ": " + result.message());
    return c;
  }
  beast::error_code result = asio::error::would_block;
  c->stream.expires_after(deadline_);
  c->stream.async_connect(endpoints,
                          [&](beast::error_code e, const tcp::endpoint&) { result = e; });
  c->ioc.run();
  if (result)
    return platform::Fail("connect " + host_ + ":" + std::to_string(port_) + ": " +
                          result.message());
  return c;
}

// Writes the bytes, then reads one answer, each under its own full deadline. Send looks for the
// "write:" prefix of the errors when it decides whether to retry, so the wording matters.
platform::Result<Response> Client::exchange(Connection& c, std::string_view bytes, bool head,
                                            bool readAfterWriteError) {
  c.used = true;
  beast::error_code result = asio::error::would_block;
  c.stream.expires_after(deadline_);
  asio::async_write(c.stream, asio::buffer(bytes.data(), bytes.size()),
                    [&](beast::error_code e, std::size_t) { result = e; });
  // A context whose run() has ended stays stopped; without restart() the next run() would return
  // at once and result would stay would_block.
  c.ioc.restart();
  c.ioc.run();
  // A server may answer and close before taking all of a request it refuses.
  if (result && !readAfterWriteError) return platform::Fail("write: " + result.message());

  beast::http::response_parser<beast::http::string_body> parser;
  // Beast's default limits would refuse large answers; the header may now take 64 * 1048576 =
  // 67108864 bytes.
  parser.header_limit(64u << 20);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // An answer to HEAD may give a Content-Length without a body; the parser would otherwise wait
  // for those bytes until the deadline.
  if (head) parser.skip(true);
  result = asio::error::would_block;
  c.stream.expires_after(deadline_);
  beast::http::async_read(c.stream, c.buffer, parser,
                          [&](beast::error_code e, std::size_t) { result = e; });
  c.ioc.restart();
  c.ioc.run();
  if (result) return platform::Fail("read: " + result.message());

  const auto& msg = parser.get();
  Response r;
  r.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = msg.body();
  r.keepAlive = msg.keep_alive();
  return r;
}

// Only the name identifies a cookie; Path and Domain are not kept. With "sid=abc; Path=/;
// Max-Age=0" the pair is sid and abc, and the Max-Age of 0 marks it cleared, so sid leaves the
// jar.
void Client::remember(const Response& r) {
  for (const auto& line : r.Headers("Set-Cookie")) {
    std::string_view rest(line);
    const auto semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = trim(pair.substr(0, eq));
    const std::string value = trim(pair.substr(eq + 1));
    bool cleared = value.empty();
    std::string_view attrs = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
    while (!attrs.empty()) {
      const auto next = attrs.find(';');
      const std::string attr = trim(attrs.substr(0, next));
      attrs = next == std::string_view::npos ? "" : attrs.substr(next + 1);
      const auto aeq = attr.find('=');
      const std::string key = attr.substr(0, aeq);
      const std::string val = aeq == std::string::npos ? "" : attr.substr(aeq + 1);
      if (equalFold(key, "max-age") && std::strtoll(val.c_str(), nullptr, 10) <= 0) cleared = true;
      if (equalFold(key, "expires") && val.find("1970") != std::string::npos) cleared = true;
    }
    if (cleared) {
      cookies_.erase(name);
    } else {
      cookies_[name] = value;
    }
  }
}

platform::Result<Response> Client::Send(const Request& request) {
  std::string bytes = request.method + " " + request.target + " HTTP/1.1\r\n";
  auto add = [&](std::string_view name, std::string_view value) {
    bytes.append(name);
    bytes.append(": ");
    bytes.append(value);
    bytes.append("\r\n");
  };
  // The caller's headers win: each one below is added only when the request lacks it. A given
  // Cookie header thus replaces the jar for this request instead of joining it.
  if (!hasHeader(request.headers, "Host")) add("Host", host_ + ":" + std::to_string(port_));
  if (!keepAlive_ && !hasHeader(request.headers, "Connection")) add("Connection", "close");
  if (!cookies_.empty() && !hasHeader(request.headers, "Cookie")) {
    std::string cookie;
    for (const auto& [name, value] : cookies_) {
      if (!cookie.empty()) cookie += "; ";
      cookie += name + "=" + value;
    }
    add("Cookie", cookie);
  }
  // These methods announce Content-Length: 0 even for an empty body; a GET without a body sends no
  // length.
  const bool sendsBody = !request.body.empty() || request.method == "POST" ||
                         request.method == "PUT" || request.method == "PATCH";
  if (sendsBody && !hasHeader(request.headers, "Content-Length") &&
      !hasHeader(request.headers, "Transfer-Encoding"))
    add("Content-Length", std::to_string(request.body.size()));
  for (const auto& [name, value] : request.headers) add(name, value);
  bytes.append("\r\n");
  bytes.append(request.body);
  const bool head = request.method == "HEAD";

  // A kept connection the server has closed in the meantime fails before any byte of the
  // answer arrives; one fresh attempt is then safe.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Noted before connecting, since conn_ is set either way afterwards and only an old connection
    // earns a second attempt.
    const bool reused = conn_ != nullptr;
    if (!conn_) {
      auto c = connect();
      if (!c) return std::unexpected(c.error());
      conn_ = std::move(*c);
    }
    auto r = exchange(*conn_, bytes, head, false);
    if (!r) {
      conn_.reset();
      const std::string& m = r.error().message;
      // Told from the error text: the prefix comes from exchange, the other two phrases from the
      // library and the system.
      const bool closedBefore = m.starts_with("write:") ||
                                m.find("end of stream") != std::string::npos ||
                                m.find("reset by peer") != std::string::npos;
      if (reused && attempt == 0 && closedBefore) continue;
      return r;
    }
    if (!keepAlive_ || !r->keepAlive) conn_.reset();
    remember(*r);
    return r;
  }
  // The continue needs attempt 0, so the second pass returns in every case and this line only
  // completes the function.
  return platform::Fail("unreachable");
}

platform::Result<Response> Client::Get(std::string target, Fields headers) {
  return Send(Request{"GET", std::move(target), std::move(headers), ""});
}

platform::Result<Response> Client::Post(std::string target, const Fields& form, Fields headers) {
  return Form("POST", std::move(target), form, std::move(headers));
}

platform::Result<Response> Client::Form(std::string method, std::string target, const Fields& form,
                                        Fields headers) {
  Request r{std::move(method), std::move(target), std::move(headers), FormEncode(form)};
  // A POST, PUT or PATCH gets the form type even without fields; another method gets it only with
  // fields.
  if (!form.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    if (!hasHeader(r.headers, "Content-Type"))
      r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  return Send(r);
}

platform::Result<Response> Client::Raw(std::string_view bytes) {
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  const bool head = bytes.starts_with("HEAD ");
  // The connection is a local, so the one kept for Send stays untouched. The last argument lets a
  // test read a refusal sent before the server had taken all the bytes.
  return exchange(**c, bytes, head, true);
}

}  // namespace support::http
