// The escaper for style: a value stands in CSS only when it is plainly a word, a number,
// a colour or a list of them.
#include "platform/template/context.hpp"
#include "platform/template/escapers.hpp"

namespace platform::tmpl {

bool CssSafe(std::string_view s) {
  for (char ch : s) {
    if (!(IsAlnum(ch) || ch == ' ' || ch == '#' || ch == '%' || ch == '.' || ch == ',' ||
          ch == '-' || ch == '_')) {
      return false;
    }
  }
  const std::string l = LowerString(s);
  return l.find("expression") == std::string::npos && l.find("javascript") == std::string::npos;
}

}  // namespace platform::tmpl
