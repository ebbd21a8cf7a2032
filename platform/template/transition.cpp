#include "platform/template/transition.hpp"

#include <string>

#include "platform/template/escapers.hpp"

namespace platform::tmpl {
namespace {

// ---- markup ----

Result<std::size_t> tText(Context& c, std::string_view s) {
  std::size_t k = 0;
  while (true) {
    const std::size_t i = s.find('<', k);
    if (i == std::string_view::npos) return s.size();
    if (s.substr(i).starts_with("<!--")) {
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
      c = Context{};
      c.state = State::TagName;
      return s.size();
    }
    if (!IsLetter(s[j])) {
      k = i + 1;
      continue;
    }
    std::size_t e = j;
    while (e < s.size() && (IsAlnum(s[e]) || s[e] == '-' || s[e] == ':')) ++e;
    c = Context{};
    c.element = endTag ? Element::None : ElementOf(s.substr(j, e - j));
    c.state = e == s.size() ? State::TagName : State::Tag;
    return e;
  }
}

// A tag's name split by an action would hide which element it opens.
Result<std::size_t> tTagName(Context& c, std::string_view s) {
  std::size_t e = 0;
  while (e < s.size() && (IsAlnum(s[e]) || s[e] == '-' || s[e] == ':')) ++e;
  if (e > 0) return Fail("a tag name continues after an action: " + std::string(s.substr(0, e)));
  c.state = State::Tag;
  return 0;
}

bool isAttrNameEnd(char ch) { return IsSpace(ch) || ch == '=' || ch == '>' || ch == '/'; }

Result<std::size_t> readAttrName(Context& c, std::string_view s, std::size_t i, bool continued) {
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
  if (!continued) c.attr = AttrKindOf(s.substr(i, e - i));
  c.state = e == s.size() ? State::AttrName : State::AfterName;
  return e;
}

Result<std::size_t> tTag(Context& c, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i == s.size()) return i;
  if (s[i] == '>') {
    c = ContentOf(c.element);
    return i + 1;
  }
  if (s[i] == '/') {
    if (i + 1 < s.size() && s[i + 1] == '>') {
      c = Context{};
      return i + 2;
    }
    return i + 1;
  }
  if (s[i] == '=') return Fail("expected an attribute name, got '=' in tag: " + std::string(s));
  return readAttrName(c, s, i, false);
}

Result<std::size_t> tAttrName(Context& c, std::string_view s) {
  return readAttrName(c, s, 0, true);
}

Result<std::size_t> tAfterName(Context& c, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i == s.size()) return i;
  if (s[i] == '=') {
    c.state = State::BeforeValue;
    return i + 1;
  }
  c.state = State::Tag;
  c.attr = AttrKind::None;
  return i;
}

Result<std::size_t> tBeforeValue(Context& c, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i == s.size()) return i;
  c.urlPart = UrlPart::None;
  if (s[i] == '"' || s[i] == '\'') {
    c.delim = s[i] == '"' ? Delim::Dq : Delim::Sq;
    c.state = AttrState(c.attr);
    return i + 1;
  }
  if (s[i] == '>') {
    c.state = State::Tag;
    c.attr = AttrKind::None;
    return i;
  }
  c.delim = Delim::Space;
  c.state = AttrState(c.attr);
  return i;
}

Result<std::size_t> tComment(Context& c, std::string_view s) {
  const std::size_t i = s.find("-->");
  if (i == std::string_view::npos) return s.size();
  c = Context{};
  return i + 3;
}

// An attribute value that holds no URL, script or style, and the text of title and
// textarea: nothing in them changes where a value lands.
Result<std::size_t> tPlain(Context&, std::string_view s) { return s.size(); }

// ---- URL ----

// Only the URL's part matters: its start, the path, or past a '?' or '#'.
Result<std::size_t> tUrl(Context& c, std::string_view s) {
  if (c.urlPart == UrlPart::QueryOrFrag) return s.size();
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.urlPart = UrlPart::QueryOrFrag;
  } else if (c.urlPart == UrlPart::None) {
    for (char ch : s) {
      if (!IsSpace(ch)) {
        c.urlPart = UrlPart::PreQuery;
        break;
      }
    }
  }
  return s.size();
}

// ---- script ----

// Code: up to the start of a string, comment or regular expression, keeping track of
// whether a '/' would divide.
Result<std::size_t> tJs(Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (IsSpace(ch)) continue;
    if (ch == '"' || ch == '\'' || ch == '`') {
      c.state = ch == '"' ? State::JsDqStr : ch == '\'' ? State::JsSqStr : State::JsTmplLit;
      return i + 1;
    }
    if (ch == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
      c.state = s[i + 1] == '/' ? State::JsLineCmt : State::JsBlockCmt;
      return i + 2;
    }
    if (ch == '/') {
      if (c.jsCtx == JsCtx::Unknown) {
        return Fail("'/' could start a division or a regular expression here");
      }
      if (c.jsCtx == JsCtx::Regexp) {
        c.state = State::JsRegexp;
        return i + 1;
      }
      c.jsCtx = JsCtx::Regexp;
    } else if (JsIdentChar(ch)) {
      std::size_t e = i;
      while (e < s.size() && (JsIdentChar(s[e]) || s[e] == '.')) ++e;
      c.jsCtx = RegexpAfterWord(s.substr(i, e - i)) ? JsCtx::Regexp : JsCtx::DivOp;
      i = e - 1;
    } else if (ch == ')' || ch == ']') {
      c.jsCtx = JsCtx::DivOp;
    } else {
      c.jsCtx = JsCtx::Regexp;
    }
  }
  return s.size();
}

// A string or template literal up to its closing quote; a backslash escapes the byte after.
Result<std::size_t> tJsDelimited(Context& c, std::string_view s) {
  const char quote = c.state == State::JsDqStr ? '"' : c.state == State::JsSqStr ? '\'' : '`';
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      c.state = State::Js;
      c.jsCtx = JsCtx::DivOp;
      return i + 1;
    }
  }
  return s.size();
}

Result<std::size_t> tJsRegexp(Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '[') {
      c.state = State::JsRegexpClass;
      return i + 1;
    } else if (s[i] == '/') {
      c.state = State::Js;
      c.jsCtx = JsCtx::DivOp;
      return i + 1;
    }
  }
  return s.size();
}

Result<std::size_t> tJsRegexpClass(Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == ']') {
      c.state = State::JsRegexp;
      return i + 1;
    }
  }
  return s.size();
}

Result<std::size_t> tJsLineCmt(Context& c, std::string_view s) {
  const std::size_t i = s.find('\n');
  if (i == std::string_view::npos) return s.size();
  c.state = State::Js;
  return i + 1;
}

Result<std::size_t> tJsBlockCmt(Context& c, std::string_view s) {
  const std::size_t i = s.find("*/");
  if (i == std::string_view::npos) return s.size();
  c.state = State::Js;
  return i + 2;
}

// ---- style ----

// Style is one state: a value in it is filtered to plain words wherever it stands.
Result<std::size_t> tCss(Context&, std::string_view s) { return s.size(); }

constexpr Transition transitions[] = {
    tText,           // Text
    tTagName,        // TagName
    tTag,            // Tag
    tAttrName,       // AttrName
    tAfterName,      // AfterName
    tBeforeValue,    // BeforeValue
    tPlain,          // Attr
    tUrl,            // Url
    tJs,             // Js
    tJsDelimited,    // JsDqStr
    tJsDelimited,    // JsSqStr
    tJsDelimited,    // JsTmplLit
    tJsLineCmt,      // JsLineCmt
    tJsBlockCmt,     // JsBlockCmt
    tJsRegexp,       // JsRegexp
    tJsRegexpClass,  // JsRegexpClass
    tCss,            // Css
    tPlain,          // Rcdata
    tComment,        // Comment
};

static_assert(std::size(transitions) == static_cast<std::size_t>(State::Count));

// Runs the transitions over all of s, which stays inside one attribute value or one
// element's content.
Result<void> across(Context& c, std::string_view s) {
  while (!s.empty()) {
    const State before = c.state;
    auto n = TransitionFor(c.state)(c, s);
    if (!n) return std::unexpected(n.error());
    if (*n == 0 && c.state == before) return Fail("escaper made no progress");  // never
    s.remove_prefix(*n);
  }
  return {};
}

// Finds "</name" (any letter case) ending an element's content.
std::size_t findEndTag(std::string_view s, std::string_view name) {
  for (std::size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (s.size() - i - 2 < name.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < name.size(); ++k) {
      if (Lower(s[i + 2 + k]) != name[k]) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    const std::size_t after = i + 2 + name.size();
    if (after == s.size() || IsSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
  }
  return std::string_view::npos;
}

bool inContent(const Context& c) {
  return c.delim == Delim::None && c.element != Element::None &&
         (c.state >= State::Js && c.state <= State::Rcdata);
}

}  // namespace

Transition TransitionFor(State state) { return transitions[static_cast<int>(state)]; }

Result<std::size_t> AfterText(Context& c, std::string_view s) {
  if (c.delim != Delim::None) {
    // An attribute value up to its delimiter, read as the browser reads it: with its
    // character references decoded, so "&#34;" closes a script string as '"' would.
    const std::size_t end = c.delim == Delim::Dq   ? s.find('"')
                            : c.delim == Delim::Sq ? s.find('\'')
                                                   : s.find_first_of(" \t\n\f\r>");
    const std::string_view value = s.substr(0, end);
    const std::string decoded =
        value.find('&') == std::string_view::npos ? std::string(value) : DecodeEntities(value);
    if (auto r = across(c, decoded); !r) return std::unexpected(r.error());
    if (end == std::string_view::npos) return s.size();
    const Element e = c.element;
    c = Context{};
    c.state = State::Tag;
    c.element = e;
    return end + (s[end] == '"' || s[end] == '\'' ? 1 : 0);
  }
  if (inContent(c)) {
    const std::string_view name = ElementName(c.element);
    const std::size_t end = findEndTag(s, name);
    if (auto r = across(c, s.substr(0, end)); !r) return std::unexpected(r.error());
    if (end == std::string_view::npos) return s.size();
    c = Context{};
    c.state = State::Tag;
    return end + 2 + name.size();
  }
  const State before = c.state;
  auto n = TransitionFor(c.state)(c, s);
  if (n && *n == 0 && c.state == before) return Fail("escaper made no progress");  // never
  return n;
}

}  // namespace platform::tmpl
