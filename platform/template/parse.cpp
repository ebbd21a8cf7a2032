// Reading templates: the action lexer, the parser into Nodes, and the rule by which the
// definitions of several files make one set.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "platform/template/escape.hpp"
#include "platform/template/template.hpp"
#include "platform/template/tree.hpp"
#include "platform/text/text.hpp"

namespace platform::tmpl {
namespace {

// One lexical unit of an action. The lexer fills text for names, strings and numbers; punctuation
// kinds leave it empty, which is why Parser::describe spells those out for messages.
struct Token {
  enum class Kind {
    Field,    // .Name
    Dot,      // .
    Var,      // $ or $name
    String,   // "..." or `...`, value unquoted
    Number,   // integer
    Ident,    // function names and keywords
    Pipe,     // |
    LParen,   // (
    RParen,   // )
    Declare,  // :=
    Assign,   // =
    Comma,    // ,
  };
  Kind kind;
  std::string text;  // the name or the string's value
  // Set only for Kind::Number; text then keeps the digits as written, sign included, for use in
  // messages.
  std::int64_t number = 0;
  // Tells a field chain from separate operands: in ".A.B" the second field has this false and
  // joins the chain, in ".A .B" it is true and starts a new operand.
  bool spaceBefore = false;
};

// One piece of a template file: literal text or an action's tokens.
struct Item {
  // Selects which of the next members counts: text for a literal, tokens for an action. An action
  // that reaches the parser has at least one token, because lexAction refuses an empty one, so
  // parseList may read t[0] unchecked.
  bool action = false;
  int line = 0;
  std::string text;
  std::vector<Token> tokens;
};

// The same four characters decide what trim markers cut, what separates tokens and what counts as
// an empty template body, so a change here moves all three together.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits the text into literal pieces and token lists in a single forward pass. Both arguments are
// held as views and must outlive Run; the items it returns own copies of their text.
class Lexer {
 public:
  Lexer(std::string_view file, std::string_view text) : file_(file), s_(text) {}

  // Each turn of the loop takes the literal up to the next "{{" and then the action behind it. The
  // literal has to wait for both neighbours: trimNext comes from the action before it, trimLeft
  // from the one after it.
  Result<std::vector<Item>> Run() {
    std::vector<Item> items;
    bool trimNext = false;
    while (pos_ < s_.size()) {
      const std::size_t open = s_.find("{{", pos_);
      // Without a further "{{" the literal is the whole remainder, and the loop ends once it is
      // stored.
      std::string_view lit =
          s_.substr(pos_, open == std::string_view::npos ? s_.npos : open - pos_);
      const int litLine = line_;
      // Counted before any trimming, so newlines that a marker cuts away still advance the line
      // numbers of what follows.
      countLines(lit);
      pos_ += lit.size();
      // The flag reaches one literal only, even an empty one. In "{{a -}} {{b}} x" the single
      // space is cut and the flag cleared, so the space before x stays.
      if (trimNext) {
        while (!lit.empty() && isSpace(lit.front())) lit.remove_prefix(1);
        trimNext = false;
      }
      bool trimLeft = false;
      if (open != std::string_view::npos) {
        pos_ = open + 2;
        // A '-' is a trim marker only when white space follows it: "{{- 3}}" trims and yields 3,
        // while "{{-3}}" is the number -3.
        trimLeft = pos_ + 1 < s_.size() && s_[pos_] == '-' && isSpace(s_[pos_ + 1]);
        if (trimLeft) {
          while (!lit.empty() && isSpace(lit.back())) lit.remove_suffix(1);
        }
      }
      // A literal that is empty, or that trimming emptied, gives no item.
      if (!lit.empty()) {
        // Text on both sides of a comment is one piece of text.
        if (!items.empty() && !items.back().action && lastWasComment_) {
          // The joined piece keeps the line of its first part.
          items.back().text += lit;
        } else {
          items.push_back(Item{false, litLine, std::string(lit), {}});
        }
      }
      if (open == std::string_view::npos) break;
      if (trimLeft) pos_ += 2;
      const int actionLine = line_;
      auto tokens = lexAction(trimNext);
      if (!tokens) return std::unexpected(tokens.error());
      // An empty optional means the action was a comment. It adds no item, so the flag is what
      // tells the next literal that it may join the text before it.
      lastWasComment_ = !tokens->has_value();
      if (tokens->has_value()) items.push_back(Item{true, actionLine, {}, std::move(**tokens)});
    }
    return items;
  }

 private:
  // Adds one for each newline, as the comparison converts to 0 or 1.
  void countLines(std::string_view t) {
    for (char c : t) line_ += c == '\n';
  }

  std::unexpected<Error> fail(int line, std::string_view message) const {
    return Fail("template: " + std::string(file_) + ":" + std::to_string(line) + ": " +
                std::string(message));
  }

  // Reads one action after "{{" (and a trim marker); nullopt for a comment.
  Result<std::optional<std::vector<Token>>> lexAction(bool& trimRight) {
    // Errors about the action as a whole are reported at the line where it opened; errors about a
    // single token use line_, which moves on as the action spans lines.
    const int start = line_;
    // A comment runs from "/*" right after the delimiter to "*/" right before it.
    if (s_.substr(pos_).starts_with("/*")) {
      const std::size_t end = s_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return fail(start, "unclosed comment");
      countLines(s_.substr(pos_, end - pos_));
      pos_ = end + 2;
      if (s_.substr(pos_).starts_with("}}")) {
        pos_ += 2;
      } else if (s_.substr(pos_).starts_with(" -}}")) {
        pos_ += 4;
        trimRight = true;
      } else {
        return fail(start, "comment ends before closing delimiter");
      }
      return std::optional<std::vector<Token>>();
    }
    std::vector<Token> tokens;
    bool space = false;
    while (true) {
      if (pos_ >= s_.size()) return fail(start, "unclosed action");
      const char c = s_[pos_];
      if (isSpace(c)) {
        // The closing trim marker needs white space before its '-'. This test must come before the
        // character is skipped as plain space, or the '-' would be read as the start of a token.
        // The four characters passed are the space and "-}}".
        if (s_.substr(pos_ + 1).starts_with("-}}")) {
          countLines(s_.substr(pos_, 1));
          pos_ += 4;
          trimRight = true;
          break;
        }
        line_ += c == '\n';
        ++pos_;
        space = true;
        continue;
      }
      // Tested only between tokens, so a "}}" inside a string literal does not close the action.
      if (s_.substr(pos_).starts_with("}}")) {
        pos_ += 2;
        break;
      }
      // Comma is just an initial kind; each branch below that accepts the character sets its own.
      Token t{Token::Kind::Comma, {}, 0, space};
      space = false;
      if (c == '.') {
        // A dot takes the name characters right after it. ".A.B" therefore becomes two Field
        // tokens, A and B, the second without space before it, and a dot with no name after it is
        // Dot.
        std::size_t e = pos_ + 1;
        while (e < s_.size() && isAlnum(s_[e])) ++e;
        if (e == pos_ + 1) {
          t.kind = Token::Kind::Dot;
        } else {
          if (s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
            return fail(line_, "numbers other than integers are not supported");
          }
          t.kind = Token::Kind::Field;
          t.text = std::string(s_.substr(pos_ + 1, e - pos_ - 1));
        }
        pos_ = e;
      } else if (c == '$') {
        std::size_t e = pos_ + 1;
        while (e < s_.size() && isAlnum(s_[e])) ++e;
        t.kind = Token::Kind::Var;
        // The '$' stays part of the name, so a bare "$" and "$x" are looked up in the parser's
        // scopes in the same way.
        t.text = std::string(s_.substr(pos_, e - pos_));
        pos_ = e;
      } else if (c == '"') {
        t.kind = Token::Kind::String;
        std::size_t i = pos_ + 1;
        while (true) {
          // A quoted string may not span lines, so line_ needs no update here; the raw form below
          // may, and counts its newlines.
          if (i >= s_.size() || s_[i] == '\n') return fail(line_, "unterminated quoted string");
          const char d = s_[i];
          if (d == '"') break;
          if (d != '\\') {
            t.text += d;
            ++i;
            continue;
          }
          if (i + 1 >= s_.size()) return fail(line_, "unterminated quoted string");
          const char e = s_[i + 1];
          i += 2;
          switch (e) {
            case 'n':
              t.text += '\n';
              break;
            case 't':
              t.text += '\t';
              break;
            case 'r':
              t.text += '\r';
              break;
            case '\\':
            case '"':
            case '\'':
              t.text += e;
              break;
            case 'x':
            case 'u': {
              const std::size_t n = e == 'x' ? 2 : 4;
              std::uint32_t cp = 0;
              for (std::size_t k = 0; k < n; ++k) {
                const int h = i + k < s_.size() ? text::HexValue(s_[i + k]) : -1;
                if (h < 0) return fail(line_, "bad escape in quoted string");
                cp = cp * 16 + static_cast<std::uint32_t>(h);
              }
              i += n;
              if (e == 'x') {
                t.text += static_cast<char>(cp);
              } else {
                text::AppendUtf8(t.text, cp);
              }
              break;
            }
            default:
              return fail(line_, "bad escape in quoted string");
          }
        }
        pos_ = i + 1;
      } else if (c == '`') {
        const std::size_t e = s_.find('`', pos_ + 1);
        if (e == std::string_view::npos) return fail(line_, "unterminated raw quoted string");
        t.kind = Token::Kind::String;
        t.text = std::string(s_.substr(pos_ + 1, e - pos_ - 1));
        countLines(t.text);
        pos_ = e + 1;
      } else if ((c >= '0' && c <= '9') || ((c == '-' || c == '+') && pos_ + 1 < s_.size() &&
                                            s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9')) {
        // Letters and dots are taken along on purpose, so that "12ab" or "1.5" is refused as one
        // bad number instead of being split into several tokens.
        std::size_t e = pos_ + 1;
        while (e < s_.size() && (isAlnum(s_[e]) || s_[e] == '.')) ++e;
        const std::string_view digits = s_.substr(pos_, e - pos_);
        std::int64_t v = 0;
        bool neg = digits[0] == '-';
        std::size_t k = (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
        for (; k < digits.size(); ++k) {
          const char d = digits[k];
          if (d < '0' || d > '9') return fail(line_, "bad number " + std::string(digits));
          // Tests before multiplying, so v itself cannot overflow. With v at 922337203685477580 a
          // next digit 7 gives a limit of the same value and passes, while 8 lowers the limit to
          // 922337203685477579 and fails.
          if (v > (INT64_MAX - (d - '0')) / 10) {
            return fail(line_, "number out of range " + std::string(digits));
          }
          v = v * 10 + (d - '0');
        }
        t.kind = Token::Kind::Number;
        t.number = neg ? -v : v;
        t.text = std::string(digits);
        pos_ = e;
      } else if (isAlnum(c)) {
        // Digits were handled above, so a name here starts with a letter or an underscore.
        std::size_t e = pos_;
        while (e < s_.size() && isAlnum(s_[e])) ++e;
        t.kind = Token::Kind::Ident;
        t.text = std::string(s_.substr(pos_, e - pos_));
        pos_ = e;
      } else if (c == '|') {
        t.kind = Token::Kind::Pipe;
        ++pos_;
      } else if (c == '(') {
        t.kind = Token::Kind::LParen;
        ++pos_;
      } else if (c == ')') {
        t.kind = Token::Kind::RParen;
        ++pos_;
      } else if (c == ',') {
        t.kind = Token::Kind::Comma;
        ++pos_;
      } else if (c == ':' && s_.substr(pos_).starts_with(":=")) {
        t.kind = Token::Kind::Declare;
        pos_ += 2;
      } else if (c == '=') {
        t.kind = Token::Kind::Assign;
        ++pos_;
      } else {
        std::string m = "unexpected character ";
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
          m += "'" + std::string(1, c) + "'";
        } else {
          m += "0x" + std::to_string(static_cast<unsigned char>(c));
        }
        return fail(line_, m + " in action");
      }
      tokens.push_back(std::move(t));
    }
    // Covers "{{}}" and actions of white space alone, and upholds the rule that an action item has
    // tokens.
    if (tokens.empty()) return fail(start, "missing value for command");
    return std::optional<std::vector<Token>>(std::move(tokens));
  }

  std::string_view file_;
  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  // Whether the latest action read was a comment; consulted when the next literal is stored.
  bool lastWasComment_ = false;
};

struct Function {
  std::string_view name;
  Func func;
};
// The names an expression may call. The words true, false and nil are taken by parseOperand before
// the lookup, and control words matter only as the first token of an action, so none of them
// belongs here.
constexpr Function functions[] = {
    {"and", Func::And},     {"or", Func::Or},         {"not", Func::Not},     {"len", Func::Len},
    {"index", Func::Index}, {"printf", Func::Printf}, {"split", Func::Split}, {"eq", Func::Eq},
    {"ne", Func::Ne},       {"lt", Func::Lt},         {"le", Func::Le},       {"gt", Func::Gt},
    {"ge", Func::Ge},
};

// Returns Func::None for an unknown name, which parseOperand turns into an error.
Func lookupFunc(std::string_view name) {
  for (const auto& f : functions) {
    if (f.name == name) return f.func;
  }
  return Func::None;
}

// True for a body that holds only white space: such a definition replaces nothing.
bool isEmptyTree(const std::vector<Node>& nodes) {
  // A single node other than text makes the body count as content, even a call that would print
  // nothing. Comments and {{define}} leave no node in the list around them, so a file made only of
  // definitions has an empty top level.
  for (const Node& n : nodes) {
    if (n.kind != Node::Kind::Text) return false;
    for (char c : n.text) {
      if (!isSpace(c)) return false;
    }
  }
  return true;
}

// Recursive descent over the items: parseList handles a run of nodes and calls parseControl and
// parseDefine, which call it back for their bodies; parsePipe, parseCommands and parseOperand
// handle the tokens inside one action. An object serves one Run, since literal text is moved out
// of the items and pos_ is not reset.
class Parser {
 public:
  Parser(std::string_view file, std::vector<Item> items) : file_(file), items_(std::move(items)) {}

  // Parses the file; its top level and definitions land in defs, top level first.
  Result<void> Run(std::string_view topName, std::vector<Template>& defs) {
    defs_ = &defs;
    Template top{std::string(topName), std::string(file_), {}};
    // Reserves the first slot for the top level before any definition is added. A {{define}} that
    // carries the file's own name finds this empty entry and fills it.
    defs.push_back(Template{std::string(topName), std::string(file_), {}});
    scopes_.assign(1, "$");
    std::vector<Node> nodes;
    auto end = parseList(nodes, true);
    if (!end) return std::unexpected(end.error());
    // The stray {{end}} or {{else}} has already been consumed, so its item is the one just before
    // pos_.
    if (*end != End::Eof) return fail(items_[pos_ - 1].line, "unexpected " + endName(*end));
    top.root = std::move(nodes);
    // Compares the text outside all definitions with a definition of the same name. Both having
    // content is an error; otherwise the one with content wins. A file "a.html" holding only
    // {{define "a.html"}}x{{end}} thus keeps x as its top level.
    if (!isEmptyTree(top.root) && !isEmptyTree(defs[0].root)) {
      return fail(1, "template \"" + top.name + "\" is defined twice");
    }
    if (!isEmptyTree(top.root) || isEmptyTree(defs[0].root)) defs[0] = std::move(top);
    return {};
  }

 private:
  // What stopped a parseList call. The closing action has been consumed by then, and the caller
  // decides whether that ending is allowed in its place.
  enum class End { Eof, End, Else };

  static std::string endName(End e) { return e == End::End ? "{{end}}" : "{{else}}"; }

  std::unexpected<Error> fail(int line, std::string_view message) const {
    return Fail("template: " + std::string(file_) + ":" + std::to_string(line) + ": " +
                std::string(message));
  }

  // Parses nodes until {{end}}, {{else}} or the end of the file; after {{else}} the
  // tokens that follow it are left in elseRest_.
  Result<End> parseList(std::vector<Node>& out, bool topLevel) {
    while (pos_ < items_.size()) {
      // Advancing here lets nested calls carry on from the next item. References into items_ and
      // its tokens stay valid through the recursion because the vector is not resized while
      // parsing.
      Item& item = items_[pos_++];
      if (!item.action) {
        Node n;
        n.kind = Node::Kind::Text;
        n.line = item.line;
        n.text = std::move(item.text);
        out.push_back(std::move(n));
        continue;
      }
      // Every error raised while this action's tokens are parsed is reported at the line where the
      // action opened. Nested lists move line_ on, so callers that need their own line afterwards
      // keep a copy.
      line_ = item.line;
      std::vector<Token>& t = item.tokens;
      const std::string_view word =
          t[0].kind == Token::Kind::Ident ? std::string_view(t[0].text) : std::string_view();
      if (word == "end") {
        if (t.size() != 1) return fail(line_, "unexpected tokens after {{end}}");
        return End::End;
      }
      if (word == "else") {
        elseRest_.assign(t.begin() + 1, t.end());
        return End::Else;
      }
      if (word == "define") {
        // A {{define}} inside a control or another definition is refused; {{block}} has no such
        // limit.
        if (!topLevel) return fail(line_, "{{define}} is allowed only at the top level");
        auto r = parseDefine(t, false, out);
        if (!r) return std::unexpected(r.error());
        continue;
      }
      if (word == "block") {
        auto r = parseDefine(t, true, out);
        if (!r) return std::unexpected(r.error());
        continue;
      }
      if (word == "if" || word == "range" || word == "with") {
        auto r = parseControl(word, std::span<const Token>(t).subspan(1), item.line, out);
        if (!r) return std::unexpected(r.error());
        continue;
      }
      if (word == "template") {
        auto r = parseTemplate(std::span<const Token>(t).subspan(1), out);
        if (!r) return std::unexpected(r.error());
        continue;
      }
      Node n;
      n.kind = Node::Kind::Action;
      n.line = item.line;
      // Any other action is a pipeline. A variable it declares stays in scope until the enclosing
      // body ends.
      auto p = parsePipe(t, true, false);
      if (!p) return std::unexpected(p.error());
      n.pipe = std::move(*p);
      n.hasPipe = true;
      out.push_back(std::move(n));
    }
    return End::Eof;
  }

  // Appends one if, range or with node, including its else part, and consumes everything up to the
  // matching {{end}}. line is where the control opened, used for errors found only after the body
  // has moved line_ on.
  Result<void> parseControl(std::string_view word, std::span<const Token> rest, int line,
                            std::vector<Node>& out) {
    Deeper deeper(*this);
    if (depth_ > maxNesting) return fail(line, "actions nested too deeply");
    Node n;
    n.kind = word == "if" ? Node::Kind::If : word == "range" ? Node::Kind::Range : Node::Kind::With;
    n.line = line;
    // Two marks give two lifetimes. In {{if $x := .A}}{{$y := 1}}{{else}}...{{end}} the scopes
    // hold 1 name at mark and 2 at bodyMark. $y makes 3 and is dropped before the else part, which
    // still sees $x; $x goes at the end.
    const std::size_t mark = scopes_.size();
    if (rest.empty()) return fail(line, "missing value for {{" + std::string(word) + "}}");
    auto p = parsePipe(rest, true, n.kind == Node::Kind::Range);
    if (!p) return std::unexpected(p.error());
    n.pipe = std::move(*p);
    n.hasPipe = true;
    const std::size_t bodyMark = scopes_.size();
    auto end = parseList(n.list, false);
    scopes_.resize(bodyMark);
    if (!end) return std::unexpected(end.error());
    if (*end == End::Eof)
      return fail(line, "unexpected end of file: {{" + std::string(word) + "}} without {{end}}");
    if (*end == End::Else) {
      // Taken out of the member because the nested parse may store another {{else}} there while a
      // span over these tokens is still in use.
      std::vector<Token> rest2 = std::move(elseRest_);
      if (!rest2.empty() && rest2[0].kind == Token::Kind::Ident &&
          (rest2[0].text == "if" || rest2[0].text == "with")) {
        // {{else if}} and {{else with}} nest a control that shares this {{end}}.
        const std::string w = rest2[0].text;
        // The nested control reads the shared {{end}} itself, so this level looks for no other.
        // Each link of an else-if chain is one level deeper and counts toward maxNesting.
        auto r = parseControl(w, std::span<const Token>(rest2).subspan(1), line_, n.elseList);
        if (!r) return std::unexpected(r.error());
      } else {
        if (!rest2.empty()) return fail(line_, "unexpected tokens after {{else}}");
        auto e2 = parseList(n.elseList, false);
        if (!e2) return std::unexpected(e2.error());
        if (*e2 == End::Eof)
          return fail(line,
                      "unexpected end of file: {{" + std::string(word) + "}} without {{end}}");
        if (*e2 == End::Else)
          return fail(line_, "a second {{else}} in {{" + std::string(word) + "}}");
      }
    }
    scopes_.resize(mark);
    out.push_back(std::move(n));
    return {};
  }

  Result<void> parseTemplate(std::span<const Token> rest, std::vector<Node>& out) {
    if (rest.empty() || rest[0].kind != Token::Kind::String) {
      return fail(line_, "{{template}} needs the template's name as a quoted string");
    }
    Node n;
    n.kind = Node::Kind::Template;
    n.line = line_;
    n.text = rest[0].text;
    if (rest.size() > 1) {
      // The pipeline after the name is the data for the call. It may not declare variables, and
      // hasPipe stays false when it is left out.
      auto p = parsePipe(rest.subspan(1), false, false);
      if (!p) return std::unexpected(p.error());
      n.pipe = std::move(*p);
      n.hasPipe = true;
    }
    out.push_back(std::move(n));
    return {};
  }

  // {{define "name"}} ... {{end}}; a block also calls the template where it stands.
  Result<void> parseDefine(std::span<const Token> t, bool block, std::vector<Node>& out) {
    const std::string_view word = block ? "block" : "define";
    if (t.size() < 2 || t[1].kind != Token::Kind::String) {
      return fail(line_,
                  "{{" + std::string(word) + "}} needs the template's name as a quoted string");
    }
    if (!block && t.size() != 2)
      return fail(line_, "unexpected tokens after the name in {{define}}");
    const int line = line_;
    Deeper deeper(*this);
    if (depth_ > maxNesting) return fail(line, "actions nested too deeply");
    if (block) {
      // Must run before the scopes are replaced, as the block's argument belongs to the
      // surrounding template and may use its variables.
      auto r = parseTemplate(t.subspan(1), out);
      if (!r) return std::unexpected(r.error());
    }
    Template def{t[1].text, std::string(file_), {}};
    // A body cannot see the variables around it, only its own "$". The outer scopes come back
    // right after the body, before the result is looked at.
    std::vector<std::string> saved = std::move(scopes_);
    scopes_.assign(1, "$");
    auto end = parseList(def.root, false);
    scopes_ = std::move(saved);
    if (!end) return std::unexpected(end.error());
    // An {{else}} directly in a definition's body is reported the same way as reaching the end of
    // the file.
    if (*end != End::End) {
      return fail(line, "{{" + std::string(word) + " \"" + def.name + "\"}} without {{end}}");
    }
    // Within one file a name has one definition with content.
    for (Template& d : *defs_) {
      if (d.name != def.name) continue;
      if (isEmptyTree(d.root)) {
        d = std::move(def);
      } else if (!isEmptyTree(def.root)) {
        return fail(line, "template \"" + def.name + "\" is defined twice");
      }
      return {};
    }
    defs_->push_back(std::move(def));
    return {};
  }

  // pipeline := [decl] command {'|' command}
  Result<Pipe> parsePipe(std::span<const Token> t, bool allowDecl, bool range) {
    Pipe p;
    std::size_t i = 0;
    if (allowDecl && !t.empty() && t[0].kind == Token::Kind::Var) {
      // $x := ..., $x = ..., and in range $i, $e := ...
      std::size_t k = 1;
      std::vector<std::string> names{t[0].text};
      if (range && t.size() > 2 && t[1].kind == Token::Kind::Comma &&
          t[2].kind == Token::Kind::Var) {
        names.push_back(t[2].text);
        k = 3;
      } else if (t.size() > 1 && t[1].kind == Token::Kind::Comma) {
        return fail(line_, "too many declarations in command");
      }
      // A leading variable with neither sign after it is an ordinary operand: i stays 0 and the
      // command is read from the start, as in {{$x.Name}}.
      if (t.size() > k && (t[k].kind == Token::Kind::Declare || t[k].kind == Token::Kind::Assign)) {
        p.assign = t[k].kind == Token::Kind::Assign;
        if (p.assign && names.size() > 1) return fail(line_, "only one variable can be assigned");
        for (const auto& n : names) {
          if (n == "$") return fail(line_, "cannot declare or assign $");
          if (p.assign && !known(n)) return fail(line_, "undefined variable \"" + n + "\"");
        }
        p.decl = std::move(names);
        i = k + 1;
      }
    }
    std::span<const Token> rest = t.subspan(i);
    auto r = parseCommands(rest, p);
    if (!r) return std::unexpected(r.error());
    // parseCommands stops at the end or at a ')'. With no parenthesis open at this level, anything
    // left over begins with a stray one.
    if (!rest.empty()) return fail(line_, "unexpected \")\" in action");
    // New names enter the scope only after their own pipeline is read, so in {{$x := $x}} the
    // right side means an earlier $x and fails if there is none. An assignment adds no name.
    if (!p.assign) {
      for (const auto& n : p.decl) scopes_.push_back(n);
    }
    return p;
  }

  bool known(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (*it == name) return true;
    }
    return false;
  }

  // Reads commands separated by '|' until the tokens run out or a ')' is reached.
  Result<void> parseCommands(std::span<const Token>& t, Pipe& p) {
    while (true) {
      Command cmd;
      while (!t.empty() && t[0].kind != Token::Kind::Pipe && t[0].kind != Token::Kind::RParen) {
        auto a = parseOperand(t);
        if (!a) return std::unexpected(a.error());
        cmd.args.push_back(std::move(*a));
      }
      // Catches "()", a leading or doubled '|' and a '|' with nothing after it.
      if (cmd.args.empty()) return fail(line_, "missing value for command");
      if (cmd.args[0].kind == Arg::Kind::Nil) return fail(line_, "nil is not a command");
      if (cmd.args[0].kind != Arg::Kind::Func && cmd.args.size() > 1) {
        return fail(line_, "can't give argument to non-function " + cmd.args[0].text);
      }
      // Every stage after the first must be a function, since only a function can take in the
      // value piped to it.
      if (!p.cmds.empty() && cmd.args[0].kind != Arg::Kind::Func) {
        return fail(line_, "non-function " + cmd.args[0].text + " in pipeline");
      }
      p.cmds.push_back(std::move(cmd));
      if (t.empty() || t[0].kind == Token::Kind::RParen) return {};
      t = t.subspan(1);  // '|'
    }
  }

  // Takes one operand with its field chain off the front of t, which must not be empty. tok stays
  // valid after t moves on, because the span only views the action's tokens.
  Result<Arg> parseOperand(std::span<const Token>& t) {
    const Token& tok = t[0];
    Arg a;
    a.text = tok.text;
    t = t.subspan(1);
    switch (tok.kind) {
      case Token::Kind::Dot:
        a.kind = Arg::Kind::Dot;
        a.text = ".";
        break;
      case Token::Kind::Field:
        a.kind = Arg::Kind::Dot;
        a.chain.push_back(tok.text);
        // hints grows together with chain, one slot for each field name, so the two must be
        // extended as a pair.
        a.hints.push_back(0);
        a.text = "." + tok.text;
        break;
      case Token::Kind::Var:
        if (!known(tok.text)) return fail(line_, "undefined variable \"" + tok.text + "\"");
        a.kind = Arg::Kind::Var;
        a.var = tok.text;
        break;
      case Token::Kind::String:
        a.kind = Arg::Kind::Const;
        a.constant = Value(tok.text);
        a.text = "\"" + tok.text + "\"";
        break;
      case Token::Kind::Number:
        a.kind = Arg::Kind::Const;
        a.constant = Value(tok.number);
        break;
      case Token::Kind::Ident:
        if (tok.text == "true" || tok.text == "false") {
          a.kind = Arg::Kind::Const;
          a.constant = Value(tok.text == "true");
        } else if (tok.text == "nil") {
          a.kind = Arg::Kind::Nil;
        } else {
          a.kind = Arg::Kind::Func;
          a.func = lookupFunc(tok.text);
          if (a.func == Func::None) {
            return fail(line_, "function \"" + tok.text + "\" not defined");
          }
        }
        break;
      // The parenthesised part is a pipeline without declarations. After parseCommands returns, t
      // is either empty, which means the ')' is absent, or starts with it.
      case Token::Kind::LParen: {
        Deeper deeper(*this);
        if (depth_ > maxNesting) return fail(line_, "parentheses nested too deeply");
        auto sub = std::make_shared<Pipe>();
        auto r = parseCommands(t, *sub);
        if (!r) return std::unexpected(r.error());
        if (t.empty()) return fail(line_, "unclosed left paren");
        t = t.subspan(1);
        a.kind = Arg::Kind::Sub;
        a.sub = std::move(sub);
        a.text = "(...)";
        break;
      }
      default:
        return fail(line_, "unexpected \"" + describe(tok) + "\" in operand");
    }
    // A field chain follows without space: .A.B, $x.A, (...).A
    while (!t.empty() && t[0].kind == Token::Kind::Field && !t[0].spaceBefore) {
      // Literals and function names have no fields, so "nil.A" is refused at parse time. A
      // function's result can be used this way when put in parentheses, as in (index .L 0).A.
      if (a.kind == Arg::Kind::Const || a.kind == Arg::Kind::Nil || a.kind == Arg::Kind::Func) {
        return fail(line_, "unexpected ." + t[0].text + " after " + a.text);
      }
      a.chain.push_back(t[0].text);
      a.hints.push_back(0);
      a.text += "." + t[0].text;
      t = t.subspan(1);
    }
    return a;
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Token::Kind::Pipe:
        return "|";
      case Token::Kind::RParen:
        return ")";
      case Token::Kind::Declare:
        return ":=";
      case Token::Kind::Assign:
        return "=";
      case Token::Kind::Comma:
        return ",";
      default:
        return t.text;
    }
  }

  // Nesting is bounded so that parsing, escaping and rendering never run out of stack.
  static constexpr int maxNesting = 200;
  // Raises depth_ for the length of a scope and lowers it again on every return path, errors
  // included. It is created before the test against maxNesting, so 200 levels pass and the 201st
  // fails.
  struct Deeper {
    explicit Deeper(Parser& p) : p_(p) { ++p_.depth_; }
    ~Deeper() { --p_.depth_; }
    Parser& p_;
  };

  std::string_view file_;
  // One count for controls, definitions and parentheses together, so a mix of them cannot go past
  // the limit.
  int depth_ = 0;
  std::vector<Item> items_;
  std::size_t pos_ = 0;
  int line_ = 0;
  // Names of the visible variables, innermost last, with "$" at the bottom. The same name may
  // appear more than once; leaving a body cuts the list back to its earlier length.
  std::vector<std::string> scopes_;
  std::vector<Token> elseRest_;
  // The caller's list, set by Run. Its first entry stands for the file's top level.
  std::vector<Template>* defs_ = nullptr;
};

// "a/b.html" gives "b.html", and a path without a slash is returned whole.
std::string baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Parses one file's text and merges its definitions into the set: a later definition
// with content replaces an earlier one, an empty one never does.
Result<void> addText(Set& set, std::string_view file, std::string_view topName,
                     std::string_view text) {
  auto items = Lexer(file, text).Run();
  if (!items) return std::unexpected(items.error());
  // Gathered apart from the set first, so that two definitions in one file clash as an error while
  // the same name in two files is resolved by replacement. A file that fails to parse leaves the
  // set unchanged.
  std::vector<Template> defs;
  auto r = Parser(file, std::move(*items)).Run(topName, defs);
  if (!r) return r;
  for (Template& d : defs) {
    auto it = set.templates.find(d.name);
    if (it == set.templates.end()) {
      set.templates.emplace(d.name, std::move(d));
    } else if (!isEmptyTree(d.root) || isEmptyTree(it->second.root)) {
      it->second = std::move(d);
    }
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Fail("template: open " + path + ": " + ErrnoText(errno));
  std::string text;
  char buf[16384];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    // A short count from fread means either the end of the file or a failure; the ferror test
    // after the loop tells them apart.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return Fail("template: read " + path + ": " + ErrnoText(errno));
  return text;
}

}  // namespace

Result<std::shared_ptr<const Set>> ParseFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail("template: no files named");
  auto set = std::make_shared<Set>();
  // Files are known by base name alone, so paths that differ only in directory share one template
  // name and the rule in addText picks between them.
  set->top = baseName(paths[0]);
  for (const auto& path : paths) {
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    const std::string name = baseName(path);
    auto r = addText(*set, name, name, *text);
    if (!r) return std::unexpected(r.error());
  }
  // Runs once, after the last file is merged: a call may name a template from a later file, and a
  // later file may replace a body. The set is handed out as const only when this succeeds.
  auto e = EscapeSet(*set);
  if (!e) return std::unexpected(e.error());
  return std::shared_ptr<const Set>(std::move(set));
}

// Follows the same steps as ParseFiles for a single text, with name used as given rather than cut
// to a base name.
Result<std::shared_ptr<const Set>> ParseText(std::string_view name, std::string_view text) {
  auto set = std::make_shared<Set>();
  set->top = std::string(name);
  auto r = addText(*set, name, name, text);
  if (!r) return std::unexpected(r.error());
  auto e = EscapeSet(*set);
  if (!e) return std::unexpected(e.error());
  return std::shared_ptr<const Set>(std::move(set));
}

}  // namespace platform::tmpl
