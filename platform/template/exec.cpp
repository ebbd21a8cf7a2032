// Rendering: walks a template's nodes with the data, printing each value through the
// escaping steps the escaper chose for its place.
#include <array>
#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "platform/template/escape.hpp"
#include "platform/template/template.hpp"
#include "platform/template/tree.hpp"

namespace platform::tmpl {
namespace {

// Bounds on one rendering, so a template calling itself or nesting loops deeply ends
// with an error instead of exhausting the stack or the machine.
constexpr int maxDepth = 100;
// Counts the nodes visited in one rendering, over all templates it calls. The other bounds limit
// nesting but not how often a loop runs: a range over 1,000 items with 20 text nodes in its body
// costs 20,001 steps, one for the range and 20 for each item.
constexpr std::size_t maxSteps = 5'000'000;
// Nested blocks and template calls together: each level costs about a kilobyte of the
// connection thread's stack, so one combined bound keeps a deep recursion of nested
// templates within it.
constexpr int maxFrames = 300;

// Pages from this size on reserve their buffer from the last rendering; small ones grow
// cheaply.
constexpr std::size_t largePage = 64 * 1024;

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Absent:
      return "absent value";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "integer";
    case Value::Kind::String:
      return "string";
    case Value::Kind::List:
      return "list";
    case Value::Kind::Record:
      return "record";
  }
  return "value";
}

const char* funcName(Func f) {
  switch (f) {
    case Func::And:
      return "and";
    case Func::Or:
      return "or";
    case Func::Not:
      return "not";
    case Func::Len:
      return "len";
    case Func::Index:
      return "index";
    case Func::Printf:
      return "printf";
    case Func::Split:
      return "split";
    case Func::Eq:
      return "eq";
    case Func::Ne:
      return "ne";
    case Func::Lt:
      return "lt";
    case Func::Le:
      return "le";
    case Func::Gt:
      return "gt";
    case Func::Ge:
      return "ge";
    case Func::None:
      break;
  }
  return "?";
}

// Absent may be compared with any kind and equals only absent, so a template can test for it
// without an error. Other values must be of one kind: 1 and "1" fail instead of being unequal. Two
// lists or two records fail as well.
Result<bool> equal(const Value& a, const Value& b) {
  const auto ka = a.KindOf(), kb = b.KindOf();
  if (ka == Value::Kind::Absent || kb == Value::Kind::Absent) return ka == kb;
  if (ka != kb) {
    return Fail(std::string("incompatible types for comparison: ") + kindName(ka) + " and " +
                kindName(kb));
  }
  switch (ka) {
    case Value::Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::Int:
      return a.AsInt() == b.AsInt();
    case Value::Kind::String:
      return a.AsString() == b.AsString();
    default:
      return Fail(std::string("can't compare a ") + kindName(ka));
  }
}

// -1, 0, 1 for integers or strings.
Result<int> order(const Value& a, const Value& b) {
  const auto ka = a.KindOf(), kb = b.KindOf();
  if (ka == Value::Kind::Int && kb == Value::Kind::Int) {
    return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
  }
  if (ka == Value::Kind::String && kb == Value::Kind::String) {
    // compare may give any negative or positive number, so only its sign is kept. The order is by
    // bytes: "10" comes before "9", and "Z" before "a".
    const int c = a.AsString().compare(b.AsString());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return Fail(std::string("can't order ") + kindName(ka) + " and " + kindName(kb));
}

// args[0] is the format and must be a string, which callFunc checks first. A verb is the single
// character after '%', without widths or flags, so "%5d" with 7 gives "%!5(integer=7)d". Wrong
// arguments don't fail the rendering but show in the text.
std::string printf(std::span<const Value> args) {
  std::string out;
  const std::string_view f = args[0].AsString();
  std::size_t next = 1;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%' || i + 1 == f.size()) {
      out += f[i];
      continue;
    }
    const char verb = f[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // "%d of %d" with 3 alone gives "3 of %!d(MISSING)".
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Value& a = args[next++];
    // 'v' takes every kind, 'd' only integers and 's' anything but an integer. A mismatch still
    // uses up its argument, so later verbs keep theirs: "%s" with 5 gives "%!s(integer=5)".
    if ((verb == 'd' && a.KindOf() == Value::Kind::Int) || verb == 'v' ||
        (verb == 's' && a.KindOf() != Value::Kind::Int)) {
      AppendText(a, out);
    } else {
      out += std::string("%!") + verb + "(" + kindName(a.KindOf()) + "=";
      AppendText(a, out);
      out += ')';
    }
  }
  // Arguments that no verb asked for are listed at the end: "%d" with 1 and 2 gives "1%!(EXTRA
  // 2)".
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (; next < args.size(); ++next) {
      out += ' ';
      AppendText(args[next], out);
    }
    out += ')';
  }
  return out;
}

// What a field of an absent value, nil and an empty pipeline evaluate to.
const Value absent;

// Holds the state of one rendering. list walks the nodes, node acts by their kind, pipe evaluates
// what a node holds through command, callFunc, arg and fields, and print writes the result. An
// error goes straight up and leaves the variables as they are, and nothing resets the counters, so
// an object serves a single Run.
class Executor {
 public:
  Executor(const Set& set, std::string& out) : set_(set), out_(out) {}

  // At the top "$" and dot are the same value. tmpl_ must be set before list runs, because fail
  // reads the file and the template's name from it.
  Result<void> Run(const Template& t, const Value& data) {
    tmpl_ = &t;
    vars_.push_back({"$", data});
    return list(t.root, data);
  }

 private:
  std::unexpected<Error> fail(std::string_view message) const {
    return Fail("template: " + tmpl_->file + ":" + std::to_string(line_) + ": executing \"" +
                tmpl_->name + "\": " + std::string(message));
  }

  // Runs one block with dot as its current value. Variables declared in the block end with it:
  // vars_ is cut back to its length at the start.
  Result<void> list(const std::vector<Node>& nodes, const Value& dot) {
    // A template calling itself from inside one if takes two frames a level, so maxDepth stops it
    // first. From inside four nested blocks it takes five, and this bound stops it at about 60
    // levels.
    if (frames_ >= maxFrames) return fail("templates nest too deeply");
    ++frames_;
    const std::size_t mark = vars_.size();
    for (const Node& n : nodes) {
      auto r = node(n, dot);
      if (!r) {
        --frames_;
        return r;
      }
    }
    vars_.resize(mark);
    --frames_;
    return {};
  }

  Result<void> node(const Node& n, const Value& dot) {
    if (++steps_ > maxSteps) {
      // The node has not set its own line yet, so without this the message would name an earlier
      // one.
      line_ = n.line;
      return fail("rendering takes too many steps");
    }
    switch (n.kind) {
      case Node::Kind::Text:
        out_ += n.text;
        return {};
      case Node::Kind::Action: {
        line_ = n.line;
        Value scratch;
        auto v = pipe(n.pipe, dot, true, scratch);
        if (!v) return std::unexpected(v.error());
        // An action that declares or assigns a variable prints nothing.
        if (n.pipe.decl.empty()) print(n, **v);
        return {};
      }
      case Node::Kind::If:
      case Node::Kind::With: {
        line_ = n.line;
        // A variable declared in the condition is visible in both branches. It lies below the mark
        // that list takes for itself, so list leaves it in place and the cut after the branches
        // removes it.
        const std::size_t mark = vars_.size();
        Value scratch;
        auto v = pipe(n.pipe, dot, true, scratch);
        if (!v) return std::unexpected(v.error());
        Result<void> r;
        if ((*v)->Truth()) {
          if (n.kind == Node::Kind::With) {
            // The body may assign the variable the value came from: it keeps its own.
            const Value held = own(*v, scratch);
            r = list(n.list, held);
          } else {
            r = list(n.list, dot);
          }
        } else {
          r = list(n.elseList, dot);
        }
        vars_.resize(mark);
        return r;
      }
      case Node::Kind::Range:
        return range(n, dot);
      case Node::Kind::Template:
        return call(n, dot);
    }
    return {};
  }

  Result<void> range(const Node& n, const Value& dot) {
    line_ = n.line;
    Value scratch;
    // Not declared by pipe, which would store the whole list in the variable; the loop below gives
    // it one item at a time.
    auto r0 = pipe(n.pipe, dot, false, scratch);
    if (!r0) return std::unexpected(r0.error());
    // An absent value fails here too; only an empty list leads to the else branch.
    if ((*r0)->KindOf() != Value::Kind::List) {
      return fail(std::string("range can't iterate over ") + kindName((*r0)->KindOf()));
    }
    // Held for the loop: the body may assign the variable the list came from.
    const Value v = own(*r0, scratch);
    const std::span<const Value> items = v.AsList();
    if (items.empty()) return list(n.elseList, dot);
    const std::size_t mark = vars_.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // One name takes the item; two take the index, counted from 0, and the item. They are pushed
      // anew for each round, and the cut after the body keeps them from piling up.
      if (n.pipe.decl.size() == 1) {
        vars_.push_back({n.pipe.decl[0], items[i]});
      } else if (n.pipe.decl.size() == 2) {
        vars_.push_back({n.pipe.decl[0], Value(static_cast<std::int64_t>(i))});
        vars_.push_back({n.pipe.decl[1], items[i]});
      }
      auto r = list(n.list, items[i]);
      if (!r) return r;
      vars_.resize(mark);
    }
    return {};
  }

  // Renders another template with variables of its own: it sees its argument as "$" and dot, and
  // none of the caller's names. Without a pipeline the argument is absent, not the caller's dot.
  Result<void> call(const Node& n, const Value& dot) {
    line_ = n.line;
    if (n.drop) return {};
    // A node with a target calls the template of that name in derived; without one, the name in
    // text is looked up in templates.
    const auto& templates = n.target.empty() ? set_.templates : set_.derived;
    const auto it = templates.find(n.target.empty() ? n.text : n.target);
    if (it == templates.end()) return fail("no such template \"" + n.text + "\"");
    if (depth_ >= maxDepth) return fail("templates call each other too deeply");
    Value arg;
    if (n.hasPipe) {
      Value scratch;
      // Evaluated while vars_ still holds the caller's variables, which the pipeline may name.
      auto v = pipe(n.pipe, dot, false, scratch);
      if (!v) return std::unexpected(v.error());
      arg = own(*v, scratch);
    }
    const Template* saved = tmpl_;
    std::vector<std::pair<std::string_view, Value>> savedVars;
    savedVars.swap(vars_);
    tmpl_ = &it->second;
    vars_.push_back({"$", arg});
    ++depth_;
    auto r = list(it->second.root, arg);
    --depth_;
    // The caller's state is not put back on failure: the message already holds the callee's file
    // and line, and the whole rendering ends.
    if (!r) return r;
    tmpl_ = saved;
    vars_.swap(savedVars);
    line_ = n.line;
    return {};
  }

  // Applies up to three steps in order, each reading what the one before wrote. The steps in
  // between write to a buffer, so half-escaped text doesn't reach out_.
  void print(const Node& n, const Value& v) {
    if (n.esc[0] == Esc::Drop) return;
    if (n.esc[0] != Esc::JsVal && n.esc[1] == Esc::None && v.KindOf() == Value::Kind::String) {
      EscapeInto(n.esc[0], v.AsString(), out_);
      return;
    }
    std::string cur;
    if (n.esc[0] == Esc::JsVal) {
      cur = JsonOf(v);
    } else {
      AppendText(v, cur);
    }
    int count = 0;
    while (count < 3 && n.esc[count] != Esc::None) ++count;
    std::string next;
    // JsonOf has already done JsVal, so the loop starts after it. With JsVal and one more step,
    // count is 2 and step 1 writes straight to out_; with JsVal alone the loop doesn't run and cur
    // is appended below.
    for (int i = n.esc[0] == Esc::JsVal ? 1 : 0; i < count; ++i) {
      if (i == count - 1) {
        EscapeInto(n.esc[i], cur, out_);
        return;
      }
      next.clear();
      EscapeInto(n.esc[i], cur, next);
      cur.swap(next);
    }
    out_ += cur;
  }

  // A copy of what an evaluation pointed to, taken from scratch when it was computed there.
  static Value own(const Value* v, Value& scratch) {
    // Only a pointer to scratch itself allows a move. A pointer to a field inside it, or into the
    // data, a variable or a constant, leads to a copy, so values that others still use stay whole.
    return v == &scratch ? std::move(scratch) : *v;
  }

  // Evaluations point to their result instead of copying it (a copy is a reference count
  // up and down): into the data, a variable, the template's constant, or scratch, which
  // holds what was computed. The pointer is good until the variables change.
  Result<const Value*> pipe(const Pipe& p, const Value& dot, bool declare, Value& scratch) {
    const Value* v = &absent;
    // Each command gets the result of the one before as its piped value. That value may lie in
    // scratch, which command overwrites only after callFunc has read it. Without commands the
    // result is absent.
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      auto r = command(p.cmds[i], dot, i == 0 ? nullptr : v, scratch);
      if (!r) return r;
      v = *r;
    }
    if (declare && !p.decl.empty()) {
      // An assignment changes the innermost variable of that name, so a block can change one
      // declared outside it. A declaration adds a new variable, which hides an older one of the
      // same name until its block ends.
      if (p.assign) {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == p.decl[0]) {
            it->second = *v;
            v = &it->second;
            break;
          }
        }
      } else {
        // The pair is built, with its copy of *v, before vars_ grows. Growing may move the
        // variable v points to, so v is then set to the new entry.
        vars_.push_back({p.decl[0], *v});
        v = &vars_.back().second;
      }
    }
    return v;
  }

  Result<const Value*> command(const Command& c, const Value& dot, const Value* piped,
                               Value& scratch) {
    const Arg& first = c.args[0];
    if (first.kind != Arg::Kind::Func) return arg(first, dot, scratch);
    auto r = callFunc(first.func, c.args, dot, piped);
    if (!r) return std::unexpected(r.error());
    scratch = std::move(*r);
    return &scratch;
  }

  // args[0] is the function's own place and is not read; its arguments start at 1. A piped value
  // becomes the last argument: 3 piped into "lt 5" asks whether 5 < 3 and gives false.
  Result<Value> callFunc(Func f, const std::vector<Arg>& args, const Value& dot,
                         const Value* piped) {
    const std::size_t n = args.size() - 1 + (piped ? 1 : 0);
    // and / or evaluate their arguments only as far as needed.
    if (f == Func::And || f == Func::Or) {
      if (n == 0)
        return fail(std::string("wrong number of args for ") + funcName(f) +
                    ": want at least 1 got 0");
      Value v;
      for (std::size_t i = 1; i <= n; ++i) {
        if (i < args.size()) {
          Value scratch;
          auto r = arg(args[i], dot, scratch);
          if (!r) return std::unexpected(r.error());
          v = own(*r, scratch);
        } else {
          v = *piped;
        }
        // "and" stops at the first false value, "or" at the first true one, and the result is that
        // value itself, not a bool. If nothing stops the loop, the last value is the result.
        // Arguments after the stop are not evaluated, so errors in them don't show.
        if (v.Truth() != (f == Func::And)) return v;
      }
      return v;
    }
    // Arguments live on the stack unless there are many.
    std::array<Value, 6> small;
    std::vector<Value> big;
    if (n > small.size()) big.resize(n);
    const std::span<Value> vals =
        n > small.size() ? std::span<Value>(big) : std::span<Value>(small.data(), n);
    for (std::size_t i = 1; i < args.size(); ++i) {
      Value scratch;
      auto r = arg(args[i], dot, scratch);
      if (!r) return std::unexpected(r.error());
      vals[i - 1] = own(*r, scratch);
    }
    if (piped) vals[n - 1] = *piped;
    // Counts are checked after the arguments are evaluated, so an error inside an argument is
    // reported before a wrong number of them.
    auto want = [&](std::size_t k) -> Result<void> {
      if (vals.size() == k) return {};
      return fail(std::string("wrong number of args for ") + funcName(f) + ": want " +
                  std::to_string(k) + " got " + std::to_string(vals.size()));
    };
    auto atLeast = [&](std::size_t k) -> Result<void> {
      if (vals.size() >= k) return {};
      return fail(std::string("wrong number of args for ") + funcName(f) + ": want at least " +
                  std::to_string(k) + " got " + std::to_string(vals.size()));
    };
    switch (f) {
      case Func::Not: {
        auto w = want(1);
        if (!w) return std::unexpected(w.error());
        return Value(!vals[0].Truth());
      }
      case Func::Len: {
        auto w = want(1);
        if (!w) return std::unexpected(w.error());
        // Absent has length 0 instead of failing. A string's length is in bytes, not characters:
        // "é" in UTF-8 counts 2.
        switch (vals[0].KindOf()) {
          case Value::Kind::Absent:
            return Value(0);
          case Value::Kind::String:
            return Value(static_cast<std::int64_t>(vals[0].AsString().size()));
          case Value::Kind::List:
            return Value(static_cast<std::int64_t>(vals[0].AsList().size()));
          case Value::Kind::Record:
            return Value(static_cast<std::int64_t>(vals[0].AsRecord().size()));
          default:
            return fail(std::string("len of ") + kindName(vals[0].KindOf()));
        }
      }
      case Func::Index: {
        auto w = atLeast(1);
        if (!w) return std::unexpected(w.error());
        // Each key goes one level deeper: with keys 2 and "name", item 2 of the list is taken,
        // then its field. Without keys the value itself is the result. Absent on the way ends the
        // walk with absent, but an index outside the list or an unknown field fails.
        Value item = vals[0];
        for (std::size_t i = 1; i < vals.size(); ++i) {
          const Value& key = vals[i];
          if (item.KindOf() == Value::Kind::Absent) return item;
          if (item.KindOf() == Value::Kind::List && key.KindOf() == Value::Kind::Int) {
            const auto& l = item.AsList();
            if (key.AsInt() < 0 || static_cast<std::uint64_t>(key.AsInt()) >= l.size()) {
              return fail("index out of range: " + std::to_string(key.AsInt()));
            }
            item = l[static_cast<std::size_t>(key.AsInt())];
          } else if (item.KindOf() == Value::Kind::Record && key.KindOf() == Value::Kind::String) {
            const Value* fv = item.Field(key.AsString());
            if (!fv) return fail("the record has no field \"" + std::string(key.AsString()) + "\"");
            item = *fv;
          } else {
            return fail(std::string("can't index ") + kindName(item.KindOf()) + " with " +
                        kindName(key.KindOf()));
          }
        }
        return item;
      }
      case Func::Printf: {
        auto w = atLeast(1);
        if (!w) return std::unexpected(w.error());
        if (vals[0].KindOf() != Value::Kind::String)
          return fail("printf's format must be a string");
        return Value(printf(vals));
      }
      case Func::Split: {
        // split s sep: the pieces of s between the separators (a login code's number).
        auto w = want(2);
        if (!w) return std::unexpected(w.error());
        // An empty separator would be found at start again and again without moving on, and the
        // loop below would not end.
        if (vals[0].KindOf() != Value::Kind::String || vals[1].KindOf() != Value::Kind::String ||
            vals[1].AsString().empty()) {
          return fail("split needs a string and a non-empty separator");
        }
        const std::string_view s = vals[0].AsString();
        const std::string_view sep = vals[1].AsString();
        Value::List pieces;
        std::size_t start = 0;
        // Empty pieces are kept, so n separators give n + 1 pieces: "12--34" split at "-" gives
        // "12", "" and "34", and an empty string gives one empty piece.
        for (std::size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
          pieces.emplace_back(s.substr(start, at - start));
          start = at + sep.size();
        }
        pieces.emplace_back(s.substr(start));
        return Value(std::move(pieces));
      }
      case Func::Eq: {
        auto w = atLeast(2);
        if (!w) return std::unexpected(w.error());
        // True when the first value equals any of the others. The loop ends at the first match, so
        // eq 1 1 "a" is true, while eq 1 "a" 1 fails on the types.
        for (std::size_t i = 1; i < vals.size(); ++i) {
          auto e = equal(vals[0], vals[i]);
          if (!e) return fail("eq: " + e.error().message);
          if (*e) return Value(true);
        }
        return Value(false);
      }
      case Func::Ne: {
        auto w = want(2);
        if (!w) return std::unexpected(w.error());
        auto e = equal(vals[0], vals[1]);
        if (!e) return fail("ne: " + e.error().message);
        return Value(!*e);
      }
      case Func::Lt:
      case Func::Le:
      case Func::Gt:
      case Func::Ge: {
        auto w = want(2);
        if (!w) return std::unexpected(w.error());
        // order takes two integers or two strings, so an absent value fails here, unlike in eq.
        auto o = order(vals[0], vals[1]);
        if (!o) return fail(std::string(funcName(f)) + ": " + o.error().message);
        const int c = *o;
        return Value(f == Func::Lt   ? c < 0
                     : f == Func::Le ? c <= 0
                     : f == Func::Gt ? c > 0
                                     : c >= 0);
      }
      default:
        return fail("unknown function");
    }
  }

  Result<const Value*> arg(const Arg& a, const Value& dot, Value& scratch) {
    switch (a.kind) {
      case Arg::Kind::Dot:
        if (a.chain.empty()) return &dot;
        return fields(dot, a);
      case Arg::Kind::Var: {
        // Searched from the newest back, so an inner variable hides an outer one of the same name.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == a.var) {
            if (a.chain.empty()) return &it->second;
            return fields(it->second, a);
          }
        }
        return fail("undefined variable \"" + a.var + "\"");
      }
      case Arg::Kind::Const:
        return &a.constant;
      case Arg::Kind::Nil:
        return &absent;
      case Arg::Kind::Func: {
        // A function standing as an argument is called without arguments of its own. The one
        // default Arg fills the function's place, so callFunc counts 1 - 1 = 0.
        static const std::vector<Arg> none(1);
        auto r = callFunc(a.func, none, dot, nullptr);
        if (!r) return std::unexpected(r.error());
        scratch = std::move(*r);
        return &scratch;
      }
      case Arg::Kind::Sub: {
        // The result may lie in the caller's scratch, and a field taken from it inside that, so
        // the returned pointer is good only as long as scratch is left alone.
        auto r = pipe(*a.sub, dot, false, scratch);
        if (!r) return r;
        if (a.chain.empty()) return r;
        return fields(**r, a);
      }
    }
    return &absent;
  }

  // Follows a's chain of field names from v; absent stays absent.
  Result<const Value*> fields(const Value& v, const Arg& a) {
    const Value* cur = &v;
    for (std::size_t i = 0; i < a.chain.size(); ++i) {
      const std::string& name = a.chain[i];
      switch (cur->KindOf()) {
        // The rest of the chain is not looked at: .a.b.c is absent when field a holds absent. A
        // record that lacks the field fails instead.
        case Value::Kind::Absent:
          return &absent;
        case Value::Kind::Record: {
          // Alike records (the rows of a table) hold a field at the same place: try where
          // it was found last time at this place of the template. The Set is shared by
          // every connection's thread, hence the relaxed atomic.
          std::atomic_ref<std::uint32_t> hint(a.hints[i]);
          std::uint32_t at = hint.load(std::memory_order_relaxed);
          const std::uint32_t was = at;
          const Value* next = cur->Field(name, at);
          // Stored only when the place changed, so threads rendering the same template don't keep
          // taking the cache line from each other.
          if (at != was) hint.store(at, std::memory_order_relaxed);
          if (!next) {
            return fail("can't evaluate field " + name + " in " + a.text +
                        ": the record has no field \"" + name + "\"");
          }
          cur = next;
          break;
        }
        default:
          return fail("can't evaluate field " + name + " in " + a.text + " of a " +
                      kindName(cur->KindOf()));
      }
    }
    return cur;
  }

  const Set& set_;
  std::string& out_;
  const Template* tmpl_ = nullptr;
  // The innermost variable is last and "$" first. The names are views, so the templates they come
  // from must outlive the rendering.
  std::vector<std::pair<std::string_view, Value>> vars_;
  int line_ = 0;
  int depth_ = 0;
  int frames_ = 0;
  std::size_t steps_ = 0;
};

}  // namespace

// An empty name picks the set's top template. The rendering is appended to out, and after a
// failure the part written before the error stays there, so the result must be checked before out
// is used.
Result<void> Execute(const Set& set, std::string_view name, const Value& data, std::string& out) {
  const std::string key(name.empty() ? std::string_view(set.top) : name);
  const auto it = set.templates.find(key);
  if (it == set.templates.end()) {
    return Fail("template: no template \"" + key + "\" in the set");
  }
  const Template& t = it->second;
  std::atomic_ref<std::size_t> last(t.lastSize);
  const std::size_t hint = last.load(std::memory_order_relaxed);
  // Reserves the last size and a sixteenth more, so a slightly longer page still fits: after
  // 160,000 bytes there is room for 170,000.
  if (hint > 0) out.reserve(out.size() + hint + hint / 16);
  const std::size_t before = out.size();
  auto done = Executor(set, out).Run(t, data);
  const std::size_t wrote = out.size() - before;
  // A page below largePage stores 0, which turns reserving off for the next one. A failed
  // rendering stores nothing, because its length is not that of a full page.
  const std::size_t next = wrote >= largePage ? wrote : 0;
  if (done && next != hint) last.store(next, std::memory_order_relaxed);
  return done;
}

}  // namespace platform::tmpl
