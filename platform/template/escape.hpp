// The contextual escaper: an HTML state machine over each template's literal text that
// decides, for every value the template prints, how it is escaped.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/template/tree.hpp"

namespace platform::tmpl {

// Walks every template of the set from HTML text, strips HTML comments from the
// literal text and records each action's escaping steps. A template called from another
// context (an attribute, a script, a title) gets a copy escaped for that context. Fails
// when a template does not end in HTML text, when branches end in different contexts,
// or when a value stands where no value can be escaped.
[[nodiscard]] Result<void> EscapeSet(Set& set);

// Appends in to out escaped by one step (JsVal excepted: see JsonOf).
void EscapeInto(Esc step, std::string_view in, std::string& out);

// The value as JSON safe inside a script element or an event handler attribute.
std::string JsonOf(const Value& v);

// The value's plain text: nothing for absent, "true"/"false", decimal integers, lists
// as "[a b]" and records as "{a b}".
void AppendText(const Value& v, std::string& out);

}  // namespace platform::tmpl
