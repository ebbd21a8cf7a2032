// The walk: every template's literal text is read from HTML text with the transitions,
// and each value the template prints gets the escaping steps of the context it lands in.
// A template called from another context gets a copy escaped for that context. The
// escapers themselves live in html.cpp, js.cpp, url.cpp and css.cpp.
#include "platform/template/escape.hpp"

#include <map>

#include "platform/template/context.hpp"
#include "platform/template/escapers.hpp"
#include "platform/template/transition.hpp"

namespace platform::tmpl {
namespace {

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
      c.state = AttrState(c.attr);
      c.delim = Delim::Space;
      c.urlPart = UrlPart::None;
      break;
    default:
      break;
  }
  return c;
}

// Moves the context over literal text; returns the text to emit: HTML comments are
// removed with what they hold.
Result<std::string> escapeText(Context& c, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const State before = c.state;
    auto n = AfterText(c, s);
    if (!n) return std::unexpected(n.error());
    const std::string_view read = s.substr(0, *n);
    if (before == State::Comment) {
      // inside a comment: dropped
    } else if (c.state == State::Comment) {
      out += read.substr(0, read.size() - 4);  // up to its "<!--"
    } else {
      out += read;
    }
    s.remove_prefix(*n);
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
      return Fail("a value in an impossible place: " + Describe(c));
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
  return Fail("branches end in different contexts: " + Describe(a) + " and " + Describe(b));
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
            line, "template \"" + name + "\" ends in " + Describe(*end) + " instead of HTML text");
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
    const std::string key = n.text + KeyOf(c);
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
      return fail(n.line, "template \"" + n.text + "\" calls itself and ends in " + Describe(*end) +
                              " instead of " + Describe(c));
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
            return fail(n.line, "{{range}} body ends in " + Describe(*body) + " but starts in " +
                                    Describe(c));
          }
          auto again = list(*start, n.list);
          if (!again) return again;
          if (auto back = join(*start, *again); !back || *back != *start) {
            return fail(n.line, "{{range}} body ends in " + Describe(*again) + " but starts in " +
                                    Describe(*start));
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
      HtmlInto(in, out);
      break;
    case Esc::AttrNoSpace:
      if (in.empty()) {
        out += "ZgotmplZ";
      } else {
        HtmlNoSpaceInto(in, out);
      }
      break;
    case Esc::Fail:
      out += "ZgotmplZ";
      break;
    case Esc::UrlFilter:
      out += UrlSchemeAllowed(in) ? in : std::string_view("#ZgotmplZ");
      break;
    case Esc::UrlNorm:
      UrlInto(in, out, true);
      break;
    case Esc::UrlQuery:
      UrlInto(in, out, false);
      break;
    case Esc::JsStr:
      JsStrInto(in, out);
      break;
    case Esc::JsRegexp:
      JsRegexpInto(in, out);
      break;
    case Esc::Css:
      out += CssSafe(in) ? in : std::string_view("ZgotmplZ");
      break;
  }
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
