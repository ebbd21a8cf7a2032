// Every participant page in every language the binary ships: the page and each view say
// the language and direction they are in, and no German text is left in them.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "tests/app/app_support.hpp"
#include "tests/support/language_files.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using support::http::Client;

using Texts = std::map<std::string, std::string>;

Texts readTexts(const std::string& code) {
  return support::LanguageTexts(fs::path(QUENDRAL_SOURCE_DIR) / "templates" / "lang", code);
}

// The German words of each text that the language says otherwise: its pieces between
// actions, tags and the script's %s, of five characters or more, that the language's own
// text does not have.
std::set<std::string> germanLeftovers(const Texts& german, const Texts& language) {
  static const std::regex cut(R"re(\{\{[^}]*\}\}|<[^>]*>|%s)re");
  std::set<std::string> out;
  for (const auto& [name, text] : german) {
    if (name.starts_with("t.lang.")) continue;  // a language's own name is in every chooser
    const auto own = language.find(name);
    if (own != language.end() && own->second == text) continue;
    for (std::sregex_token_iterator it(text.begin(), text.end(), cut, -1), end; it != end; ++it) {
      std::string piece = it->str();
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '.')) piece.erase(0, 1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '.')) piece.pop_back();
      // Words the language keeps as they are (a code as example) are no leftover.
      const bool kept = own != language.end() && own->second.find(piece) != std::string::npos;
      if (piece.size() >= 5 && !kept) out.insert(piece);
    }
  }
  return out;
}

// The instructor's way in stays German on every landing page; it is not the phone's text.
std::string withoutInstructorArea(std::string body) {
  static const std::regex area(R"re(<details class="instructor"[\s\S]*?</details>)re");
  return std::regex_replace(body, area, "");
}

struct View {
  std::string name;
  std::string body;
  bool wholePage;
};

class Languages : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWithHighestId(0));
    ASSERT_TRUE(SignIn(instructor_));
  }

  // Every page a participant meets, as the phone sees it.
  std::vector<View> walk(Client& phone) {
    std::vector<View> views;
    auto keep = [&](std::string name, const platform::Result<support::http::Response>& r,
                    bool whole) {
      EXPECT_TRUE(r && r->status == 200) << name;
      if (r) views.push_back({std::move(name), r->body, whole});
    };
    keep("landing", phone.Get("/"), true);
    keep("refused code", phone.Post("/external-login/", {{"login", "0-0000"}}), false);
    keep("language chooser", phone.Get("/language/"), true);
    auto code = AddParticipant(instructor_);
    EXPECT_TRUE(code);
    if (!code) return views;
    auto names = phone.Post("/external-login/", {{"login", *code}});
    keep("name form", names, false);
    const std::string n =
        names ? AttrOfId(names->body, "participant-form", "data-participant") : "";
    const std::string route = "/display-question-" + n + "-";
    keep("name form again", phone.Get("/"), true);
    keep("question", phone.Post(route + "0/", ParticipantFields(std::stoll(n), "A", "B", "C")),
         false);
    keep("question again", phone.Get("/"), true);
    keep("retry round", phone.Post(route + "3/", {{"answer", "0"}}), false);
    keep("retry round again", phone.Get("/"), true);
    for (auto [k, a] : {std::pair{1, "1"}, {2, "3"}})
      (void)phone.Post(route + std::to_string(k) + "/", {{"answer", a}});
    keep("passed", phone.Post(route + "3/", {{"answer", "2"}}), false);
    keep("passed again", phone.Get("/"), true);
    return views;
  }

  Client instructor_;
};

TEST_F(Languages, EveryParticipantPageInEveryLanguage) {
  const Texts german = readTexts("de");
  struct Case {
    std::string code, dir;
  };
  const Case cases[] = {{"de", "ltr"}, {"en", "ltr"}, {"pl", "ltr"}, {"tr", "ltr"},
                        {"ro", "ltr"}, {"uk", "ltr"}, {"ar", "rtl"}};
  static const std::regex view(R"re(<div class="view view-([a-z-]+)"[^>]*>)re");
  static const std::regex langAttr(R"re(\blang="([^"]*)")re"), dirAttr(R"re(\bdir="([^"]*)")re");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Texts texts = readTexts(c.code);
    ASSERT_FALSE(texts.empty());
    const auto leftovers =
        c.code == "de" ? std::set<std::string>{} : germanLeftovers(german, texts);
    Client phone;
    phone.SetCookie("lang", c.code);
    const auto views = walk(phone);
    EXPECT_EQ(views.size(), 11u);
    for (const auto& v : views) {
      SCOPED_TRACE(v.name);
      if (v.wholePage) {
        EXPECT_NE(v.body.find("<html lang=\"" + c.code + "\" dir=\"" + c.dir + "\">"),
                  std::string::npos)
            << v.body.substr(0, 200);
      }
      int seen = 0;
      for (std::sregex_iterator it(v.body.begin(), v.body.end(), view), end; it != end; ++it) {
        const std::string tag = it->str();
        std::smatch m;
        ++seen;
        ASSERT_TRUE(std::regex_search(tag, m, langAttr)) << tag;
        EXPECT_EQ(m[1].str(), c.code) << tag;
        ASSERT_TRUE(std::regex_search(tag, m, dirAttr)) << tag;
        EXPECT_EQ(m[1].str(), c.dir) << tag;
      }
      EXPECT_GT(seen, 0) << v.body;
      const std::string text = withoutInstructorArea(v.body);
      for (const auto& piece : leftovers) {
        EXPECT_EQ(text.find(piece), std::string::npos) << "German \"" << piece << "\" left";
      }
    }
  }
}

// Without a choice the phone's Accept-Language decides; the choice, once made, wins.
TEST_F(Languages, AcceptLanguageThenTheSwitch) {
  Client phone;
  const support::http::Fields polish = {{"Accept-Language", "pl-PL,pl;q=0.9,en;q=0.8"}};
  auto first = phone.Get("/", polish);
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("<html lang=\"pl\" dir=\"ltr\">"), std::string::npos);
  auto unknown = phone.Get("/", {{"Accept-Language", "fr-FR,fr;q=0.9"}});
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->body.find("<html lang=\"de\" dir=\"ltr\">"), std::string::npos);

  auto chose = phone.Post("/language/", {{"lang", "ar"}}, polish);
  ASSERT_TRUE(chose);
  EXPECT_EQ(chose->status, 303);
  EXPECT_EQ(chose->Header("Location"), "/");
  EXPECT_EQ(phone.Cookies().at("lang"), "ar");
  auto after = phone.Get("/", polish);
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos);

  // A language with no file changes nothing.
  auto refused = phone.Post("/language/", {{"lang", "xx"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(phone.Cookies().at("lang"), "ar");
}

// A language file put beside the others while Quendral runs is offered from the next
// request on, with no restart: Accept-Language finds it, the chooser lists it, the
// choice takes it, and its texts show; a text it leaves out shows in German.
TEST_F(Languages, AFileAddedWhileRunningIsOfferedFromTheNextRequest) {
  // The folder as it stands on a machine that runs for a while: its time long past, so
  // what was read of it is kept until it changes.
  const auto folder = server_->Dir().Template("lang");
  fs::last_write_time(folder, fs::last_write_time(folder) - std::chrono::hours(1));
  Client phone;
  const support::http::Fields french = {{"Accept-Language", "fr-FR,fr;q=0.9"}};
  auto before = phone.Get("/", french);
  ASSERT_TRUE(before);
  EXPECT_NE(before->body.find("<html lang=\"de\" dir=\"ltr\">"), std::string::npos);

  std::string text =
      "{{define \"t.lang.code\"}}fr{{end}}{{define \"t.lang.dir\"}}ltr{{end}}"
      "{{define \"t.lang.name\"}}Français{{end}}"
      "{{define \"t.language.title\"}}Choisir la langue{{end}}";
  const auto file = server_->Dir().Template("lang/fr.html");
  {
    std::ofstream out(file);
    out << text;
  }
  auto found = phone.Get("/", french);
  ASSERT_TRUE(found);
  EXPECT_NE(found->body.find("<html lang=\"fr\" dir=\"ltr\">"), std::string::npos);
  auto chooser = phone.Get("/language/");
  ASSERT_TRUE(chooser);
  EXPECT_NE(chooser->body.find("Français"), std::string::npos) << "the chooser lists it";
  auto chose = phone.Post("/language/", {{"lang", "fr"}});
  ASSERT_TRUE(chose);
  EXPECT_EQ(chose->status, 303);
  EXPECT_EQ(phone.Cookies().at("lang"), "fr");
  auto own = phone.Get("/language/");
  ASSERT_TRUE(own);
  EXPECT_NE(own->body.find("<html lang=\"fr\" dir=\"ltr\">"), std::string::npos);
  EXPECT_NE(own->body.find("Choisir la langue"), std::string::npos);
  EXPECT_NE(own->body.find(readTexts("de").at("t.language.intro")), std::string::npos)
      << "a text the file lacks shows in German";
}

}  // namespace
}  // namespace app
