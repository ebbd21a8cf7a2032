// A request's form fields, and reading them from its body as it arrives. Only URL-encoded and
// multipart bodies of POST, PUT and PATCH carry fields; every other body is passed over. Memory
// stays bounded whatever the body's size: what cannot count is dropped as it streams by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A form with more fields than this yields none, as one over 10 MiB does.
inline constexpr std::size_t kMaxFormFields = 10000;

// A request's form fields, kept compactly: every name and value in one buffer beside the
// list of their places. A URL-encoded body is kept as it came and parsed only when a
// field is first read, so a request whose handler reads none never pays for its form.
// Not for use from several threads at once.
class Form {
 public:
  Form() = default;
  // Fields parsed from the URL-encoded body when first needed.
  static Form URLEncoded(std::string body);

  void Add(std::string_view name, std::string_view value);
  // Drops every field: the form then yields none.
  void Clear();
  // Drops every field as too many or too large for the caps (kMaxFormFields, 10 MiB).
  void DropOverCap();
  // Whether the fields were dropped so: the request carried a form beyond the caps.
  bool OverCap() const;

  // The first value of the field, nothing when it is absent.
  std::optional<std::string_view> Find(std::string_view name) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  Fields All() const;  // in body order
  bool operator==(const Form& other) const { return All() == other.All(); }

 private:
  struct Place {
    std::uint32_t name, nameLength, value, valueLength;
  };
  void parse() const;

  mutable std::optional<std::string> unparsed_;
  mutable bool overCap_ = false;
  mutable std::string bytes_;
  mutable std::vector<Place> places_;
};

// A URL-encoded body larger than this yields no fields; multipart field names, values
// and part headers together may not exceed it either.
inline constexpr std::size_t kMaxFormBytes = std::size_t{10} << 20;

// Parses "a=1&b=x+y" with '+' as space. A pair whose name or value holds an invalid
// percent escape is skipped; the others are kept. More than kMaxFormFields yield none.
Form ParseURLEncoded(std::string_view body);

class FormReader {
 public:
  // method and contentType as received.
  FormReader(std::string_view method, std::string_view contentType);
  FormReader(FormReader&&) noexcept;
  FormReader& operator=(FormReader&&) noexcept;
  ~FormReader();

  // The body's length when the request announced it: room is made for it at once.
  void Expect(std::uint64_t length);
  // Takes the next piece of the body.
  void Feed(std::string_view bytes);
  // The fields, in body order; a URL-encoded body is parsed only when a field is read.
  // A URL-encoded body over the limit, or multipart fields over it, yield none, as do
  // more than kMaxFormFields fields; a multipart body that breaks off or goes wrong
  // yields the fields of the parts completed before.
  [[nodiscard]] Form Finish();

 private:
  class Multipart;
  enum class Kind { ignored, urlEncoded, multipart };
  Kind kind_ = Kind::ignored;
  bool tooLarge_ = false;
  std::string body_;
  std::unique_ptr<Multipart> multipart_;
};

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view contentType);
// A parameter of a header value such as `form-data; name="x"` (names compared without
// case); nothing when absent.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name);

}  // namespace platform::http
