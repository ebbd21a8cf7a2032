#include "platform/http/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/http/date.hpp"
#include "platform/http/escape.hpp"
#include "platform/http/mime.hpp"
#include "platform/http/router.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/text.hpp"

namespace platform::http {
namespace {

// Files up to this size are kept in memory, together up to kCacheBytes.
constexpr std::size_t kCacheFileBytes = 1 << 20;
constexpr std::size_t kCacheBytes = 32 << 20;
// More ranges than this in one request are answered with the whole file.
constexpr std::size_t kMaxRanges = 100;
// Several ranges of a file too large to cache are answered whole past this total.
constexpr std::int64_t kMaxPartsBytes = 8 << 20;

void notFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

// The answer for a failed file system call, by its errno.
void fileError(ResponseWriter& w, int err) {
  // A name longer than the file system allows names no file that could exist.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) {
    notFound(w);
  } else if (err == EACCES || err == EPERM) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

// A redirect relative to the request's own path, query kept.
void localRedirect(ResponseWriter& w, const Request& r, std::string_view target) {
  std::string url = EscapePath(target);
  // A first segment holding ':' would read as a scheme.
  if (const auto colon = url.find(':'); colon != std::string::npos && url.find('/') > colon) {
    url.insert(0, "./");
  }
  if (!r.rawQuery.empty()) {
    url.push_back('?');
    url.append(EscapeRawQuery(r.rawQuery));
  }
  w.SetHeader("Location", url);
  w.WriteHeader(301);
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(std::string_view name) {
  const auto base = baseName(name);
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string{} : std::string(base.substr(dot));
}

// What tells one version of a file from another. The change time moves with every change
// of contents, owner or mode, also one that keeps the size and sets the modification time back.
struct FileInfo {
  std::int64_t size = 0;
  std::int64_t mtimeSeconds = 0;
  std::int64_t mtimeNanos = 0;
  std::int64_t ctimeSeconds = 0;
  std::int64_t ctimeNanos = 0;
  ino_t inode = 0;
  dev_t device = 0;
};

FileInfo infoOf(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          static_cast<std::int64_t>(st.st_ctim.tv_sec),
          static_cast<std::int64_t>(st.st_ctim.tv_nsec),
          st.st_ino,
          st.st_dev};
}

// ---- conditional requests ----

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Reads one entity tag at the front of s; s is advanced past it.
std::optional<EntityTag> readTag(std::string_view& s) {
  s = text::Trim(s);
  EntityTag tag;
  if (s.substr(0, 2) == "W/") {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() != '"') return std::nullopt;
  const auto close = s.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  tag.opaque = s.substr(0, close + 1);
  s.remove_prefix(close + 1);
  return tag;
}

// Whether a list of entity tags ("*" or tags separated by commas) names etag.
bool tagListMatches(std::string_view list, std::string_view etag, bool strong) {
  list = text::Trim(list);
  if (list == "*") return true;
  std::string_view ours = etag;
  const auto mine = readTag(ours);
  if (!mine) return false;
  while (!list.empty()) {
    const auto tag = readTag(list);
    if (!tag) return false;
    if (tag->opaque == mine->opaque && (!strong || (!tag->weak && !mine->weak))) return true;
    list = text::Trim(list);
    if (list.empty()) break;
    if (list.front() != ',') return false;
    list.remove_prefix(1);
  }
  return false;
}

enum class Precondition { proceed, notModified, failed };

// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, in that order.
Precondition checkPreconditions(const Request& r, std::string_view etag,
                                std::int64_t mtimeSeconds) {
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (const auto ifMatch = r.Header("If-Match"); !ifMatch.empty()) {
    if (!tagListMatches(ifMatch, etag, true)) return Precondition::failed;
  } else if (const auto since = ParseHTTPDate(r.Header("If-Unmodified-Since"))) {
    if (mtimeSeconds > *since) return Precondition::failed;
  }
  if (const auto ifNoneMatch = r.Header("If-None-Match"); !ifNoneMatch.empty()) {
    if (tagListMatches(ifNoneMatch, etag, false)) {
      return getOrHead ? Precondition::notModified : Precondition::failed;
    }
  } else if (getOrHead) {
    if (const auto since = ParseHTTPDate(r.Header("If-Modified-Since"))) {
      if (mtimeSeconds <= *since) return Precondition::notModified;
    }
  }
  return Precondition::proceed;
}

// Whether a Range header may be honoured under If-Range.
bool ifRangeAllows(const Request& r, std::string_view etag, std::int64_t mtimeSeconds) {
  const auto ifRange = text::Trim(r.Header("If-Range"));
  if (ifRange.empty()) return true;
  if (ifRange.front() == '"' || ifRange.substr(0, 2) == "W/") {
    std::string_view rest = ifRange;
    const auto tag = readTag(rest);
    return tag && !tag->weak && text::Trim(rest).empty() && tagListMatches(ifRange, etag, true);
  }
  const auto date = ParseHTTPDate(ifRange);
  return date && *date == mtimeSeconds;
}

void notModified(ResponseWriter& w) {
  w.DeleteHeader("Content-Type");
  w.DeleteHeader("Content-Length");
  w.DeleteHeader("Last-Modified");  // the ETag says it
  w.WriteHeader(304);
}

// ---- ranges ----

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

bool parseNumber(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  std::int64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

struct RangeRequest {
  bool ignore = false;            // serve the whole file
  std::vector<ByteRange> ranges;  // empty (and not ignored): nothing satisfiable
};

RangeRequest wholeFile() {
  RangeRequest out;
  out.ignore = true;
  return out;
}

// "bytes=0-99,200-,-50". A header we cannot read is ignored, as the protocol allows.
RangeRequest parseRanges(std::string_view header, std::int64_t size) {
  RangeRequest out;
  header = text::Trim(header);
  if (!text::StartsWithFold(header, "bytes=") || size == 0) return wholeFile();
  std::string_view rest = header.substr(6);
  std::size_t count = 0;
  std::int64_t total = 0;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = text::Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    if (++count > kMaxRanges) return wholeFile();
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) return wholeFile();
    const auto first = text::Trim(item.substr(0, dash));
    const auto last = text::Trim(item.substr(dash + 1));
    ByteRange range;
    if (first.empty()) {
      std::int64_t suffix = 0;
      if (!parseNumber(last, suffix)) return wholeFile();
      if (suffix == 0) continue;
      suffix = std::min(suffix, size);
      range = {size - suffix, suffix};
    } else {
      std::int64_t start = 0;
      if (!parseNumber(first, start)) return wholeFile();
      std::int64_t end = size - 1;
      if (!last.empty()) {
        if (!parseNumber(last, end) || end < start) return wholeFile();
        end = std::min(end, size - 1);
      }
      if (start >= size) continue;
      range = {start, end - start + 1};
    }
    total += range.length;
    out.ranges.push_back(range);
  }
  if (count == 0) return wholeFile();
  // Ranges adding up to more than the file are no sensible request; send it whole.
  if (total > size) return wholeFile();
  return out;
}

std::string contentRange(const ByteRange& range, std::int64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

std::string newBoundary() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  char out[40];
  std::snprintf(out, sizeof out, "%016llx%08llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(++counter & 0xffffffff));
  return out;
}

// ---- the files ----

// A file as it is served: its version, its bytes when small enough to keep, its type and
// its validators, made once for each version of the file.
struct CachedFile {
  FileInfo info;
  std::shared_ptr<const std::string> content;
  std::string type;
  std::string etag;          // with its quotes
  std::string lastModified;  // empty for a file of no modification time
  // Its whole answer to a request without conditions or ranges, when its bytes are kept.
  std::shared_ptr<const KeptAnswer> answer;
};

// The headers every answer with the file's contents carries, in the order they are set.
Fields fileHeaders(const CachedFile& f) {
  Fields headers{{"Accept-Ranges", "bytes"}, {"ETag", f.etag}};
  if (!f.lastModified.empty()) headers.emplace_back("Last-Modified", f.lastModified);
  headers.emplace_back("Content-Type", f.type);
  return headers;
}

// Whether the request asks for the whole file with no condition: its answer is the same
// for every such request while the file is unchanged.
bool asksForWholeFile(const Request& r) {
  return r.Header("If-Match").empty() && r.Header("If-Unmodified-Since").empty() &&
         r.Header("If-None-Match").empty() && r.Header("If-Modified-Since").empty() &&
         r.Header("Range").empty();
}

void setValidators(CachedFile& f) {
  char etag[64];
  std::snprintf(
      etag, sizeof etag, "\"%llx-%llx\"",
      static_cast<unsigned long long>(f.info.mtimeSeconds * 1000000000LL + f.info.mtimeNanos),
      static_cast<unsigned long long>(f.info.size));
  f.etag = etag;
  if (f.info.mtimeSeconds > 0) f.lastModified = FormatHTTPDate(f.info.mtimeSeconds);
}

class FileSystem {
 public:
  // An empty root is the working directory, never the file system's root.
  explicit FileSystem(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

  // Serves path (the request's, less any prefix) as a file below the root.
  void Serve(ResponseWriter& w, const Request& r, std::string_view path) {
    std::string upath;
    upath.reserve(path.size() + 1);
    if (path.empty() || path.front() != '/') upath.push_back('/');
    upath.append(path);
    if (upath.find('\0') != std::string::npos) return notFound(w);
    // A request naming the index goes to its directory.
    if (upath.size() >= 11 && upath.compare(upath.size() - 11, 11, "/index.html") == 0) {
      return localRedirect(w, r, "./");
    }
    std::string name = CleanPath(upath);
    if (name.size() > 1 && name.back() == '/') name.pop_back();

    const std::string plain = root_ + name;
    // A file served before and unchanged since (the same version, as one stat tells) is
    // served as it was: its bytes, type and validators are kept, nothing is opened. The
    // kept bytes were read through the checked road below, so a link put in the path
    // since cannot lead anywhere else: it would name another file, or this one.
    if (name != "/" && upath.back() != '/') {
      struct stat st {};
      if (::stat(plain.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (auto kept = findCached(plain, infoOf(st))) {
          Opened opened;
          opened.file = std::move(kept);
          return serveOpened(w, r, opened);
        }
      }
    }
    // On the event loop only a kept file is served: everything else opens, reads or lists.
    if (w.AtOnce()) return w.Decline();
    if (name != "/") {
      // The common case, a plain file reached without symbolic links, takes one open and
      // one fstat; everything else takes the resolving road below.
      const int fd = openWithoutLinks(plain);
      if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM) {
          return fileError(w, err);
        }
      } else {
        struct stat st {};
        const bool ok = ::fstat(fd, &st) == 0;
        if (ok && S_ISREG(st.st_mode)) {
          if (upath.back() == '/') {
            ::close(fd);
            return localRedirect(w, r, "../" + std::string(baseName(name)));
          }
          serveFile(w, r, plain, name, st, fd);
          ::close(fd);
          return;
        }
        ::close(fd);
        if (ok && !S_ISDIR(st.st_mode)) return notFound(w);  // no devices, sockets or pipes
      }
    }

    int rootError = 0;
    const auto rootReal = rootRealPath(rootError);
    if (!rootReal) return fileError(w, rootError);
    std::string real;
    if (const int err = resolve(*rootReal, name, real)) return fileError(w, err);

    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return fileError(w, errno);
    if (S_ISDIR(st.st_mode)) {
      if (upath.back() != '/') {
        return localRedirect(w, r, std::string(baseName(upath)) + "/");
      }
      std::string index;
      struct stat indexSt {};
      if (resolve(*rootReal, name == "/" ? "/index.html" : name + "/index.html", index) == 0 &&
          ::stat(index.c_str(), &indexSt) == 0 && S_ISREG(indexSt.st_mode)) {
        return serveFile(w, r, index, "index.html", indexSt);
      }
      return serveListing(w, r, real, st);
    }
    if (upath.back() == '/') {
      return localRedirect(w, r, "../" + std::string(baseName(name)));
    }
    if (!S_ISREG(st.st_mode)) return notFound(w);  // no devices, sockets or pipes
    serveFile(w, r, real, name, st);
  }

 private:
  // Opens path for reading unless one of its components is a symbolic link (then -1 with
  // ELOOP), so with a cleaned name it cannot leave the root. -1 with ENOSYS where the
  // system lacks openat2.
  static int openWithoutLinks(const std::string& path) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  }

  std::optional<std::string> rootRealPath(int& err) {
    {
      std::shared_lock lock(mu_);
      if (!rootReal_.empty()) return rootReal_;
    }
    char buf[PATH_MAX];
    if (::realpath(root_.c_str(), buf) == nullptr) {
      err = errno;
      return std::nullopt;
    }
    std::unique_lock lock(mu_);
    rootReal_ = buf;
    return rootReal_;
  }

  // The real path of name below the root, every symbolic link followed; a path that ends
  // up outside the root is treated as missing. Returns 0 or an errno.
  static int resolve(const std::string& rootReal, const std::string& name, std::string& out) {
    const std::string joined = rootReal + name;
    char buf[PATH_MAX];
    if (::realpath(joined.c_str(), buf) == nullptr) return errno;
    const std::string_view real(buf);
    if (real != rootReal &&
        !(real.size() > rootReal.size() && real.compare(0, rootReal.size(), rootReal) == 0 &&
          (rootReal.back() == '/' || real[rootReal.size()] == '/'))) {
      return ENOENT;
    }
    out.assign(real);
    return 0;
  }

  // A regular file ready to serve: small ones come from memory, large ones from their
  // descriptor, never held whole.
  struct Opened {
    std::shared_ptr<const CachedFile> file;
    int fd = -1;
    bool ownsFd = false;
    Opened() = default;
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened() {
      if (ownsFd) ::close(fd);
    }
  };

  // Opens the file named by key, or takes openFd when the caller opened it already. A
  // cached copy whose size and times agree with the stat the request just made is used
  // without opening anything. Returns 0 or an errno.
  int open(const std::string& key, const std::string& name, const struct stat& seen, int openFd,
           Opened& out) {
    if ((out.file = findCached(key, infoOf(seen)))) return 0;
    out.fd = openFd;
    if (out.fd < 0) {
      out.fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (out.fd < 0) return errno;
      out.ownsFd = true;
    }
    struct stat st {};
    if (::fstat(out.fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return ENOENT;
    const FileInfo info = infoOf(st);
    if ((out.file = findCached(key, info))) return 0;
    auto file = std::make_shared<CachedFile>();
    file->info = info;
    file->type = TypeByExtension(extensionOf(name));
    setValidators(*file);

    if (static_cast<std::size_t>(info.size) > kCacheFileBytes) {
      if (file->type.empty()) {
        std::string head;
        if (const int err =
                readRange(out.fd, 0, std::min<std::int64_t>(info.size, kSniffLen), head)) {
          return err;
        }
        file->type = SniffContentType(head);
      }
      out.file = std::move(file);
      return 0;
    }

    auto content = std::make_shared<std::string>();
    if (const int err = readRange(out.fd, 0, info.size, *content)) return err;
    if (file->type.empty()) file->type = SniffContentType(*content);
    file->content = content;
    file->answer = std::make_shared<const KeptAnswer>(fileHeaders(*file), content);
    out.file = file;
    std::unique_lock lock(mu_);
    if (cachedBytes_ + content->size() > kCacheBytes) {
      cache_.clear();
      cachedBytes_ = 0;
    }
    // The version replaced, if any, leaves the count with its bytes.
    if (const auto old = cache_.find(key); old != cache_.end() && old->second->content) {
      cachedBytes_ -= std::min(cachedBytes_, old->second->content->size());
    }
    cache_.insert_or_assign(key, std::move(file));
    cachedBytes_ += content->size();
    return 0;
  }

  // Reads length bytes from offset; a file that shrank meanwhile is a failure.
  static int readRange(int fd, std::int64_t offset, std::int64_t length, std::string& out) {
    out.resize(static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  // Writes a part of the file: from memory, or passed from the descriptor to the writer.
  static void writeRange(ResponseWriter& w, const Opened& f, std::int64_t start,
                         std::int64_t length) {
    if (f.file->content) {
      w.WriteKept(f.file->content, static_cast<std::size_t>(start),
                  static_cast<std::size_t>(length));
      return;
    }
    if (w.WriteFile(f.fd, start, length)) return;
    std::string bytes;
    if (const int err = readRange(f.fd, start, length, bytes)) return fileError(w, err);
    w.Write(bytes);
  }

  // The kept version of the file at real, when it is the version info describes.
  std::shared_ptr<const CachedFile> findCached(const std::string& real, const FileInfo& info) {
    std::shared_lock lock(mu_);
    const auto it = cache_.find(real);
    if (it == cache_.end() || !sameFile(it->second->info, info)) return nullptr;
    return it->second;
  }

  static bool sameFile(const FileInfo& a, const FileInfo& b) {
    return a.size == b.size && a.mtimeSeconds == b.mtimeSeconds && a.mtimeNanos == b.mtimeNanos &&
           a.ctimeSeconds == b.ctimeSeconds && a.ctimeNanos == b.ctimeNanos && a.inode == b.inode &&
           a.device == b.device;
  }

  void serveFile(ResponseWriter& w, const Request& r, const std::string& key,
                 const std::string& name, const struct stat& seen, int fd = -1) {
    Opened opened;
    if (const int err = open(key, name, seen, fd, opened)) return fileError(w, err);
    serveOpened(w, r, opened);
  }

  void serveOpened(ResponseWriter& w, const Request& r, const Opened& opened) {
    const CachedFile& file = *opened.file;
    if (file.answer && asksForWholeFile(r)) return w.WriteKeptAnswer(file.answer);
    const std::int64_t size = file.info.size;
    const std::string_view etag = file.etag;
    for (const auto& [name, value] : fileHeaders(file)) w.SetHeader(name, value);

    switch (checkPreconditions(r, etag, file.info.mtimeSeconds)) {
      case Precondition::notModified:
        return notModified(w);
      case Precondition::failed:
        w.DeleteHeader("Content-Type");
        return Error(w, "412 Precondition Failed", 412);
      case Precondition::proceed:
        break;
    }

    const auto rangeHeader = r.Header("Range");
    if (rangeHeader.empty() || !(r.method == "GET" || r.method == "HEAD") ||
        !ifRangeAllows(r, etag, file.info.mtimeSeconds)) {
      return writeRange(w, opened, 0, size);
    }
    const RangeRequest ranges = parseRanges(rangeHeader, size);
    if (ranges.ignore) return writeRange(w, opened, 0, size);
    if (ranges.ranges.empty()) {
      w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      return Error(w, "416 Requested Range Not Satisfiable", 416);
    }
    if (ranges.ranges.size() == 1) {
      const ByteRange& range = ranges.ranges.front();
      w.SetHeader("Content-Range", contentRange(range, size));
      w.WriteHeader(206);
      return writeRange(w, opened, range.start, range.length);
    }
    std::int64_t total = 0;
    for (const ByteRange& range : ranges.ranges) total += range.length;
    // Parts are put together in memory; for a large file that could be most of it.
    if (!file.content && total > kMaxPartsBytes) return writeRange(w, opened, 0, size);
    const std::string boundary = newBoundary();
    std::string body;
    std::string part;
    for (const ByteRange& range : ranges.ranges) {
      body.append("--").append(boundary).append("\r\n");
      body.append("Content-Type: ").append(file.type).append("\r\n");
      body.append("Content-Range: ").append(contentRange(range, size)).append("\r\n\r\n");
      if (file.content) {
        body.append(std::string_view(*file.content)
                        .substr(static_cast<std::size_t>(range.start),
                                static_cast<std::size_t>(range.length)));
      } else {
        if (const int err = readRange(opened.fd, range.start, range.length, part)) {
          return fileError(w, err);
        }
        body.append(part);
      }
      body.append("\r\n");
    }
    body.append("--").append(boundary).append("--\r\n");
    w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.WriteHeader(206);
    w.Write(body);
  }

  void serveListing(ResponseWriter& w, const Request& r, const std::string& real,
                    const struct stat& st) {
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    if (r.method == "GET" || r.method == "HEAD") {
      if (const auto since = ParseHTTPDate(r.Header("If-Modified-Since"));
          since && mtime <= *since && r.Header("If-None-Match").empty()) {
        return notModified(w);
      }
    }
    DIR* dir = ::opendir(real.c_str());
    if (dir == nullptr) return fileError(w, errno);
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view entryName = entry->d_name;
      if (entryName == "." || entryName == "..") continue;
      bool isDir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat target {};
        isDir = ::fstatat(::dirfd(dir), entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
      }
      entries.emplace_back(std::string(entryName), isDir);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());

    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& [entryName, isDir] : entries) {
      std::string shown = entryName;
      if (isDir) shown.push_back('/');
      std::string href = EscapePath(shown);
      if (const auto colon = href.find(':'); colon != std::string::npos) href.insert(0, "./");
      body.append("<a href=\"").append(HTMLEscape(href)).append("\">");
      body.append(HTMLEscape(shown)).append("</a>\n");
    }
    body.append("</pre>\n");
    if (mtime > 0) w.SetHeader("Last-Modified", FormatHTTPDate(mtime));
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.Write(body);
  }

  const std::string root_;
  std::shared_mutex mu_;
  std::string rootReal_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> cache_;
  std::size_t cachedBytes_ = 0;
};

}  // namespace

Handler FileServer(std::string root) {
  auto files = std::make_shared<FileSystem>(std::move(root));
  return [files](ResponseWriter& w, const Request& r) { files->Serve(w, r, r.path); };
}

Handler FileServerUnder(std::string prefix, std::string root) {
  auto files = std::make_shared<FileSystem>(std::move(root));
  return [prefix = std::move(prefix), files](ResponseWriter& w, const Request& r) {
    if (!r.path.starts_with(prefix)) return notFound(w);
    files->Serve(w, r, std::string_view(r.path).substr(prefix.size()));
  };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (r.path.size() < prefix.size() || r.path.compare(0, prefix.size(), prefix) != 0) {
      return notFound(w);
    }
    Request stripped = r;
    stripped.path.erase(0, prefix.size());
    next(w, stripped);
  };
}

}  // namespace platform::http
