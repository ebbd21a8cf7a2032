// Where the escaper stands in a page: the state of the HTML tokenizer as far as it
// decides how a value is escaped, and the facts about the element and attribute around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::tmpl {

enum class State : std::uint8_t {
  Text,
  TagName,
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  Attr,
  Url,
  Js,
  JsDqStr,
  JsSqStr,
  JsTmplLit,
  JsLineCmt,
  JsBlockCmt,
  JsRegexp,
  JsRegexpClass,
  Css,
  Rcdata,
  Comment,
  Count,
};
enum class Delim : std::uint8_t { None, Dq, Sq, Space };
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class Element : std::uint8_t { None, Script, Style, Title, Textarea };
enum class AttrKind : std::uint8_t { None, Url, Js, Css };
// In script, whether a '/' would start a regular expression or divide.
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };

// The default value is HTML text.
struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  Element element = Element::None;
  AttrKind attr = AttrKind::None;
  JsCtx jsCtx = JsCtx::Regexp;
  bool operator==(const Context&) const = default;
};

// For messages: "attribute value, in double quotes, in <script>".
std::string Describe(const Context& c);
// A short key naming a context, for the names of callee copies.
std::string KeyOf(const Context& c);

// The element a start tag's name opens, by the few that change how content is read.
Element ElementOf(std::string_view tag);
std::string_view ElementName(Element e);
// What an attribute's value holds, by the attribute's name.
AttrKind AttrKindOf(std::string_view name);
// The state inside a value of an attribute of that kind.
State AttrState(AttrKind k);
// The context right after a start tag's '>'.
Context ContentOf(Element e);

bool IsSpace(char c);
bool IsLetter(char c);
bool IsAlnum(char c);
char Lower(char c);
std::string LowerString(std::string_view s);

}  // namespace platform::tmpl
