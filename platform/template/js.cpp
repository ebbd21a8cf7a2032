// Escapers for script: values as JSON where code stands, inside strings and regular
// expressions by escapes; and how the transitions read a word before a '/'.
#include <array>

#include <boost/json.hpp>

#include "platform/template/context.hpp"
#include "platform/template/escape.hpp"
#include "platform/template/escapers.hpp"
#include "platform/text/text.hpp"

namespace platform::tmpl {
namespace {

// Replacements inside a script string; other control bytes become \u00XX.
constexpr text::ByteTable jsStrTable() {
  text::ByteTable t{};
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\r'] = "\\r";
  t['\\'] = "\\\\";
  t['/'] = "\\/";
  t['"'] = "\\u0022";
  t['\''] = "\\u0027";
  t['`'] = "\\u0060";
  t['&'] = "\\u0026";
  t['+'] = "\\u002b";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['$'] = "\\u0024";
  return t;
}

constexpr auto jsStrEsc = jsStrTable();

// Calls itself for each element, so its stack use grows with the nesting of the value. Absent
// becomes null.
boost::json::value jsonValue(const Value& v) {
  switch (v.KindOf()) {
    case Value::Kind::Absent:
      return nullptr;
    case Value::Kind::Bool:
      return v.AsBool();
    case Value::Kind::Int:
      return v.AsInt();
    case Value::Kind::String:
      return boost::json::string(v.AsString());
    case Value::Kind::List: {
      boost::json::array a;
      for (const Value& e : v.AsList()) a.push_back(jsonValue(e));
      return a;
    }
    case Value::Kind::Record: {
      boost::json::object o;
      for (const auto& [k, e] : v.AsRecord()) o[k] = jsonValue(e);
      return o;
    }
  }
  return nullptr;
}

bool jsIdentPart(char ch) { return IsAlnum(ch) || ch == '_' || ch == '$'; }

}  // namespace

// Bytes from 0x80 up belong to multibyte UTF-8 characters and count as part of a name, so a word
// is not cut at a letter such as "é".
bool JsIdentChar(char ch) {
  return IsAlnum(ch) || ch == '_' || ch == '$' || static_cast<unsigned char>(ch) >= 0x80;
}

// The whole word must match, case included: "return" is listed, "returns" is not.
bool RegexpAfterWord(std::string_view w) {
  static constexpr std::string_view words[] = {"return", "typeof", "instanceof", "in",   "of",
                                               "new",    "delete", "void",       "case", "do",
                                               "else",   "throw",  "yield",      "await"};
  for (auto k : words) {
    if (w == k) return true;
  }
  return false;
}

void JsStrInto(std::string_view in, std::string& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(in[i]);
    std::string_view r = jsStrEsc[b];
    char buf[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    std::size_t skip = 1;
    if (r.empty() && (b < 0x20 || b == 0x7F)) {
      buf[4] = text::kHexUpper[b >> 4];
      buf[5] = text::kHexUpper[b & 15];
      r = std::string_view(buf, 6);
    } else if (r.empty() && b == 0xE2 && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      r = in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The separator takes three bytes, so the two after this one are passed over as well.
      skip = 3;
    }
    if (r.empty()) continue;
    out.append(in.data() + start, i - start);
    out += r;
    i += skip - 1;
    start = i + 1;
  }
  out.append(in.data() + start, in.size() - start);
}

void JsRegexpInto(std::string_view in, std::string& out) {
  if (in.empty()) {
    out += "(?:)";  // "//" would start a comment
    return;
  }
  // String escapes first (they hold no metacharacters), then the metacharacters.
  std::string str;
  JsStrInto(in, str);
  for (const char ch : str) {
    if (std::string_view(".*?^|()[]{}-").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
}

std::string JsonOf(const Value& v) {
  std::string json;
  try {
    json = boost::json::serialize(jsonValue(v));
  } catch (const std::exception&) {
    // A value that can't be serialized becomes null, so the script around it still parses.
    return " null ";
  }
  std::string out;
  out.reserve(json.size() + 2);
  // Spaces keep the value from joining the code beside it: -5 after "x-" gives "x- -5 ", not
  // "x--5". Strings, lists and records begin and end with punctuation and need none.
  const bool pad = !json.empty() &&
                   (jsIdentPart(json.front()) || json.front() == '-' || jsIdentPart(json.back()));
  if (pad) out += ' ';
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char ch = json[i];
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else if (ch == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += ch;
    }
  }
  if (pad) out += ' ';
  return out;
}

}  // namespace platform::tmpl
