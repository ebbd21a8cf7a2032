// HTML templates with contextual escaping: files define named templates, a set renders
// its top level or one template by name with a Value, and every value is escaped for
// the place in the page where it lands.
//
// The language: {{.}}, {{.A.B}}, {{$x := ...}}, {{$x = ...}}, $ (the data given to the
// template), {{if}} / {{else if}} / {{else}} / {{end}}, {{with}}, {{range $i, $e := ...}}
// with {{else}}, {{define "n"}}, {{template "n" ...}}, {{block "n" ...}}, {{/* */}},
// trim markers {{- and -}}, pipelines {{... | f}}, parentheses, the literals nil, true,
// false, integers and quoted strings, and the functions eq ne lt le gt ge and or not len
// index printf (%d %s %v) split. Truth: false, 0, "", an empty list and absent are
// false. A field of an absent value is absent and prints as nothing; a field the
// record lacks, an undefined template, ranging over anything but a list (absent
// included) and a failed function are rendering errors naming template, line and field.
//
// Escaping follows the HTML around each value: text and RCDATA, attribute values by
// their quotes, URLs (a start with another scheme than http, https or mailto becomes
// "#ZgotmplZ"), scripts and on* attributes (JSON), style (plain values only, else
// "ZgotmplZ"), and dynamic tag or attribute names (always "ZgotmplZ"). HTML comments are
// left out of the output. A template called from outside HTML text is escaped for the
// place of the call. Every template must end in the context it started in, HTML text,
// and both branches of a condition must end in the same context.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::tmpl {

namespace detail {
// What keeps the bytes of values alive: a node of one value or a whole Arena.
struct Owner {
  std::atomic<std::size_t> refs{1};
  virtual ~Owner() = default;
};
}  // namespace detail

// Data for a template: absent, bool, integer, string, list or record (ordered fields).
// Immutable and shared: booleans and integers are held inline, everything else in a node
// or an Arena that every copy keeps alive, so copying is at most one reference count.
class Value {
 public:
  // What the constructors take: items and fields in order.
  using List = std::vector<Value>;
  using Record = std::vector<std::pair<std::string, Value>>;
  // One field as a record holds it.
  struct Entry;

  enum class Kind : std::uint8_t { Absent, Bool, Int, String, List, Record };

  Value() = default;  // absent
  Value(bool b) : kind_(Kind::Bool) { inline_.b = b; }
  Value(std::int64_t i) : kind_(Kind::Int) { inline_.i = i; }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  // Other integer types (sizes, counters) as 64-bit integers.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, int> && !std::is_same_v<T, std::int64_t>) Value(T i)
      : Value(static_cast<std::int64_t>(i)) {}
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s);
  Value(List items);
  Value(Record fields);

  Value(const Value& other)
      : owner_(other.owner_),
        inline_(other.inline_),
        size_(other.size_),
        kind_(other.kind_),
        counted_(other.owner_ != nullptr) {
    if (owner_) owner_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Value(Value&& other) noexcept
      : owner_(other.owner_),
        inline_(other.inline_),
        size_(other.size_),
        kind_(other.kind_),
        counted_(other.counted_) {
    other.owner_ = nullptr;
    other.counted_ = false;
    other.kind_ = Kind::Absent;
    other.size_ = 0;
  }
  Value& operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (counted_) release();
      owner_ = other.owner_;
      inline_ = other.inline_;
      size_ = other.size_;
      kind_ = other.kind_;
      counted_ = other.counted_;
      other.owner_ = nullptr;
      other.counted_ = false;
      other.kind_ = Kind::Absent;
      other.size_ = 0;
    }
    return *this;
  }
  ~Value() {
    if (counted_) release();
  }

  Kind KindOf() const { return kind_; }
  bool IsAbsent() const { return kind_ == Kind::Absent; }
  // The accessors answer false, 0 or empty when the value is of another kind.
  bool AsBool() const { return kind_ == Kind::Bool && inline_.b; }
  std::int64_t AsInt() const { return kind_ == Kind::Int ? inline_.i : 0; }
  std::string_view AsString() const {
    return kind_ == Kind::String ? std::string_view(inline_.chars, size_) : std::string_view();
  }
  std::span<const Value> AsList() const {
    return kind_ == Kind::List ? std::span<const Value>(inline_.items, size_)
                               : std::span<const Value>();
  }
  std::span<const Entry> AsRecord() const;
  // The record's field of that name; nullptr when this is no record or lacks it.
  const Value* Field(std::string_view name) const;
  // The same, trying position hint first and leaving there where the field was found: a
  // template asking the same question of many alike records finds it at once.
  const Value* Field(std::string_view name, std::uint32_t& hint) const;
  // Template truth: false, 0, "", an empty list and absent are false; records are true.
  bool Truth() const;

 private:
  friend class Arena;
  friend class ArenaValue;
  // Gives up this copy's reference; the last one frees the owner.
  void release();
  // Another handle to the same bytes that holds no reference.
  static Value alias(const Value& v) {
    Value out;
    out.owner_ = v.owner_;
    out.inline_ = v.inline_;
    out.size_ = v.size_;
    out.kind_ = v.kind_;
    return out;
  }

  detail::Owner* owner_ = nullptr;  // keeps the bytes alive; null for inline values
  union {
    bool b;
    std::int64_t i;
    const char* chars;
    const Value* items;
    const Entry* fields;
  } inline_{.i = 0};
  std::uint32_t size_ = 0;  // bytes, items or fields
  Kind kind_ = Kind::Absent;
  bool counted_ = false;  // this copy holds one of the owner's references
};

struct Value::Entry {
  std::string_view name;
  Value value;
};

// A value built in an Arena. It points into the arena without holding it, as a
// std::string_view points into its string: it is good for as long as the Arena lives, and
// copying it costs nothing. Arena::Hold makes the Value that keeps the arena alive, to hand
// out; the arena's lists and records take these handles as they are.
class ArenaValue {
 public:
  ArenaValue() = default;  // absent
  ArenaValue(const ArenaValue& other) : value_(Value::alias(other.value_)) {}
  ArenaValue& operator=(const ArenaValue& other) {
    value_ = Value::alias(other.value_);
    return *this;
  }
  ~ArenaValue() = default;  // holds no reference, so gives none up

  // The text of a string, as Value::AsString.
  std::string_view AsString() const { return value_.AsString(); }

 private:
  friend class Arena;
  explicit ArenaValue(const Value& v) : value_(Value::alias(v)) {}
  Value value_;  // never counted
};

// Builds many values at once in blocks of its own: a page of a thousand rows becomes a
// few allocations instead of thousands, and goes as one when the last Value holding it
// is gone. What Arena's functions return is an ArenaValue: keep the Arena while building
// and hand the result out through Hold. Values from elsewhere put into the arena's lists
// and records are held by the arena.
class Arena {
 public:
  // What the arena's lists and records are made of: a handle of this arena, or a value from
  // elsewhere, which the arena holds for as long as it lives.
  class Item {
   public:
    Item() = default;  // absent
    Item(const ArenaValue& v) : value_(Value::alias(v.value_)) {}
    Item(Value v) : value_(std::move(v)) {}

   private:
    friend class Arena;
    Value value_;
  };
  using Field = std::pair<std::string_view, Item>;

  Arena();
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // The text, copied in.
  ArenaValue String(std::string_view text);
  // A list of n items; make(i) gives item i.
  template <class Make>
  ArenaValue List(std::size_t n, Make&& make) {
    Value* items = newValues(n);
    for (std::size_t i = 0; i < n; ++i) place(items[i], Item(make(i)).value_);
    return list(items, n);
  }
  // A record of these fields in this order. The names are not copied: they must outlive
  // the values (string literals do).
  ArenaValue Record(std::span<const Field> fields);
  ArenaValue Record(std::initializer_list<Field> fields) {
    return Record(std::span(fields.begin(), fields.size()));
  }
  // A record whose field At is a record of the Count fields that follow it, sharing them:
  // an embedded struct, whose fields are promoted and still reachable by its name. The
  // value given for field At is not used. Fields that the record does not have do not
  // build: the embedded ones must lie inside it.
  template <std::size_t At, std::size_t Count, std::size_t N>
  requires(At + Count < N) ArenaValue Embedding(const std::array<Field, N>& fields) {
    return embedding(At, Count, fields);
  }
  // The value holding the arena: the whole stays alive as long as a copy of it does.
  Value Hold(const ArenaValue& v);

 private:
  Value* newValues(std::size_t n);
  ArenaValue list(const Value* items, std::size_t n);
  void place(Value& slot, const Value& v);
  void* allocate(std::size_t bytes, std::size_t align);
  ArenaValue embedding(std::size_t at, std::size_t count, std::span<const Field> fields);

  struct Store;
  Store* store_;
};

class Set;

// Parses the files into one set; the top level is the first file's. A later definition
// with content replaces an earlier one of the same name; one holding only white space
// and comments does not. Each file's top level is also a template named by the file's
// base name.
[[nodiscard]] Result<std::shared_ptr<const Set>> ParseFiles(const std::vector<std::string>& paths);

// Same from text in memory; name is used in messages and names the top level.
[[nodiscard]] Result<std::shared_ptr<const Set>> ParseText(std::string_view name,
                                                           std::string_view text);

// Renders the named template, or the top level when name is empty, appending to out.
// On failure out holds what was rendered before the failing point.
[[nodiscard]] Result<void> Execute(const Set& set, std::string_view name, const Value& data,
                                   std::string& out);

}  // namespace platform::tmpl
