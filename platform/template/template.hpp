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

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::tmpl {

// Data for a template: absent, bool, integer, string, list or record (ordered fields).
// Immutable and shared, so copying is one reference count.
class Value {
 public:
  using List = std::vector<Value>;
  using Record = std::vector<std::pair<std::string, Value>>;

  enum class Kind { Absent, Bool, Int, String, List, Record };

  Value() = default;  // absent
  Value(bool b);
  Value(std::int64_t i);
  Value(int i);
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

  Kind KindOf() const;
  bool IsAbsent() const { return impl_ == nullptr; }
  // The accessors answer false, 0 or empty when the value is of another kind.
  bool AsBool() const;
  std::int64_t AsInt() const;
  const std::string& AsString() const;
  const List& AsList() const;
  const Record& AsRecord() const;
  // The record's field of that name; nullptr when this is no record or lacks it.
  const Value* Field(std::string_view name) const;
  // Template truth: false, 0, "", an empty list and absent are false; records are true.
  bool Truth() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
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
