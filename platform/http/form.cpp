/*
 * Turns a request body, fed in pieces, into form fields held in one byte buffer. The FormReader
 * constructor picks a path by method and content type: a URL-encoded body is gathered whole and
 * handed to a Form that parses it on first read, while a multipart body runs through a state
 * machine that adds a field as its part ends. Other bodies are ignored. Both paths keep to the
 * same byte and field caps, and passing one yields an empty form marked as over the cap. Expect
 * and Feed come before Finish, which moves the result out and so is called once per body.
 */
#include "platform/http/form.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>

#include "platform/http/text.hpp"

namespace platform::http {

Form Form::URLEncoded(std::string body) {
  Form f;
  f.unparsed_ = std::move(body);
  return f;
}

// A pending body is parsed first, so its fields come before the new one; parsed later, it would
// overwrite bytes_ and places_ and lose the addition. On an empty form, Add("ab", "xyz") stores
// the bytes "abxyz" and the place {0, 2, 2, 3}.
void Form::Add(std::string_view name, std::string_view value) {
  parse();
  places_.push_back(Place{static_cast<std::uint32_t>(bytes_.size()),
                          static_cast<std::uint32_t>(name.size()),
                          static_cast<std::uint32_t>(bytes_.size() + name.size()),
                          static_cast<std::uint32_t>(value.size())});
  bytes_.append(name);
  bytes_.append(value);
}

// Swapping with temporaries gives the memory back, where clear() would keep the capacity. overCap_
// is left as it is.
void Form::Clear() {
  unparsed_.reset();
  std::string().swap(bytes_);
  std::vector<Place>().swap(places_);
}

void Form::DropOverCap() {
  Clear();
  overCap_ = true;
}

bool Form::OverCap() const {
  parse();
  return overCap_;
}

// Compares names exactly, case included. The view returned points into bytes_, so it holds only
// until the form is changed or destroyed.
std::optional<std::string_view> Form::Find(std::string_view name) const {
  parse();
  // Taking substr of a view copies nothing; substr of the string itself would return a temporary,
  // and the result would dangle.
  const std::string_view bytes(bytes_);
  for (const Place& p : places_) {
    if (bytes.substr(p.name, p.nameLength) == name) return bytes.substr(p.value, p.valueLength);
  }
  return std::nullopt;
}

std::size_t Form::size() const {
  parse();
  return places_.size();
}

Fields Form::All() const {
  parse();
  Fields out;
  out.reserve(places_.size());
  const std::string_view bytes(bytes_);
  for (const Place& p : places_) {
    out.emplace_back(bytes.substr(p.name, p.nameLength), bytes.substr(p.value, p.valueLength));
  }
  return out;
}

// Const readers call this first, which is why the members it fills are mutable. ParseURLEncoded
// builds a second Form with no pending body, so the parse() inside its Add returns at once and
// there is no endless recursion.
void Form::parse() const {
  if (!unparsed_) return;
  const std::string body = std::move(*unparsed_);
  // A moved-from optional still holds a value. Without the reset the next read would parse the
  // leftover string and replace the fields.
  unparsed_.reset();
  Form parsed = ParseURLEncoded(body);
  bytes_ = std::move(parsed.bytes_);
  places_ = std::move(parsed.places_);
  overCap_ = parsed.overCap_;
}
namespace {

// Limit for the header lines of a single part, line ends included; the same bytes also count
// against kMaxFormBytes for the whole body.
constexpr std::size_t kMaxPartHeaderBytes = 64 * 1024;

// The percent escapes are validated before decoding, so decode works on a checked view. "a+b%21"
// gives "a b!", while "%zz" gives nothing.
std::optional<std::string> decodeComponent(std::string_view s) {
  auto checked = boost::urls::make_pct_string_view(s);
  if (!checked) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return checked->decode(opts);
}

bool isFormMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// A form whose fields were dropped for the caps.
Form overCap() {
  Form over;
  over.DropOverCap();
  return over;
}

}  // namespace

std::string MediaType(std::string_view contentType) {
  const auto semi = contentType.find(';');
  const auto type = text::Trim(contentType.substr(0, semi));
  std::string out(type);
  std::transform(out.begin(), out.end(), out.begin(), text::Lower);
  return out;
}

// Scans parameter by parameter, so a ';' inside quotes does not end a value: for `form-data;
// name="a;b"` the name is a;b. The first parameter with a matching name wins, and text before the
// first ';' is never searched.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  const std::size_t n = value.size();
  std::size_t i = value.find(';');
  if (i == std::string_view::npos) return std::nullopt;
  while (i < n) {
    while (i < n && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    const std::size_t keyStart = i;
    while (i < n && value[i] != '=' && value[i] != ';') ++i;
    const auto key = text::Trim(value.substr(keyStart, i - keyStart));
    if (i >= n || value[i] == ';') continue;  // a parameter without a value
    ++i;
    while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string parsed;
    if (i < n && value[i] == '"') {
      ++i;
      while (i < n && value[i] != '"') {
        // A backslash in quotes is dropped and the character after it taken literally, so \" does
        // not close the value. A backslash as the very last byte is kept.
        if (value[i] == '\\' && i + 1 < n) ++i;
        parsed.push_back(value[i]);
        ++i;
      }
      while (i < n && value[i] != ';') ++i;
    } else {
      const std::size_t start = i;
      while (i < n && value[i] != ';') ++i;
      parsed = std::string(text::Trim(value.substr(start, i - start)));
    }
    if (text::EqualFold(key, name)) return parsed;
  }
  return std::nullopt;
}

// "a=1&&b=x+y&c=%zz&d" gives a="1", b="x y" and d="": the empty pair and the bad escape are
// skipped, and a name without '=' gets an empty value.
Form ParseURLEncoded(std::string_view body) {
  Form fields;
  std::size_t count = 0;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = decodeComponent(pair.substr(0, eq));
    auto value =
        decodeComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    // Only pairs that decoded are counted. The 10001st discards all the earlier ones rather than
    // returning a truncated form.
    if (++count > kMaxFormFields) return overCap();
    fields.Add(*key, *value);
  }
  return fields;
}

// A multipart/form-data body parsed as it streams in. The buffer starts with CRLF so the
// first delimiter looks like every later one. File parts are passed over; field parts,
// and the headers of every part, count against kMaxFormBytes.
class FormReader::Multipart {
 public:
  explicit Multipart(std::string boundary) : delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

  void Feed(std::string_view bytes) {
    if (state_ == State::done || state_ == State::failed || tooLarge_) return;
    buffer_.append(bytes);
    run();
  }

  bool TooLarge() const { return tooLarge_; }
  Form Take() { return std::move(fields_); }

 private:
  enum class State { preamble, afterDelimiter, headers, content, done, failed };

  // Runs the state machine over the buffered bytes. A scan returns false when it needs more input,
  // leaving the undecided bytes in buffer_ for the next Feed, and true when the state has moved
  // on.
  void run() {
    for (;;) {
      switch (state_) {
        case State::preamble:
        case State::content:
          if (!scanContent()) return;
          break;
        case State::afterDelimiter:
          if (!scanAfterDelimiter()) return;
          break;
        case State::headers:
          if (!scanHeaders()) return;
          break;
        case State::done:
        case State::failed:
          buffer_.clear();
          return;
      }
      if (tooLarge_) {
        buffer_.clear();
        return;
      }
    }
  }

  // Content up to the next delimiter; keeps a tail that may be the delimiter's start. The
  // boundary text followed by anything but "--", blanks or a line break is content.
  bool scanContent() {
    std::size_t from = 0;
    for (;;) {
      const auto at = buffer_.find(delimiter_, from);
      if (at == std::string::npos) {
        // A delimiter may be split between two Feeds, with at most all but its last byte here. For
        // boundary X the delimiter is the five bytes CR LF --X, so the last four bytes are held
        // back and the rest can go.
        const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
        emit(std::string_view(buffer_).substr(0, buffer_.size() - keep));
        buffer_.erase(0, buffer_.size() - keep);
        return false;
      }
      const std::size_t after = at + delimiter_.size();
      if (after + 1 >= buffer_.size()) {  // two more bytes decide
        // The content before the delimiter is settled, so it is emitted and erased now. The
        // delimiter then sits at the buffer's start and is found again once more bytes arrive.
        emit(std::string_view(buffer_).substr(0, at));
        buffer_.erase(0, at);
        return false;
      }
      const char next = buffer_[after];
      const bool delimits = (next == '-' && buffer_[after + 1] == '-') || next == '\r' ||
                            next == '\n' || next == ' ' || next == '\t';
      if (!delimits) {
        // This match is content, so nothing is erased and the search resumes one byte on; the
        // bytes are emitted with whatever surrounds them.
        from = at + 1;
        continue;
      }
      emit(std::string_view(buffer_).substr(0, at));
      buffer_.erase(0, after);
      // The delimiter that ends the preamble has no part before it to finish.
      if (state_ == State::content) finishPart();
      state_ = State::afterDelimiter;
      return true;
    }
  }

  // "--" ends the body; otherwise optional blanks and a line break begin the next part.
  bool scanAfterDelimiter() {
    if (buffer_.size() < 2) return false;
    if (buffer_.compare(0, 2, "--") == 0) {
      state_ = State::done;
      return true;
    }
    std::size_t i = 0;
    while (i < buffer_.size() && (buffer_[i] == ' ' || buffer_[i] == '\t')) ++i;
    // Bounds the run of blanks, which would otherwise pile up in the buffer while no line break
    // comes.
    if (i > 256) return fail();
    if (i == buffer_.size()) return false;
    if (buffer_[i] == '\n') {
      buffer_.erase(0, i + 1);
    } else if (buffer_[i] == '\r') {
      // A CR at the buffer's end cannot be judged until the next byte shows whether an LF follows.
      if (i + 1 == buffer_.size()) return false;
      if (buffer_[i + 1] != '\n') return fail();
      buffer_.erase(0, i + 2);
    } else {
      return fail();
    }
    // Everything kept per part is reset here, before its first header is read; kept_ is not,
    // because it runs over the whole body.
    state_ = State::headers;
    partHeaderBytes_ = 0;
    name_.reset();
    isFile_ = false;
    value_.clear();
    return true;
  }

  bool scanHeaders() {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl == std::string::npos) {
        // An unfinished line is only checked against the limit, not added: it is counted once,
        // when its line end arrives.
        if (partHeaderBytes_ + buffer_.size() > kMaxPartHeaderBytes) return fail();
        return false;
      }
      partHeaderBytes_ += nl + 1;
      if (partHeaderBytes_ > kMaxPartHeaderBytes || !count(nl + 1)) return fail();
      std::string_view line(buffer_.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        buffer_.erase(0, nl + 1);
        state_ = State::content;
        return true;
      }
      // line is a view into buffer_, so it must be used before the erase below.
      header(line);
      buffer_.erase(0, nl + 1);
    }
  }

  // Only a form-data Content-Disposition gives the part a name. A part without one keeps name_
  // empty, and its content is passed over.
  void header(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    if (!text::EqualFold(text::Trim(line.substr(0, colon)), "Content-Disposition")) return;
    const auto value = line.substr(colon + 1);
    if (MediaType(value) != "form-data") return;
    name_ = HeaderParam(value, "name");
    const auto filename = HeaderParam(value, "filename");
    // An empty filename leaves the part an ordinary field, so it is kept with its value.
    isFile_ = filename.has_value() && !filename->empty();
  }

  // Also receives the preamble, which the state test drops. Value bytes are counted before they
  // are stored, so value_ cannot grow past the cap.
  void emit(std::string_view bytes) {
    if (state_ != State::content || !name_ || isFile_ || bytes.empty()) return;
    if (!count(bytes.size())) return;
    value_.append(bytes);
  }

  // The value was counted while it streamed in, so only the name is added here. A part reaches
  // fields_ only through this call, so one cut off before its closing delimiter leaves no field.
  void finishPart() {
    if (name_ && !isFile_ && !tooLarge_) {
      if (!count(name_->size())) return;
      if (fields_.size() >= kMaxFormFields) {
        tooLarge_ = true;
        fields_.Clear();
        value_.clear();
        return;
      }
      fields_.Add(*name_, value_);
    }
    name_.reset();
    value_.clear();
  }

  bool count(std::size_t n) {
    // kept_ never exceeds kMaxFormBytes, so the subtraction cannot wrap, and a sum that might
    // overflow is avoided. With 10485000 bytes kept, 760 remain: n = 760 passes and 761 does not.
    if (n > kMaxFormBytes - kept_) {
      tooLarge_ = true;
      fields_.Clear();
      value_.clear();
      return false;
    }
    kept_ += n;
    return true;
  }

  // Returns true so that a scan can end with it and run() goes on to the failed state. Fields of
  // completed parts stay in fields_ for Take.
  bool fail() {
    state_ = State::failed;
    buffer_.clear();
    return true;
  }

  const std::string delimiter_;
  std::string buffer_;
  State state_ = State::preamble;
  std::size_t kept_ = 0;
  std::size_t partHeaderBytes_ = 0;
  bool tooLarge_ = false;
  std::optional<std::string> name_;
  bool isFile_ = false;
  std::string value_;
  Form fields_;
};

FormReader::FormReader(std::string_view method, std::string_view contentType) {
  if (!isFormMethod(method)) return;
  const std::string type = MediaType(contentType);
  if (type == "application/x-www-form-urlencoded") {
    kind_ = Kind::urlEncoded;
  } else if (type == "multipart/form-data") {
    auto boundary = HeaderParam(contentType, "boundary");
    // The boundary's length sets how many bytes scanContent holds back, so it is bounded.
    // Returning here leaves kind_ at ignored, and the body is passed over.
    if (!boundary || boundary->empty() || boundary->size() > 200) return;
    kind_ = Kind::multipart;
    multipart_ = std::make_unique<Multipart>(std::move(*boundary));
  }
}

// The moves and the destructor are defaulted here because unique_ptr needs the complete Multipart
// to destroy it, and the header only declares that class.
FormReader::FormReader(FormReader&&) noexcept = default;
FormReader& FormReader::operator=(FormReader&&) noexcept = default;
FormReader::~FormReader() = default;

// Only saves reallocations: the announced length is not relied on, since Feed checks the bytes
// that really arrive.
void FormReader::Expect(std::uint64_t length) {
  if (kind_ == Kind::urlEncoded && length <= kMaxFormBytes) body_.reserve(length);
}

void FormReader::Feed(std::string_view bytes) {
  switch (kind_) {
    case Kind::ignored:
      return;
    case Kind::urlEncoded:
      if (tooLarge_) return;
      // body_ never exceeds the cap, so the difference cannot wrap. Once over, the gathered bytes
      // are released and later pieces are dropped.
      if (bytes.size() > kMaxFormBytes - body_.size()) {
        tooLarge_ = true;
        std::string().swap(body_);
        return;
      }
      body_.append(bytes);
      return;
    case Kind::multipart:
      multipart_->Feed(bytes);
      return;
  }
}

Form FormReader::Finish() {
  switch (kind_) {
    case Kind::ignored:
      return {};
    case Kind::urlEncoded:
      if (tooLarge_) return overCap();
      return Form::URLEncoded(std::move(body_));
    case Kind::multipart:
      // Tested before Take because an over-cap parser has already cleared its fields, and its
      // plain empty form would not report OverCap.
      if (multipart_->TooLarge()) return overCap();
      return multipart_->Take();
  }
  return {};
}

}  // namespace platform::http
