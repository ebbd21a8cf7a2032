// Parses the input as a template and renders it with a small record: neither may
// crash, hang or leak, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/template/template.hpp"

namespace {

using platform::tmpl::Value;

const Value& data() {
  static const Value d = Value::Record{
      {"ID", 42},
      {"FirstName", "<b>Ann</b>"},
      {"Date", "javascript:alert(1)"},
      {"T", true},
      {"Participants",
       Value::List{
           Value::Record{{"ID", 1}, {"FirstName", "O'Neil & co"}, {"Questions", Value::List{}}},
           Value::Record{{"ID", 2}, {"FirstName", "\xE2\x80\xA8</script>"}}}},
      {"None", Value()},
  };
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto set = platform::tmpl::ParseText("fuzz", text);
  if (!set) return 0;
  std::string out;
  (void)platform::tmpl::Execute(**set, "", data(), out);
  for (const char* name : {"content", "rows"}) {
    out.clear();
    (void)platform::tmpl::Execute(**set, name, data(), out);
  }
  return 0;
}
