#include "packages/server/language_choice.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "packages/server/language.hpp"
#include "packages/server/render.hpp"
#include "platform/template/template.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// What a language's file says of it: its own name ("t.lang.name") and its direction
// ("t.lang.dir"); the code and "ltr" where the file cannot say.
struct LanguageFacts {
  std::string name;
  std::string dir;
};
LanguageFacts factsOf(const std::string& code) {
  LanguageFacts facts{code, "ltr"};
  auto set = platform::tmpl::ParseFiles(
      {std::string(kTemplateDir) + std::string(kLanguageDir) + code + ".html"});
  if (!set) return facts;
  std::string text;
  if (platform::tmpl::Execute(**set, "t.lang.name", Value(), text) && !text.empty()) {
    facts.name = std::move(text);
  }
  text.clear();
  if (platform::tmpl::Execute(**set, "t.lang.dir", Value(), text) && text == "rtl") {
    facts.dir = "rtl";
  }
  return facts;
}

}  // namespace

http::Handler ChooseLanguage() {
  return [](http::ResponseWriter& w, const http::Request& r) {
    const auto available = AvailableLanguages();
    const std::string chosen = r.FormValue("lang");
    if (r.method == "POST" &&
        std::find(available.begin(), available.end(), chosen) != available.end()) {
      w.AddHeader("Set-Cookie", LanguageCookie(chosen));
      // Back to "/", which shows the step the phone is at, now in its new language.
      w.SetHeader("Location", "/");
      w.WriteHeader(303);
      return;
    }
    const std::string current = PhoneLanguage(r);
    Value::List languages;
    for (const auto& code : available) {
      auto facts = factsOf(code);
      Value::Record language;
      language.emplace_back("Code", Value(code));
      language.emplace_back("Name", Value(std::move(facts.name)));
      language.emplace_back("Dir", Value(std::move(facts.dir)));
      language.emplace_back("Current", Value(code == current));
      languages.emplace_back(std::move(language));
    }
    Render(w, r, PhoneFiles(r, {"index.html", "language.html", "layout.html"}), "",
           Value(std::move(languages)));
  };
}

}  // namespace server
