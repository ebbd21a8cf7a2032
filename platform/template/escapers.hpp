// The run-time escapers, one family a file: html.cpp, js.cpp, url.cpp, css.cpp. Each
// appends its input to out made safe for one kind of place, or tells whether a value may
// stand there at all. The transitions use the few helpers that read text the same way.
#pragma once

#include <string>
#include <string_view>

namespace platform::tmpl {

// ---- html.cpp ----
// & < > " ' + and NUL as character references (NUL as U+FFFD).
void HtmlInto(std::string_view in, std::string& out);
// The same and white space, '=' and '`' too, for an unquoted attribute value.
void HtmlNoSpaceInto(std::string_view in, std::string& out);
// The text a browser reads in an attribute value: character references decoded, named
// ones by the standard's list (a legacy name without ';' is left alone when a letter,
// digit or '=' follows, as in attribute values), numeric ones to UTF-8.
std::string DecodeEntities(std::string_view in);

// ---- js.cpp ----
bool JsIdentChar(char ch);
// After these words a '/' starts a regular expression, after other words it divides.
bool RegexpAfterWord(std::string_view word);
// Inside a quoted script string: quotes, backslash, '/', markup characters and control
// bytes as \uXXXX or short escapes, the line separators U+2028 and U+2029 too.
void JsStrInto(std::string_view in, std::string& out);
// Inside a regular expression literal: the string escapes, then every metacharacter.
void JsRegexpInto(std::string_view in, std::string& out);

// ---- url.cpp ----
// Percent-encodes every byte but the unreserved ones; path keeps the reserved
// characters and existing escapes as well.
void UrlInto(std::string_view in, std::string& out, bool path);
// A URL without a scheme, or with http, https or mailto.
bool UrlSchemeAllowed(std::string_view url);

// ---- css.cpp ----
// Words, numbers, colours and lengths; nothing that could open a function, a string or
// another declaration.
bool CssSafe(std::string_view value);

}  // namespace platform::tmpl
