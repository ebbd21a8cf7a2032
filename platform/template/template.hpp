// HTML templates with contextual escaping: files define named templates, a set renders
// its top level or one template by name with a Value, and every value is escaped for
// the place in the page where it lands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
  Value(std::string s);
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
