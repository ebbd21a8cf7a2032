// The parsed form of templates, shared by the parser, the escaper and the executor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/template/template.hpp"

namespace platform::tmpl {

enum class Func { None, And, Or, Not, Len, Index, Printf, Split, Eq, Ne, Lt, Le, Gt, Ge };

struct Pipe;

// One operand of a command: a constant, the dot, a variable, a function or a
// parenthesised pipeline, optionally followed by a chain of field names.
struct Arg {
  enum class Kind { Dot, Var, Const, Nil, Func, Sub };
  Kind kind = Kind::Dot;
  std::string var;                  // Var: the name with its '$'
  Value constant;                   // Const
  Func func = Func::None;           // Func
  std::shared_ptr<const Pipe> sub;  // Sub
  std::vector<std::string> chain;   // fields applied after the operand
  // Per field of the chain, where in a record it was found last (see Value::Field).
  mutable std::vector<std::uint32_t> hints;
  std::string text;  // the operand as written, for messages
};

struct Command {
  std::vector<Arg> args;
};

struct Pipe {
  std::vector<std::string> decl;  // variables declared (:=) or assigned (=)
  bool assign = false;
  std::vector<Command> cmds;
};

// How a value is escaped where it lands; an action may need up to three steps.
enum class Esc : std::uint8_t {
  None,         // nothing more
  Drop,         // emit nothing (inside comments)
  Html,         // text, RCDATA, quoted attribute values
  AttrNoSpace,  // unquoted attribute values
  Fail,         // a dynamic tag or attribute name: always the failsafe word
  UrlFilter,    // a URL's start: only http, https, mailto or no scheme
  UrlNorm,      // a URL's path: percent-encode what does not belong in a URL
  UrlQuery,     // a URL's query or fragment: percent-encode all but unreserved bytes
  JsVal,        // a JSON value in script
  JsStr,        // inside a script's string literal
  JsRegexp,     // inside a script's regular expression literal
  Css,          // style: plainly safe values only
};

struct Node {
  enum class Kind { Text, Action, If, Range, With, Template };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;    // Text: the bytes to emit; Template: the callee's name
  std::string raw;     // Text: the template's own bytes when escaping changed them
  std::string target;  // Template: the callee's copy escaped for the call's context
  Pipe pipe;           // Action, If, Range, With; Template when hasPipe
  bool hasPipe = false;
  std::vector<Node> list;                          // body
  std::vector<Node> elseList;                      // else branch
  Esc esc[3] = {Esc::Html, Esc::None, Esc::None};  // set by the escaper
  bool drop = false;                               // Template inside an HTML comment: not rendered
};

struct Template {
  std::string name;
  std::string file;
  std::vector<Node> root;
  // How many bytes its last rendering wrote when that was a large page, else 0: the next
  // rendering reserves as much at once instead of growing its buffer by doubling (a
  // 1,000-row table is 700 KB: a dozen reallocations and copies, and fresh page faults
  // for each larger buffer). Shared by every thread rendering the kept set.
  mutable std::size_t lastSize = 0;
};

}  // namespace platform::tmpl

namespace platform::tmpl {

class Set {
 public:
  std::unordered_map<std::string, Template> templates;
  // Copies of templates escaped for the context of a call outside HTML text, by
  // Node::target; kept apart so no defined name can stand for one.
  std::unordered_map<std::string, Template> derived;
  std::string top;
};

}  // namespace platform::tmpl
