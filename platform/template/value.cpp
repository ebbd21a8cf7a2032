// Value: one immutable node shared by every copy.
#include <variant>

#include "platform/template/template.hpp"

namespace platform::tmpl {

struct Value::Impl {
  std::variant<bool, std::int64_t, std::string, List, Record> v;
};

namespace {
const std::string emptyString;
const Value::List emptyList;
const Value::Record emptyRecord;
}  // namespace

// Booleans and small integers (loop indexes, counts, comparison results) come from a
// table made once, so rendering does not allocate for them.
namespace {
constexpr std::int64_t smallInts = 1024;
}  // namespace

Value::Value(bool b) {
  static const std::shared_ptr<const Impl> no = std::make_shared<const Impl>(Impl{false});
  static const std::shared_ptr<const Impl> yes = std::make_shared<const Impl>(Impl{true});
  impl_ = b ? yes : no;
}

Value::Value(std::int64_t i) {
  static const std::vector<std::shared_ptr<const Impl>> table = [] {
    std::vector<std::shared_ptr<const Impl>> t;
    for (std::int64_t k = 0; k < smallInts; ++k) t.push_back(std::make_shared<const Impl>(Impl{k}));
    return t;
  }();
  impl_ = i >= 0 && i < smallInts ? table[static_cast<std::size_t>(i)]
                                  : std::make_shared<const Impl>(Impl{i});
}
Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
Value::Value(std::string s) : impl_(std::make_shared<const Impl>(Impl{std::move(s)})) {}
Value::Value(const char* s) : Value(std::string(s)) {}
Value::Value(List items) : impl_(std::make_shared<const Impl>(Impl{std::move(items)})) {}
Value::Value(Record fields) : impl_(std::make_shared<const Impl>(Impl{std::move(fields)})) {}

Value::Kind Value::KindOf() const {
  if (!impl_) return Kind::Absent;
  switch (impl_->v.index()) {
    case 0:
      return Kind::Bool;
    case 1:
      return Kind::Int;
    case 2:
      return Kind::String;
    case 3:
      return Kind::List;
    default:
      return Kind::Record;
  }
}

bool Value::AsBool() const {
  const bool* b = impl_ ? std::get_if<bool>(&impl_->v) : nullptr;
  return b && *b;
}

std::int64_t Value::AsInt() const {
  const std::int64_t* i = impl_ ? std::get_if<std::int64_t>(&impl_->v) : nullptr;
  return i ? *i : 0;
}

const std::string& Value::AsString() const {
  const std::string* s = impl_ ? std::get_if<std::string>(&impl_->v) : nullptr;
  return s ? *s : emptyString;
}

const Value::List& Value::AsList() const {
  const List* l = impl_ ? std::get_if<List>(&impl_->v) : nullptr;
  return l ? *l : emptyList;
}

const Value::Record& Value::AsRecord() const {
  const Record* r = impl_ ? std::get_if<Record>(&impl_->v) : nullptr;
  return r ? *r : emptyRecord;
}

const Value* Value::Field(std::string_view name) const {
  const Record* r = impl_ ? std::get_if<Record>(&impl_->v) : nullptr;
  if (!r) return nullptr;
  for (const auto& [key, value] : *r) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool Value::Truth() const {
  switch (KindOf()) {
    case Kind::Absent:
      return false;
    case Kind::Bool:
      return AsBool();
    case Kind::Int:
      return AsInt() != 0;
    case Kind::String:
      return !AsString().empty();
    case Kind::List:
      return !AsList().empty();
    case Kind::Record:
      return true;
  }
  return false;
}

}  // namespace platform::tmpl
