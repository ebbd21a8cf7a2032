// How literal text moves the escaper's context: a transition function for every state,
// in a table indexed by the state, and the step that also reads attribute values (with
// their character references decoded) and the content of script, style, title and
// textarea up to the end tag.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/template/context.hpp"

namespace platform::tmpl {

// Consumes a prefix of s in c's state and moves c on; consumes nothing only together with
// a change of state. Fails where the text leaves no single meaning (a tag name split by
// an action, a '/' that may divide or start a regular expression).
using Transition = Result<std::size_t> (*)(Context& c, std::string_view s);
Transition TransitionFor(State state);

// One step over literal text from c, like a transition, but aware of where an attribute
// value or an element's content ends: the bytes of s it consumed.
[[nodiscard]] Result<std::size_t> AfterText(Context& c, std::string_view s);

}  // namespace platform::tmpl
