// Value: inline booleans and integers; strings, lists and records in a node of their own
// or in an Arena, held by reference counts.
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/template/template.hpp"

namespace platform::tmpl {

namespace {

std::uint32_t checkedSize(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("template value");
  return static_cast<std::uint32_t>(n);
}

struct StringNode : detail::Owner {
  explicit StringNode(std::string s) : text(std::move(s)) {}
  std::string text;
};

struct ListNode : detail::Owner {
  explicit ListNode(Value::List l) : items(std::move(l)) {}
  Value::List items;
};

struct RecordNode : detail::Owner {
  explicit RecordNode(Value::Record r) : source(std::move(r)) {
    fields.reserve(source.size());
    for (auto& [name, value] : source) fields.push_back({name, std::move(value)});
  }
  Value::Record source;  // holds the names
  std::vector<Value::Entry> fields;
};

}  // namespace

Value::Value(std::string s) : kind_(Kind::String) {
  if (s.empty()) {
    inline_.chars = "";
    return;
  }
  size_ = checkedSize(s.size());
  auto* node = new StringNode(std::move(s));
  owner_ = node;
  counted_ = true;
  inline_.chars = node->text.data();
}

Value::Value(const char* s) : Value(std::string(s)) {}

Value::Value(List items) : kind_(Kind::List) {
  inline_.items = nullptr;
  if (items.empty()) return;
  size_ = checkedSize(items.size());
  auto* node = new ListNode(std::move(items));
  owner_ = node;
  counted_ = true;
  inline_.items = node->items.data();
}

Value::Value(Record fields) : kind_(Kind::Record) {
  inline_.fields = nullptr;
  if (fields.empty()) return;
  size_ = checkedSize(fields.size());
  auto* node = new RecordNode(std::move(fields));
  owner_ = node;
  counted_ = true;
  inline_.fields = node->fields.data();
}

void Value::release() {
  if (owner_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete owner_;
  owner_ = nullptr;
  counted_ = false;
}

std::span<const Value::Entry> Value::AsRecord() const {
  if (kind_ != Kind::Record) return {};
  return {inline_.fields, size_};
}

const Value* Value::Field(std::string_view name) const {
  std::uint32_t hint = 0;
  return Field(name, hint);
}

const Value* Value::Field(std::string_view name, std::uint32_t& hint) const {
  if (kind_ != Kind::Record) return nullptr;
  if (hint < size_ && inline_.fields[hint].name == name) return &inline_.fields[hint].value;
  for (std::uint32_t i = 0; i < size_; ++i) {
    if (inline_.fields[i].name == name) {
      hint = i;
      return &inline_.fields[i].value;
    }
  }
  return nullptr;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::Absent:
      return false;
    case Kind::Bool:
      return inline_.b;
    case Kind::Int:
      return inline_.i != 0;
    case Kind::String:
    case Kind::List:
      return size_ != 0;
    case Kind::Record:
      return true;
  }
  return false;
}

// ---- Arena ----

// The arena's blocks, and the values from elsewhere its lists and records refer to.
struct Arena::Store : detail::Owner {
  ~Store() override {
    for (char* b : blocks) ::operator delete(b);
  }
  std::vector<char*> blocks;
  std::vector<Value> held;
  char* next = nullptr;
  char* end = nullptr;
  std::size_t grow = 8 * 1024;  // the next block's size; doubles up to maxBlock
};

namespace {
// Blocks stay below the size malloc maps from the system afresh each time (128 KiB by
// default): reused heap memory instead of page faults on every page.
constexpr std::size_t maxBlock = 64 * 1024;
}  // namespace

Arena::Arena() : store_(new Store) {}

Arena::~Arena() {
  if (store_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete store_;
}

void* Arena::allocate(std::size_t bytes, std::size_t align) {
  auto at = reinterpret_cast<std::uintptr_t>(store_->next);
  at = (at + align - 1) & ~(align - 1);
  if (store_->next == nullptr || at + bytes > reinterpret_cast<std::uintptr_t>(store_->end)) {
    const std::size_t size = std::max(store_->grow, bytes + align);
    store_->grow = std::min(store_->grow * 2, maxBlock);
    char* block = static_cast<char*>(::operator new(size));
    store_->blocks.push_back(block);
    store_->next = block;
    store_->end = block + size;
    at = (reinterpret_cast<std::uintptr_t>(block) + align - 1) & ~(align - 1);
  }
  store_->next = reinterpret_cast<char*>(at + bytes);
  return reinterpret_cast<void*>(at);
}

ArenaValue Arena::String(std::string_view text) {
  Value v;
  v.kind_ = Value::Kind::String;
  if (text.empty()) {
    v.inline_.chars = "";
    return ArenaValue(v);
  }
  char* chars = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(chars, text.data(), text.size());
  v.owner_ = store_;
  v.inline_.chars = chars;
  v.size_ = checkedSize(text.size());
  return ArenaValue(v);
}

Value* Arena::newValues(std::size_t n) {
  if (n == 0) return nullptr;
  auto* items = static_cast<Value*>(allocate(n * sizeof(Value), alignof(Value)));
  for (std::size_t i = 0; i < n; ++i) new (&items[i]) Value();
  return items;
}

// Slots in the arena hold no reference: the arena's own values live as long as it does,
// and a value from elsewhere is held once in the store.
void Arena::place(Value& slot, const Value& v) {
  if (v.owner_ != nullptr && v.owner_ != store_) store_->held.push_back(v);
  slot.owner_ = v.owner_;
  slot.inline_ = v.inline_;
  slot.size_ = v.size_;
  slot.kind_ = v.kind_;
  slot.counted_ = false;
}

ArenaValue Arena::list(const Value* items, std::size_t n) {
  Value v;
  v.kind_ = Value::Kind::List;
  v.inline_.items = items;
  v.size_ = checkedSize(n);
  if (n > 0) v.owner_ = store_;
  return ArenaValue(v);
}

ArenaValue Arena::Record(std::span<const Field> fields) {
  Value v;
  v.kind_ = Value::Kind::Record;
  v.inline_.fields = nullptr;
  if (fields.size() == 0) return ArenaValue(v);
  auto* entries = static_cast<Value::Entry*>(
      allocate(fields.size() * sizeof(Value::Entry), alignof(Value::Entry)));
  std::size_t i = 0;
  for (const auto& [name, value] : fields) {
    new (&entries[i]) Value::Entry{name, Value()};
    place(entries[i].value, value.value_);
    ++i;
  }
  v.owner_ = store_;
  v.inline_.fields = entries;
  v.size_ = checkedSize(fields.size());
  return ArenaValue(v);
}

// The indices are checked where they are given (Embedding): the embedded fields lie inside.
ArenaValue Arena::embedding(std::size_t at, std::size_t count, std::span<const Field> fields) {
  ArenaValue record = Record(fields);
  // The entries are the arena's own, not yet seen by anyone else.
  auto* entries = const_cast<Value::Entry*>(record.value_.inline_.fields);
  Value& embedded = entries[at].value;
  embedded.owner_ = store_;
  embedded.kind_ = Value::Kind::Record;
  embedded.inline_.fields = entries + at + 1;
  embedded.size_ = checkedSize(count);
  embedded.counted_ = false;
  return record;
}

Value Arena::Hold(const ArenaValue& v) {
  Value held(v.value_);  // a counted copy: holds the arena
  return held;
}

}  // namespace platform::tmpl
