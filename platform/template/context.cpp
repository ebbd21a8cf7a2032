/*
 * Turns tag and attribute names into the enums of a Context, and a Context back into words or a
 * key. A tag name leads through ElementOf and ContentOf to the state its content is read in; an
 * attribute name leads through AttrKindOf and AttrState to the state of its value. Describe serves
 * error messages, and KeyOf gives the suffix escape.cpp adds to a called template's name. The
 * functions keep nothing between calls.
 */
#include "platform/template/context.hpp"

#include <iterator>

namespace platform::tmpl {

namespace {

// Indexed by the numeric value of State, so the entries must stay in the order of the enum.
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

// Catches a state added without a name, but not two names in the wrong order.
static_assert(std::size(stateNames) == static_cast<std::size_t>(State::Count));

}  // namespace

std::string Describe(const Context& c) {
  std::string s(stateNames[static_cast<int>(c.state)]);
  if (c.delim == Delim::Dq) s += ", in double quotes";
  if (c.delim == Delim::Sq) s += ", in single quotes";
  if (c.delim == Delim::Space) s += ", unquoted";
  if (c.state == State::Url) {
    // Indexed by UrlPart, in the order of that enum.
    constexpr std::string_view parts[] = {"at its start", "in its path", "in its query",
                                          "in an ambiguous part"};
    s += std::string(", ") + std::string(parts[static_cast<int>(c.urlPart)]);
  }
  // Unknown comes from joining two branches that differ only in jsCtx.
  if (c.jsCtx == JsCtx::Unknown) s += ", where '/' may divide or start a regular expression";
  if (c.element != Element::None) s += ", in <" + std::string(ElementName(c.element)) + ">";
  return s;
}

// The number of each part is ended by a dot, so 1, 12 and 11, 2 cannot run together. A URL value
// at its start in a double-quoted attribute, outside the special elements, gives "$7.1.0.0.1.".
// The numbers follow the enum orders and change with them.
std::string KeyOf(const Context& c) {
  std::string k = "$";
  for (const int part :
       {static_cast<int>(c.state), static_cast<int>(c.delim), static_cast<int>(c.urlPart),
        static_cast<int>(c.element), static_cast<int>(c.attr)}) {
    k += std::to_string(part);
    k += '.';
  }
  return k;
}

// Unlike std::isspace in the C locale, this leaves out the vertical tab.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsLetter(c) || (c >= '0' && c <= '9'); }
// Only ASCII capitals move, by the 32 between 'A' (65) and 'a' (97); bytes of UTF-8 sequences pass
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string LowerString(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Lower(c);
  return r;
}

// Compares the whole name without regard to case: "SCRIPT" gives Script, "scripts" gives None.
Element ElementOf(std::string_view tag) {
  const std::string t = LowerString(tag);
  if (t == "script") return Element::Script;
  if (t == "style") return Element::Style;
  if (t == "title") return Element::Title;
  if (t == "textarea") return Element::Textarea;
  return Element::None;
}

std::string_view ElementName(Element e) {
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

AttrKind AttrKindOf(std::string_view rawName) {
  std::string name = LowerString(rawName);
  // Goes before the other tests, so data-href is judged as href and data-onclick as onclick.
  if (name.starts_with("data-")) name.erase(0, 5);
  // hx-on names keep their colon part: hx-on:click cut down to "click" would no longer be found to
  // hold script.
  if (const auto colon = name.find(':'); colon != std::string::npos && !name.starts_with("hx-on")) {
    name.erase(0, colon + 1);  // xlink:href and the like
  }
  // Tested before the URL names, so a name like onurlchange counts as script although it contains
  // "url".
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
  // A guess for names not in the list: data-thumb-url, by now "thumb-url", is taken as a URL.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::Url;
  }
  return AttrKind::None;
}

// Gives the state only; the caller sets the delimiter, as nudge does for an unquoted value.
State AttrState(AttrKind k) {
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

// The fields not set here keep their defaults, so script content begins where a '/' would start a
// regular expression.
Context ContentOf(Element e) {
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
      // Makes the result equal to Context{}, the plain HTML text that escape.cpp compares against.
      c.element = Element::None;
      break;
  }
  return c;
}

}  // namespace platform::tmpl
