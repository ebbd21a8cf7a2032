// Contexts follow the HTML tokenizer closely enough to know where a value lands: text,
// tag, attribute name or value (by its quote), URL part, script, style and RCDATA.
#include "platform/template/escape.hpp"

#include <array>
#include <cstdint>
#include <map>

#include <boost/json.hpp>

namespace platform::tmpl {
namespace {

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

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  Element element = Element::None;
  AttrKind attr = AttrKind::None;
  JsCtx jsCtx = JsCtx::Regexp;
  bool operator==(const Context&) const = default;
};

constexpr std::string_view stateNames[] = {"HTML text",
                                           "tag name",
                                           "tag",
                                           "attribute name",
                                           "after attribute name",
                                           "before attribute value",
                                           "attribute value",
                                           "URL",
                                           "script",
                                           "script string",
                                           "script string",
                                           "script template literal",
                                           "script comment",
                                           "script comment",
                                           "script regular expression",
                                           "script regular expression",
                                           "style",
                                           "RCDATA",
                                           "HTML comment"};

static_assert(std::size(stateNames) == static_cast<std::size_t>(State::Count));

std::string describe(const Context& c) {
  std::string s(stateNames[static_cast<int>(c.state)]);
  if (c.delim == Delim::Dq) s += ", in double quotes";
  if (c.delim == Delim::Sq) s += ", in single quotes";
  if (c.delim == Delim::Space) s += ", unquoted";
  if (c.state == State::Url) {
    constexpr std::string_view parts[] = {"at its start", "in its path", "in its query",
                                          "in an ambiguous part"};
    s += std::string(", ") + std::string(parts[static_cast<int>(c.urlPart)]);
  }
  if (c.jsCtx == JsCtx::Unknown) s += ", where '/' may divide or start a regular expression";
  constexpr std::string_view elements[] = {"", "script", "style", "title", "textarea"};
  if (c.element != Element::None)
    s += ", in <" + std::string(elements[static_cast<int>(c.element)]) + ">";
  return s;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isLetter(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowerString(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = lower(c);
  return r;
}

Element elementOf(std::string_view tag) {
  const std::string t = lowerString(tag);
  if (t == "script") return Element::Script;
  if (t == "style") return Element::Style;
  if (t == "title") return Element::Title;
  if (t == "textarea") return Element::Textarea;
  return Element::None;
}

std::string_view elementName(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
      return "style";
    case Element::Title:
      return "title";
    case Element::Textarea:
      return "textarea";
    default:
      return "";
  }
}

// What an attribute's value holds, by the attribute's name.
AttrKind attrKindOf(std::string_view rawName) {
  std::string name = lowerString(rawName);
  if (name.starts_with("data-")) name.erase(0, 5);
  if (const auto colon = name.find(':'); colon != std::string::npos && !name.starts_with("hx-on")) {
    name.erase(0, colon + 1);  // xlink:href and the like
  }
  if (name.starts_with("on") || name.starts_with("hx-on")) return AttrKind::Js;
  if (name == "style") return AttrKind::Css;
  static constexpr std::string_view urlAttrs[] = {
      "action",  "archive",    "background", "cite",      "classid",     "codebase",
      "data",    "formaction", "href",       "icon",      "longdesc",    "manifest",
      "poster",  "profile",    "src",        "usemap",    "xmlns",       "hx-get",
      "hx-post", "hx-put",     "hx-patch",   "hx-delete", "hx-push-url", "hx-replace-url"};
  for (auto u : urlAttrs) {
    if (name == u) return AttrKind::Url;
  }
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::Url;
  }
  return AttrKind::None;
}

State attrState(AttrKind k) {
  switch (k) {
    case AttrKind::Url:
      return State::Url;
    case AttrKind::Js:
      return State::Js;
    case AttrKind::Css:
      return State::Css;
    default:
      return State::Attr;
  }
}

// The context right after a start tag's '>'.
Context contentOf(Element e) {
  Context c;
  c.element = e;
  switch (e) {
    case Element::Script:
      c.state = State::Js;
      break;
    case Element::Style:
      c.state = State::Css;
      break;
    case Element::Title:
    case Element::Textarea:
      c.state = State::Rcdata;
      break;
    default:
      c.element = Element::None;
      break;
  }
  return c;
}

// Where a value would stand if the text went on: a value in a tag is an attribute name,
// one right after '=' starts an unquoted value.
Context nudge(Context c) {
  switch (c.state) {
    case State::Tag:
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = AttrKind::None;
      break;
    case State::BeforeValue:
      c.state = attrState(c.attr);
      c.delim = Delim::Space;
      c.urlPart = UrlPart::None;
      break;
    default:
      break;
  }
  return c;
}

// One transition per state: consumes a prefix of s, appends what is to be emitted and
// moves the context on. Returning 0 is allowed only together with a change of state.
using Transition = Result<std::size_t> (*)(Context& c, std::string_view s, std::string& out);

Result<std::size_t> tText(Context& c, std::string_view s, std::string& out) {
  std::size_t k = 0;
  while (true) {
    const std::size_t i = s.find('<', k);
    if (i == std::string_view::npos) {
      out += s;
      return s.size();
    }
    if (s.substr(i).starts_with("<!--")) {
      out += s.substr(0, i);
      c.state = State::Comment;
      return i + 4;
    }
    std::size_t j = i + 1;
    bool endTag = false;
    if (j < s.size() && s[j] == '/') {
      endTag = true;
      ++j;
    }
    if (j == s.size()) {
      // "<" or "</" right before a value: the value would be a tag's name.
      out += s;
      c = Context{};
      c.state = State::TagName;
      return s.size();
    }
    if (!isLetter(s[j])) {
      k = i + 1;
      continue;
    }
    std::size_t e = j;
    while (e < s.size() && (isAlnum(s[e]) || s[e] == '-' || s[e] == ':')) ++e;
    out += s.substr(0, e);
    c = Context{};
    c.element = endTag ? Element::None : elementOf(s.substr(j, e - j));
    c.state = e == s.size() ? State::TagName : State::Tag;
    return e;
  }
}

// A tag's name split by an action would hide which element it opens.
Result<std::size_t> tTagName(Context& c, std::string_view s, std::string&) {
  std::size_t e = 0;
  while (e < s.size() && (isAlnum(s[e]) || s[e] == '-' || s[e] == ':')) ++e;
  if (e > 0) return Fail("a tag name continues after an action: " + std::string(s.substr(0, e)));
  c.state = State::Tag;
  return 0;
}

bool isAttrNameEnd(char ch) { return isSpace(ch) || ch == '=' || ch == '>' || ch == '/'; }

Result<std::size_t> readAttrName(Context& c, std::string_view s, std::size_t i, std::string& out,
                                 bool continued) {
  std::size_t e = i;
  while (e < s.size() && !isAttrNameEnd(s[e])) {
    if (s[e] == '"' || s[e] == '\'' || s[e] == '<') {
      return Fail(std::string("'") + s[e] +
                  "' in attribute name: " + std::string(s.substr(i, e - i + 1)));
    }
    ++e;
  }
  // An attribute's name split by an action would hide what its value holds.
  if (continued && e > i) {
    return Fail("an attribute name continues after an action: " + std::string(s.substr(i, e - i)));
  }
  out += s.substr(0, e);
  if (!continued) c.attr = attrKindOf(s.substr(i, e - i));
  c.state = e == s.size() ? State::AttrName : State::AfterName;
  return e;
}

Result<std::size_t> tTag(Context& c, std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i == s.size()) {
    out += s;
    return i;
  }
  if (s[i] == '>') {
    out += s.substr(0, i + 1);
    c = contentOf(c.element);
    return i + 1;
  }
  if (s[i] == '/') {
    if (i + 1 < s.size() && s[i + 1] == '>') {
      out += s.substr(0, i + 2);
      c = Context{};
      return i + 2;
    }
    out += s.substr(0, i + 1);
    return i + 1;
  }
  if (s[i] == '=') return Fail("expected an attribute name, got '=' in tag: " + std::string(s));
  return readAttrName(c, s, i, out, false);
}

Result<std::size_t> tAttrName(Context& c, std::string_view s, std::string& out) {
  return readAttrName(c, s, 0, out, true);
}

Result<std::size_t> tAfterName(Context& c, std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  out += s.substr(0, i);
  if (i == s.size()) return i;
  if (s[i] == '=') {
    out += '=';
    c.state = State::BeforeValue;
    return i + 1;
  }
  c.state = State::Tag;
  c.attr = AttrKind::None;
  return i;
}

Result<std::size_t> tBeforeValue(Context& c, std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  out += s.substr(0, i);
  if (i == s.size()) return i;
  c.urlPart = UrlPart::None;
  if (s[i] == '"' || s[i] == '\'') {
    out += s[i];
    c.delim = s[i] == '"' ? Delim::Dq : Delim::Sq;
    c.state = attrState(c.attr);
    return i + 1;
  }
  if (s[i] == '>') {
    c.state = State::Tag;
    c.attr = AttrKind::None;
    return i;
  }
  c.delim = Delim::Space;
  c.state = attrState(c.attr);
  return i;
}

Result<std::size_t> tComment(Context& c, std::string_view s, std::string&) {
  const std::size_t i = s.find("-->");
  if (i == std::string_view::npos) return s.size();
  c = Context{};
  return i + 3;
}

// Content states are reached only inside an element or attribute, which the caller
// handles; this keeps the table total.
Result<std::size_t> tInner(Context&, std::string_view s, std::string& out) {
  out += s;
  return s.size();
}

constexpr Transition transitions[static_cast<int>(State::Count)] = {
    tText,  tTagName, tTag,   tAttrName, tAfterName, tBeforeValue, tInner, tInner, tInner,  tInner,
    tInner, tInner,   tInner, tInner,    tInner,     tInner,       tInner, tInner, tComment};

bool jsIdentChar(char ch) {
  return isAlnum(ch) || ch == '_' || ch == '$' || static_cast<unsigned char>(ch) >= 0x80;
}

// After these words a '/' starts a regular expression, after other words it divides.
bool regexpAfterWord(std::string_view w) {
  static constexpr std::string_view words[] = {"return", "typeof", "instanceof", "in",   "of",
                                               "new",    "delete", "void",       "case", "do",
                                               "else",   "throw",  "yield",      "await"};
  for (auto k : words) {
    if (w == k) return true;
  }
  return false;
}

// Script text: strings, comments and regular expressions, so a value knows whether it
// sits in one.
Result<void> innerJs(Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    switch (c.state) {
      case State::Js:
        if (isSpace(ch)) break;
        if (ch == '"') {
          c.state = State::JsDqStr;
        } else if (ch == '\'') {
          c.state = State::JsSqStr;
        } else if (ch == '`') {
          c.state = State::JsTmplLit;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '/') {
          c.state = State::JsLineCmt;
          ++i;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          c.state = State::JsBlockCmt;
          ++i;
        } else if (ch == '/') {
          if (c.jsCtx == JsCtx::Unknown) {
            return Fail("'/' could start a division or a regular expression here");
          }
          if (c.jsCtx == JsCtx::Regexp) {
            c.state = State::JsRegexp;
          } else {
            c.jsCtx = JsCtx::Regexp;
          }
        } else if (jsIdentChar(ch)) {
          std::size_t e = i;
          while (e < s.size() && (jsIdentChar(s[e]) || s[e] == '.')) ++e;
          const std::string_view word = s.substr(i, e - i);
          c.jsCtx = regexpAfterWord(word) ? JsCtx::Regexp : JsCtx::DivOp;
          i = e - 1;
        } else if (ch == ')' || ch == ']') {
          c.jsCtx = JsCtx::DivOp;
        } else {
          c.jsCtx = JsCtx::Regexp;
        }
        break;
      case State::JsDqStr:
      case State::JsSqStr:
      case State::JsTmplLit: {
        const char quote = c.state == State::JsDqStr ? '"' : c.state == State::JsSqStr ? '\'' : '`';
        if (ch == '\\') {
          ++i;
        } else if (ch == quote) {
          c.state = State::Js;
          c.jsCtx = JsCtx::DivOp;
        }
        break;
      }
      case State::JsRegexp:
        if (ch == '\\') {
          ++i;
        } else if (ch == '[') {
          c.state = State::JsRegexpClass;
        } else if (ch == '/') {
          c.state = State::Js;
          c.jsCtx = JsCtx::DivOp;
        }
        break;
      case State::JsRegexpClass:
        if (ch == '\\') {
          ++i;
        } else if (ch == ']') {
          c.state = State::JsRegexp;
        }
        break;
      case State::JsLineCmt:
        if (ch == '\n') c.state = State::Js;
        break;
      case State::JsBlockCmt:
        if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          c.state = State::Js;
          ++i;
        }
        break;
      default:
        return {};
    }
  }
  return {};
}

void innerUrl(Context& c, std::string_view s) {
  if (c.urlPart == UrlPart::QueryOrFrag) return;
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.urlPart = UrlPart::QueryOrFrag;
    return;
  }
  if (c.urlPart == UrlPart::None) {
    for (char ch : s) {
      if (!isSpace(ch)) {
        c.urlPart = UrlPart::PreQuery;
        return;
      }
    }
  }
}

Result<void> inner(Context& c, std::string_view s) {
  switch (c.state) {
    case State::Url:
      innerUrl(c, s);
      return {};
    case State::Js:
    case State::JsDqStr:
    case State::JsSqStr:
    case State::JsTmplLit:
    case State::JsLineCmt:
    case State::JsBlockCmt:
    case State::JsRegexp:
    case State::JsRegexpClass:
      return innerJs(c, s);
    default:
      return {};
  }
}

// Finds "</name" (any letter case) ending an element's content.
std::size_t findEndTag(std::string_view s, std::string_view name) {
  for (std::size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (s.size() - i - 2 < name.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < name.size(); ++k) {
      if (lower(s[i + 2 + k]) != name[k]) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    const std::size_t after = i + 2 + name.size();
    if (after == s.size() || isSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
  }
  return std::string_view::npos;
}

bool inContent(const Context& c) {
  return c.delim == Delim::None && c.element != Element::None &&
         (c.state >= State::Js && c.state <= State::Rcdata);
}

// Moves the context over literal text; returns the text to emit (comments removed).
Result<std::string> escapeText(Context& c, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = 0;
    if (c.delim != Delim::None) {
      std::size_t end = std::string_view::npos;
      if (c.delim == Delim::Dq) {
        end = s.find('"');
      } else if (c.delim == Delim::Sq) {
        end = s.find('\'');
      } else {
        end = s.find_first_of(" \t\n\f\r>");
      }
      const std::string_view seg = s.substr(0, end);
      if (auto r = inner(c, seg); !r) return std::unexpected(r.error());
      out += seg;
      n = seg.size();
      if (end != std::string_view::npos) {
        if (c.delim != Delim::Space) {
          out += s[end];
          ++n;
        }
        const Element e = c.element;
        c = Context{};
        c.state = State::Tag;
        c.element = e;
      }
    } else if (inContent(c)) {
      const std::string_view name = elementName(c.element);
      const std::size_t end = findEndTag(s, name);
      const std::string_view seg = s.substr(0, end);
      if (auto r = inner(c, seg); !r) return std::unexpected(r.error());
      out += seg;
      n = seg.size();
      if (end != std::string_view::npos) {
        out += s.substr(end, 2 + name.size());
        n += 2 + name.size();
        c = Context{};
        c.state = State::Tag;
      }
    } else {
      const State before = c.state;
      auto r = transitions[static_cast<int>(c.state)](c, s, out);
      if (!r) return std::unexpected(r.error());
      n = *r;
      if (n == 0 && c.state == before) return Fail("escaper made no progress");  // never
    }
    s.remove_prefix(n);
  }
  return out;
}

// How a value at context c is escaped, or an error for a place no value may stand.
Result<void> stepsFor(const Context& c, Esc (&esc)[3]) {
  const Esc attr = c.delim == Delim::None    ? Esc::None
                   : c.delim == Delim::Space ? Esc::AttrNoSpace
                                             : Esc::Html;
  esc[0] = esc[1] = esc[2] = Esc::None;
  switch (c.state) {
    case State::Text:
    case State::Rcdata:
      esc[0] = Esc::Html;
      break;
    case State::Comment:
    case State::JsLineCmt:
    case State::JsBlockCmt:
      esc[0] = Esc::Drop;
      break;
    case State::TagName:
    case State::AttrName:
      esc[0] = Esc::Fail;
      break;
    case State::Attr:
      esc[0] = attr;
      break;
    case State::Url:
      switch (c.urlPart) {
        case UrlPart::None:
          esc[0] = Esc::UrlFilter;
          esc[1] = Esc::UrlNorm;
          esc[2] = attr;
          break;
        case UrlPart::PreQuery:
          esc[0] = Esc::UrlNorm;
          esc[1] = attr;
          break;
        case UrlPart::QueryOrFrag:
          esc[0] = Esc::UrlQuery;
          esc[1] = attr;
          break;
        case UrlPart::Unknown:
          return Fail("a value in a URL whose part depends on a branch");
      }
      break;
    case State::Js:
      esc[0] = Esc::JsVal;
      esc[1] = attr;
      break;
    case State::JsDqStr:
    case State::JsSqStr:
      esc[0] = Esc::JsStr;
      esc[1] = attr;
      break;
    case State::JsTmplLit:
      // Its ${...} holds code; where a value stands inside one is not tracked.
      return Fail("a value inside a script template literal (use a quoted string)");
    case State::JsRegexp:
    case State::JsRegexpClass:
      esc[0] = Esc::JsRegexp;
      esc[1] = attr;
      break;
    case State::Css:
      esc[0] = Esc::Css;
      esc[1] = attr;
      break;
    default:
      return Fail("a value in an impossible place: " + describe(c));
  }
  return {};
}

// The context after two branches; they must agree, up to a nudge or the URL part.
Result<Context> join(const Context& a, const Context& b) {
  if (a == b) return a;
  Context u = a;
  u.urlPart = b.urlPart;
  if (a.state == State::Url && u == b) {
    u.urlPart = UrlPart::Unknown;
    return u;
  }
  u = a;
  u.jsCtx = b.jsCtx;
  if (u == b) {
    u.jsCtx = JsCtx::Unknown;
    return u;
  }
  const Context na = nudge(a), nb = nudge(b);
  if ((na != a || nb != b) && na == nb) return na;
  return Fail("branches end in different contexts: " + describe(a) + " and " + describe(b));
}

// A short key naming a context, for the names of callee copies.
std::string keyOf(const Context& c) {
  std::string k = "$";
  for (const int part :
       {static_cast<int>(c.state), static_cast<int>(c.delim), static_cast<int>(c.urlPart),
        static_cast<int>(c.element), static_cast<int>(c.attr)}) {
    k += std::to_string(part);
    k += '.';
  }
  return k;
}

class Escaper {
 public:
  explicit Escaper(Set& set) : set_(set) {}

  Result<void> Run() {
    for (auto& [name, t] : set_.templates) {
      tmpl_ = &t;
      auto end = list(Context{}, t.root);
      if (!end) return std::unexpected(end.error());
      if (*end != Context{}) {
        const int line = t.root.empty() ? 1 : lastLine(t.root.back());
        return fail(
            line, "template \"" + name + "\" ends in " + describe(*end) + " instead of HTML text");
      }
    }
    for (auto& [key, d] : derived_) set_.derived.emplace(key, std::move(d.tmpl));
    return {};
  }

 private:
  // A callee copied and escaped for one context other than HTML text.
  struct Derived {
    Template tmpl;
    Context end;
    bool done = false;
    bool recursive = false;
  };

  static constexpr int maxDerivedDepth = 32;

  static int lastLine(const Node& n) {
    int l = n.line;
    for (char ch : n.text) l += ch == '\n';
    return n.kind == Node::Kind::Text ? l : n.line;
  }

  std::unexpected<Error> fail(int line, std::string_view message) const {
    return Fail("template: " + tmpl_->file + ":" + std::to_string(line) + ": escaping \"" +
                tmpl_->name + "\": " + std::string(message));
  }

  Result<Context> list(Context c, std::vector<Node>& nodes) {
    for (Node& n : nodes) {
      auto r = node(c, n);
      if (!r) return r;
      c = *r;
    }
    return c;
  }

  // The template called from context c: a copy escaped from c, made once per context.
  // Returns the context after the call.
  Result<Context> call(Context c, Node& n) {
    const auto original = set_.templates.find(n.text);
    if (original == set_.templates.end()) return c;  // rendering reports the missing name
    const std::string key = n.text + keyOf(c);
    n.target = key;
    if (auto it = derived_.find(key); it != derived_.end()) {
      if (!it->second.done) {
        it->second.recursive = true;  // assume the recursion leaves the context as it was
        return c;
      }
      return it->second.end;
    }
    if (depth_ >= maxDerivedDepth) {
      return fail(n.line, "templates called from non-text contexts nest too deeply");
    }
    Derived& d = derived_[key];
    d.tmpl = original->second;  // node texts keep their own bytes in raw where escaped
    Template* saved = tmpl_;
    tmpl_ = &d.tmpl;
    ++depth_;
    auto end = list(c, d.tmpl.root);
    --depth_;
    if (!end) return end;
    tmpl_ = saved;
    Derived& again = derived_[key];  // the map may have grown
    if (again.recursive && *end != c) {
      return fail(n.line, "template \"" + n.text + "\" calls itself and ends in " + describe(*end) +
                              " instead of " + describe(c));
    }
    again.end = *end;
    again.done = true;
    return *end;
  }

  Result<Context> node(Context c, Node& n) {
    switch (n.kind) {
      case Node::Kind::Text: {
        std::string source = n.raw.empty() ? n.text : n.raw;
        auto out = escapeText(c, source);
        if (!out) return fail(n.line, out.error().message);
        if (*out != source) n.raw = std::move(source);
        n.text = std::move(*out);
        return c;
      }
      case Node::Kind::Action: {
        if (!n.pipe.decl.empty()) return c;  // a declaration prints nothing
        c = nudge(c);
        auto r = stepsFor(c, n.esc);
        if (!r) return fail(n.line, r.error().message);
        if (c.state == State::Js) c.jsCtx = JsCtx::DivOp;  // a value is an expression
        return c;
      }
      case Node::Kind::Template:
        n.drop = false;
        n.target.clear();
        if (c.state == State::Comment) {
          n.drop = true;
          return c;
        }
        if (c == Context{}) return c;  // every template is escaped from text and ends there
        return call(c, n);
      case Node::Kind::If:
      case Node::Kind::With:
      case Node::Kind::Range: {
        auto body = list(c, n.list);
        if (!body) return body;
        if (n.kind == Node::Kind::Range && *body != c) {
          // A second round starts where the first ended: escape the body again from
          // the context both agree on, and it must come back there.
          auto start = join(c, *body);
          if (!start) {
            return fail(n.line, "{{range}} body ends in " + describe(*body) + " but starts in " +
                                    describe(c));
          }
          auto again = list(*start, n.list);
          if (!again) return again;
          if (auto back = join(*start, *again); !back || *back != *start) {
            return fail(n.line, "{{range}} body ends in " + describe(*again) + " but starts in " +
                                    describe(*start));
          }
          body = again;
        }
        auto other = list(c, n.elseList);
        if (!other) return other;
        auto j = join(*body, *other);
        if (!j) return fail(n.line, j.error().message);
        return *j;
      }
    }
    return c;
  }

  Set& set_;
  Template* tmpl_ = nullptr;
  std::map<std::string, Derived> derived_;
  int depth_ = 0;
};

// Replacement tables: one entry per byte, empty for bytes that stand as they are.
using Table = std::array<std::string_view, 256>;

constexpr Table htmlTable() {
  Table t{};
  t['\0'] = "\xEF\xBF\xBD";
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  return t;
}

constexpr Table noSpaceTable() {
  Table t = htmlTable();
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\v'] = "&#11;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  t[' '] = "&#32;";
  t['='] = "&#61;";
  t['`'] = "&#96;";
  return t;
}

constexpr Table jsStrTable() {
  // Other control bytes become \u00XX in jsStrInto.
  Table t{};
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

constexpr Table htmlEsc = htmlTable();
constexpr Table noSpaceEsc = noSpaceTable();
constexpr Table jsStrEsc = jsStrTable();

void replaceInto(const Table& t, std::string_view in, std::string& out) {
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    const char* run = p;
    while (p < end && t[static_cast<unsigned char>(*p)].empty()) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    out += t[static_cast<unsigned char>(*p)];
    ++p;
  }
}

constexpr char hexDigits[] = "0123456789ABCDEF";

void jsStrInto(std::string_view in, std::string& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(in[i]);
    std::string_view r = jsStrEsc[b];
    char buf[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    std::size_t skip = 1;
    if (r.empty() && (b < 0x20 || b == 0x7F)) {
      buf[4] = hexDigits[b >> 4];
      buf[5] = hexDigits[b & 15];
      r = std::string_view(buf, 6);
    } else if (r.empty() && b == 0xE2 && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      r = in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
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

// Percent-encodes; the path form keeps reserved characters and existing escapes.
void urlInto(std::string_view in, std::string& out, bool norm) {
  for (const char ch : in) {
    const unsigned char b = static_cast<unsigned char>(ch);
    bool keep = isAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (!keep && norm) {
      switch (ch) {
        case '!':
        case '#':
        case '$':
        case '&':
        case '*':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
        case '[':
        case ']':
        case '%':
          keep = true;
          break;
        default:
          break;
      }
    }
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += hexDigits[b >> 4];
      out += hexDigits[b & 15];
    }
  }
}

bool schemeAllowed(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos) {
    return true;
  }
  const std::string scheme = lowerString(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool cssSafe(std::string_view s) {
  for (char ch : s) {
    if (!(isAlnum(ch) || ch == ' ' || ch == '#' || ch == '%' || ch == '.' || ch == ',' ||
          ch == '-' || ch == '_')) {
      return false;
    }
  }
  const std::string l = lowerString(s);
  return l.find("expression") == std::string::npos && l.find("javascript") == std::string::npos;
}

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

bool jsIdentPart(char ch) { return isAlnum(ch) || ch == '_' || ch == '$'; }

}  // namespace

Result<void> EscapeSet(Set& set) { return Escaper(set).Run(); }

void EscapeInto(Esc step, std::string_view in, std::string& out) {
  switch (step) {
    case Esc::None:
    case Esc::JsVal:
      out += in;
      break;
    case Esc::Drop:
      break;
    case Esc::Html:
      replaceInto(htmlEsc, in, out);
      break;
    case Esc::AttrNoSpace:
      if (in.empty()) {
        out += "ZgotmplZ";
      } else {
        replaceInto(noSpaceEsc, in, out);
      }
      break;
    case Esc::Fail:
      out += "ZgotmplZ";
      break;
    case Esc::UrlFilter:
      out += schemeAllowed(in) ? in : std::string_view("#ZgotmplZ");
      break;
    case Esc::UrlNorm:
      urlInto(in, out, true);
      break;
    case Esc::UrlQuery:
      urlInto(in, out, false);
      break;
    case Esc::JsStr:
      jsStrInto(in, out);
      break;
    case Esc::JsRegexp:
      if (in.empty()) {
        out += "(?:)";  // "//" would start a comment
        break;
      }
      {
        // String escapes first (they hold no metacharacters), then the metacharacters.
        std::string str;
        jsStrInto(in, str);
        for (const char ch : str) {
          if (std::string_view(".*?^|()[]{}-").find(ch) != std::string_view::npos) out += '\\';
          out += ch;
        }
      }
      break;
    case Esc::Css:
      out += cssSafe(in) ? in : std::string_view("ZgotmplZ");
      break;
  }
}

std::string JsonOf(const Value& v) {
  std::string json;
  try {
    json = boost::json::serialize(jsonValue(v));
  } catch (const std::exception&) {
    return " null ";
  }
  std::string out;
  out.reserve(json.size() + 2);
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

void AppendText(const Value& v, std::string& out) {
  switch (v.KindOf()) {
    case Value::Kind::Absent:
      break;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::Int:
      out += std::to_string(v.AsInt());
      break;
    case Value::Kind::String:
      out += v.AsString();
      break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendText(e, out);
      }
      out += ']';
      break;
    }
    case Value::Kind::Record: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsRecord()) {
        if (!first) out += ' ';
        first = false;
        AppendText(e, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace platform::tmpl
