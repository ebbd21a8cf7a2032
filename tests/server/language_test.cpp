// The phone's language: Accept-Language and the remembered choice, the language files'
// completeness against German, and the chooser at "/language/".
#include "packages/server/language.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "packages/server/language_choice.hpp"
#include "platform/template/template.hpp"
#include "tests/server/fixture.hpp"
#include "tests/support/language_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

// An empty result means no available language was acceptable; falling back to German is left to
// the caller, as the PhoneLanguage test below expects.
TEST(PickLanguage, FirstSupportedByWeightThenOrder) {
  const std::vector<std::string> available = {"de", "ar", "en", "pl", "ro", "tr", "uk"};
  struct Case {
    std::string header, want;
  };
  // In " en-GB ; q=0.8 ,de-AT;q=0.9" the blanks are ignored and the regions dropped, so de at 0.9
  // beats en at 0.8 although en is listed first. A "*" picks no language, and a weight above 1
  // drops its entry just as an unreadable one does.
  const Case cases[] = {
      {"", ""},
      {"pl", "pl"},
      {"pl-PL,pl;q=0.9,en-US;q=0.8,en;q=0.7", "pl"},
      {"fr-FR,fr;q=0.9,en;q=0.8,de;q=0.7", "en"},
      {"fr, *;q=0.5", ""},
      {"en;q=0.5, uk;q=0.9", "uk"},
      {"en;q=0.9, tr;q=0.9", "en"},  // equal weight: the earlier one
      {"ar-EG", "ar"},
      {"RO-ro", "ro"},
      {"pl;q=0, en", "en"},  // q=0: not acceptable
      {"pl;q=x, tr", "tr"},  // a malformed weight drops its entry
      {"pl;q=1.5, tr", "tr"},
      {" en-GB ; q=0.8 ,de-AT;q=0.9", "de"},
      {"zh-Hant-TW, ja", ""},
      {",,;,en", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::PickLanguage(c.header, available), c.want) << c.header;
  }
}

// The language files of templates/lang/ as shipped: name → text of each definition.
using Texts = std::map<std::string, std::string>;

// The helper wants a directory and a language code, so templates/lang/de.html is split into
// templates/lang and "de".
Texts readTexts(const fs::path& file) {
  return support::LanguageTexts(file.parent_path(), file.stem().string());
}

// What a text fills in: its actions ({{.}}, {{.J}}) and the script's %s, in order.
std::vector<std::string> fillIns(const std::string& text) {
  // An action runs from "{{" to the next "}}" and may hold no "}" of its own. Static, so the
  // pattern is compiled once for all texts.
  static const std::regex action(R"re(\{\{[^}]*\}\}|%s)re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), action), end; it != end; ++it) {
    out.push_back(it->str());
  }
  // Sorted, so a translation may place its fill-ins in a different order from German. Repeats
  // stay: a text with two %s does not match one with a single %s.
  std::sort(out.begin(), out.end());
  return out;
}

const fs::path& languageDir() {
  static const fs::path dir = fs::path(QUENDRAL_SOURCE_DIR) / "templates" / "lang";
  return dir;
}

TEST(LanguageFiles, EveryLanguageHasEveryGermanText) {
  const Texts german = readTexts(languageDir() / "de.html");
  // Stops the test here, because a nearly empty German map would leave the loops below with next
  // to nothing to compare.
  ASSERT_GT(german.size(), 20u);
  std::set<std::string> codes;
  // de.html takes part too: compared with itself it passes, but its code, direction and parsing
  // are checked like the others'.
  for (const auto& entry : fs::directory_iterator(languageDir())) {
    if (entry.path().extension() != ".html") continue;
    const std::string code = entry.path().stem().string();
    codes.insert(code);
    SCOPED_TRACE(code);
    const Texts texts = readTexts(entry.path());
    for (const auto& [name, text] : german) {
      const auto it = texts.find(name);
      if (it == texts.end()) {
        // Goes on to the next name, so one run reports every missing text and the end iterator is
        // not dereferenced below.
        ADD_FAILURE() << code << ".html lacks " << name;
        continue;
      }
      EXPECT_FALSE(it->second.empty()) << name;
      EXPECT_EQ(fillIns(it->second), fillIns(text)) << name << ": " << it->second;
    }
    // The other direction: a name that only the translation defines.
    for (const auto& [name, text] : texts) {
      EXPECT_TRUE(german.contains(name)) << name << " is not a German text";
    }
    // The code a file states must be its own file name, so pl.html has to say "pl". at() throws if
    // the definition is missing.
    EXPECT_EQ(texts.at("t.lang.code"), code);
    const std::string dir = texts.at("t.lang.dir");
    EXPECT_TRUE(dir == "ltr" || dir == "rtl") << dir;
    // The engine reads it as well.
    auto set = platform::tmpl::ParseFiles({entry.path().string()});
    // The streamed message is evaluated only on failure, so error() is not read from a successful
    // result.
    EXPECT_TRUE(set) << set.error().message;
  }
  // The loop above sees only files that exist, so a deleted language shows up here. Further
  // languages are allowed.
  for (const char* code : {"de", "en", "pl", "tr", "ro", "uk", "ar"}) {
    EXPECT_TRUE(codes.contains(code)) << code;
  }
}

// A page template asking for a text German does not have would fail to render.
TEST(LanguageFiles, EveryTextThePagesAskForIsGerman) {
  const Texts german = readTexts(languageDir() / "de.html");
  // Group 1 is the name, and only names starting with "t." count: {{- template "t.lang.code" .}}
  // yields t.lang.code, while {{template "content" .}} is passed over.
  static const std::regex use(R"re(\{\{-?\s*template\s+"(t\.[^"]+)")re");
  int uses = 0;
  // Not recursive: the pages directly in templates/ are read, not the files in lang/.
  for (const auto& entry : fs::directory_iterator(languageDir().parent_path())) {
    if (entry.path().extension() != ".html") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A named copy, because the regex iterators point into the string and must not outlive it.
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), use), end; it != end; ++it) {
      ++uses;
      EXPECT_TRUE(german.contains((*it)[1].str()))
          << entry.path().filename() << " asks for " << (*it)[1].str();
    }
  }
  // Without this the test would pass if the pattern or the directory matched nothing.
  EXPECT_GT(uses, 20);
}

// The fixture's working directory, with its four languages, for the request side.
class PhoneLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { servertest::UseTemplates(); }

  static http::Request request(std::vector<std::pair<std::string, std::string>> headers) {
    auto r = http::MakeRequest("GET", "/");
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return r;
  }
};

TEST_F(PhoneLanguageTest, ChoiceThenAcceptLanguageThenGerman) {
  // English is not among the fixture's languages, which is why "fr, en" ends at German below.
  EXPECT_EQ(server::AvailableLanguages(), (std::vector<std::string>{"de", "ar", "pl", "tr"}));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {{}, "de"},
      {{{"Accept-Language", "pl-PL,pl;q=0.9"}}, "pl"},
      {{{"Accept-Language", "fr, en"}}, "de"},
      {{{"Accept-Language", "pl"}, {"Cookie", "lang=ar"}}, "ar"},
      {{{"Accept-Language", "pl"}, {"Cookie", "lang=xx"}}, "pl"},  // no such file
      {{{"Cookie", "lang=../de"}}, "de"},
  };
  for (const auto& c : cases) {
    const auto r = request(c.headers);
    EXPECT_EQ(server::PhoneLanguage(r), c.want);
  }
  // German under the phone's language; German alone adds nothing more.
  EXPECT_EQ(server::PhoneFiles(request({{"Cookie", "lang=pl"}}), {"login.html"}),
            (std::vector<std::string>{"login.html", "lang/de.html", "lang/pl.html"}));
  EXPECT_EQ(server::PhoneFiles(request({}), {"login.html"}),
            (std::vector<std::string>{"login.html", "lang/de.html"}));
}

TEST_F(PhoneLanguageTest, TheChooserRemembersAnAvailableLanguage) {
  const auto choose = server::ChooseLanguage();
  const auto set = servertest::Do(choose, "POST", "/language/", "lang=ar");
  // After a 303 the browser fetches the Location with GET, so reloading does not post the choice
  // again.
  EXPECT_EQ(set.status, 303);
  EXPECT_EQ(set.Header("Location"), "/");
  // 31536000 seconds are 365 days.
  EXPECT_EQ(set.Header("Set-Cookie"), "lang=ar; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");

  // Prints each language as code:name:direction, a star on the current one and a blank after each.
  // These requests carry neither cookie nor Accept-Language, so the star falls on de.
  servertest::WriteTemplate("language.html",
                            "{{define \"content\"}}{{range .}}{{.Code}}:{{.Name}}:{{.Dir}}"
                            "{{if .Current}}*{{end}} {{end}}{{end}}");
  // An unknown language, an empty one and a missing field all count as no choice: the list comes
  // back with 200 and no cookie is set.
  for (const std::string body : {"lang=xx", "lang=", "other=1"}) {
    const auto list = servertest::Do(choose, "POST", "/language/", body);
    EXPECT_EQ(list.status, 200) << body;
    EXPECT_EQ(list.Header("Set-Cookie"), "") << body;
    EXPECT_EQ(list.body,
              "<!DOCTYPE html><html><body>INDEX de:Name-de:ltr* ar:Name-ar:rtl pl:Name-pl:ltr "
              "tr:Name-tr:ltr </body></html>");
  }
  // Only a post chooses.
  EXPECT_EQ(servertest::Do(choose, "GET", "/language/").Header("Set-Cookie"), "");
}

}  // namespace
