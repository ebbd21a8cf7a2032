/*
 * Checks the path from catalogue text to selectable topics: text is parsed into a titled list of
 * questions, a translation is parsed against its catalogue, and a folder load ties both together
 * and adds the built-in catalogue. The results hold either a value or an error, so the tests
 * assert success before they dereference one. Failing input is mostly kept in tables whose
 * expected text begins with the line to be reported, so the wording and the line choice are both
 * fixed here. The folder tests write real files into a temporary directory, while the last test
 * reads the catalogues in the source tree.
 */
#include "packages/data/catalogues.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "packages/data/questionaires.hpp"

namespace {

namespace fs = std::filesystem;

// A question as the test expects it: the text, the answers' texts, the right one's ID.
struct WantQuestion {
  // Compared byte for byte, without the "Frage:" mark or the blanks around the text.
  std::string text;
  std::vector<std::string> answers;
  // Counted from 0 in file order: "- Nie" then "+ Immer" gives 1.
  std::int64_t correct;
};

// An ASSERT in here leaves just this helper, so the calling test carries on. Both size checks must
// come before the loops, which index the parsed and the expected lists together.
void expectQuestions(const data::Catalogue& c, const std::vector<WantQuestion>& want) {
  ASSERT_EQ(c.Questions.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const types::Question& q = c.Questions[i];
    EXPECT_EQ(q.Text, want[i].text) << i;
    EXPECT_EQ(q.Correct, want[i].correct) << i;
    // A freshly parsed question has no answer chosen, and -1 says so because 0 is already the ID
    // of the first answer.
    EXPECT_EQ(q.Chosen, -1) << i;
    ASSERT_EQ(q.Answers.size(), want[i].answers.size()) << i;
    for (std::size_t a = 0; a < q.Answers.size(); ++a) {
      // IDs equal positions, which is what lets Correct be compared with an index into the
      // expected answers.
      EXPECT_EQ(q.Answers[a].ID, static_cast<std::int64_t>(a)) << i;
      EXPECT_EQ(q.Answers[a].Text, want[i].answers[a]) << i;
    }
  }
}

// The name stays empty although a path is passed in: the parser uses the path for its messages,
// and a catalogue gets its name when a folder is loaded.
TEST(ParseCatalogue, ReadsGoodFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::string title;
    std::vector<WantQuestion> questions;
  };
  // Each text bends one part of the format. The answer marks may be followed by a space or a tab,
  // and just the first mark is taken off: "- -5 °C" keeps its minus sign and "+ + plus" becomes "+
  // plus". Carriage returns and the byte order mark must not end up in a title or text.
  const Case cases[] = {
      {"the smallest catalogue",
       "Thema: Leitern\nFrage: Wann?\n- Nie\n+ Immer\n",
       "Leitern",
       {{"Wann?", {"Nie", "Immer"}, 1}}},
      {"comments, blank lines and indentation anywhere; no final line feed",
       "# vorab\n\n  Thema:   Sicherer Umgang mit Leitern  \n# zwischen\n\nFrage: Wann prüfen?\n"
       "\t- Einmal im Jahr\n  + Vor jeder Benutzung\n\n# noch eine\n-\tNur nach einem Sturz",
       "Sicherer Umgang mit Leitern",
       {{"Wann prüfen?", {"Einmal im Jahr", "Vor jeder Benutzung", "Nur nach einem Sturz"}, 1}}},
      {"a byte order mark and Windows line ends",
       "\xef\xbb\xbfThema: Brandschutz\r\nFrage: Notruf?\r\n+ 112\r\n- 110 für alles\r\n",
       "Brandschutz",
       {{"Notruf?", {"112", "110 für alles"}, 0}}},
      {"answer IDs count again in every question; eight answers are allowed",
       "Thema: T\nFrage: A\n- 1\n- 2\n- 3\n- 4\n- 5\n- 6\n- 7\n+ 8\nFrage: B\n+ ja\n- nein\n",
       "T",
       {{"A", {"1", "2", "3", "4", "5", "6", "7", "8"}, 7}, {"B", {"ja", "nein"}, 0}}},
      {"texts keep their inner marks and colons",
       "Thema: Feuer: löschen\nFrage: Was heißt \"+\" hier?\n- -5 °C\n+ + plus\n",
       "Feuer: löschen",
       {{"Was heißt \"+\" hier?", {"-5 °C", "+ plus"}, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = data::ParseCatalogue("catalogues/t.txt", c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->Title, c.title);
    EXPECT_EQ(parsed->Name, "");
    expectQuestions(*parsed, c.questions);
  }
}

TEST(ParseCatalogue, NamesFileLineAndRuleOfABadFile) {
  const std::string head = "Thema: Leitern\n";
  // Shared by three cases: a mark without a blank after it, an unknown keyword and an unknown
  // mark. A "+" with nothing after it breaks a different rule, the one asking for a text.
  const std::string unknownLine =
      "a line must be \"Frage:\", an answer (\"- \" or \"+ \"), a comment (\"#\") or empty";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "1: the first line must be \"Thema:\" and the topic's title"},
      {"# nur Kommentar\n\n", "2: the first line must be \"Thema:\" and the topic's title"},
      {"Frage: Wann?\n- a\n+ b\n", "1: the first line must be \"Thema:\" and the topic's title"},
      {"# a\nthema: klein\n", "2: the first line must be \"Thema:\" and the topic's title"},
      {"Thema:   \nFrage: Wann?\n", "1: \"Thema:\" needs the topic's title"},
      {head, "1: a catalogue needs at least one \"Frage:\""},
      {"# a\n" + head + "# b\n", "2: a catalogue needs at least one \"Frage:\""},
      {head + "Frage: A\n- a\n+ b\nThema: Zwei\n", "5: only one \"Thema:\" line per file"},
      {head + "- a\n+ b\n", "2: an answer must follow a \"Frage:\" line"},
      {head + "Frage:\n- a\n+ b\n", "2: \"Frage:\" needs the question's text"},
      {head + "Frage: A\n+ b\n", "2: a question needs 2 to 8 answers"},
      {head + "Frage: A\nFrage: B\n- a\n+ b\n", "2: a question needs 2 to 8 answers"},
      {head + "Frage: A\n- 1\n- 2\n- 3\n- 4\n- 5\n- 6\n- 7\n+ 8\n- 9\n",
       "11: a question needs 2 to 8 answers"},
      {head + "Frage: A\n- a\n- b\nFrage: B\n- a\n+ b\n",
       "2: a question needs exactly one answer marked \"+\""},
      {head + "Frage: A\n+ a\n- b\nFrage: B\n- a\n- b\n",
       "5: a question needs exactly one answer marked \"+\""},
      {head + "Frage: A\n+ a\n- b\n+ c\n", "5: a question needs exactly one answer marked \"+\""},
      {head + "Frage: A\n- a\n+\n", "4: an answer needs a text after \"-\" or \"+\""},
      {head + "Frage: A\n- a\n+Vor jeder Benutzung\n", "4: " + unknownLine},
      {head + "Frage: A\n- a\n+ b\nAntwort: c\n", "5: " + unknownLine},
      {head + "Frage: A\n- a\n* b\n", "4: " + unknownLine},
      {head + "Frage: Pr" + "\xfc" + "fen?\n- a\n+ b\n", "2: the file must be UTF-8 text"},
      {head + "Frage: A\n- \xed\xa0\x80\n+ b\n", "3: the file must be UTF-8 text"},
      {head + "Frage: A\n- \xc0\xaf\n+ b\n", "3: the file must be UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto parsed = data::ParseCatalogue("catalogues/leitern.txt", c.text);
    ASSERT_FALSE(parsed) << c.text;
    // The whole message is compared, as path, colon, line, colon and rule; the expected text
    // supplies everything after the first colon.
    EXPECT_EQ(parsed.error().message, "catalogues/leitern.txt:" + c.want) << c.text;
    EXPECT_EQ(parsed.error().kind, platform::ErrorKind::kBadInput);
  }
}

// The base has two questions, with two and three answers, and the second answer is right in both.
// A translation may change every text but must keep these counts and the right positions, because
// a translated question keeps the answer IDs of its catalogue.
TEST(ParseTranslation, MatchesItsCatalogueQuestionByQuestion) {
  auto base = data::ParseCatalogue("catalogues/leitern.txt",
                                   "Thema: Leitern\n"
                                   "Frage: Wann prüfen?\n- Einmal im Jahr\n+ Vor jeder Benutzung\n"
                                   "Frage: Welcher Winkel?\n- 50\n+ 70\n- 90\n");
  // Must hold before going on, as every translation below is compared with this value.
  ASSERT_TRUE(base) << base.error().message;
  auto good = data::ParseTranslation(
      "catalogues/leitern.pl.txt",
      "# tłumaczenie\nThema: Drabiny\nFrage: Kiedy sprawdzać?\n- Raz w roku\n"
      "+ Przed każdym użyciem\nFrage: Jaki kąt?\n- 50\n+ 70\n- 90\n",
      *base, "catalogues/leitern.txt");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->Title, "Drabiny");
  ASSERT_EQ(good->Questions.size(), 2u);
  EXPECT_EQ(good->Questions[0].Text, "Kiedy sprawdzać?");
  EXPECT_EQ(good->Questions[0].Answers[1].Text, "Przed każdym użyciem");

  struct Case {
    std::string text;
    std::string want;  // after "catalogues/leitern.pl.txt:"
  };
  const Case cases[] = {
      {"Thema: Drabiny\nFrage: Kiedy?\n- a\n+ b\n",
       "1: the translation has 1 question, catalogues/leitern.txt has 2"},
      {"Thema: D\nFrage: A\n- a\n+ b\nFrage: B\n- a\n+ b\n- c\nFrage: C\n- a\n+ b\n",
       "9: the translation has 3 questions, catalogues/leitern.txt has 2"},
      {"Thema: D\nFrage: A\n- a\n+ b\nFrage: B\n- a\n+ b\n",
       "5: question 2 has 2 answers, in catalogues/leitern.txt it has 3"},
      {"Thema: D\nFrage: A\n+ a\n- b\nFrage: B\n- a\n+ b\n- c\n",
       "3: question 1 marks answer 1 as right, catalogues/leitern.txt marks answer 2"},
      {"Thema: D\nFrage: A\n- a\n+ b\nFrage: B\n- a\n- b\n+ c\n",
       "8: question 2 marks answer 3 as right, catalogues/leitern.txt marks answer 2"},
      // A translation is a catalogue file first: its own rules come before the comparison.
      {"Thema: D\nFrage: A\n- a\n- b\n", "2: a question needs exactly one answer marked \"+\""},
  };
  for (const auto& c : cases) {
    auto parsed = data::ParseTranslation("catalogues/leitern.pl.txt", c.text, *base,
                                         "catalogues/leitern.txt");
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, "catalogues/leitern.pl.txt:" + c.want) << c.text;
  }
}

// A folder of its own below the system's temporary folder, removed afterwards.
class CatalogueFolder : public ::testing::Test {
 protected:
  // mkdtemp writes the generated name over the X's in the buffer it is given, so the pattern must
  // be a modifiable string and is read back only after the call.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quendral-catalogues-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "catalogues";
    fs::create_directory(dir_);
  }
  // Removes the parent rather than the catalogue folder, so it also cleans up after a test that
  // has put a plain file in the folder's place.
  void TearDown() override { fs::remove_all(root_); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before a following load. Binary mode keeps line ends as given.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  static std::string catalogue(const std::string& title) {
    return "Thema: " + title + "\nFrage: F\n- a\n+ b\n";
  }
  // The catalogue folder is one level below the temporary one, which leaves room for a sibling
  // path that does not exist.
  fs::path root_, dir_;
};

TEST_F(CatalogueFolder, NoFolderOrAnEmptyOneHasNoTopics) {
  auto empty = data::Catalogues::Load(dir_);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->Topics().empty());
  auto none = data::Catalogues::Load(root_ / "missing");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->Topics().empty());
  // The built-in catalogue is found under the empty name although the topic list is empty.
  // Pointers are compared here, so separate calls must hand out the same object.
  EXPECT_EQ(none->Find(""), data::BuiltInCatalogue());
  EXPECT_EQ(none->Find("leitern"), nullptr);
}

TEST_F(CatalogueFolder, ReadsEveryTextFileSortedByTitle) {
  write("zeta.txt", catalogue("Arbeiten am Bildschirm"));
  write("b.txt", catalogue("Übersicht Gefahrstoffe"));
  write("c.txt", catalogue("feuerlöscher"));
  write("d.txt", catalogue("Zuletzt"));
  // Not catalogues: other endings, hidden files, folders, a bare ".txt".
  write("notiz.md", "kein Katalog");
  // None of these texts would parse, so reading even one of them would fail the load and not
  // merely add a topic.
  write("leitern.txt~", "kein Katalog");
  write(".versteckt.txt", "kein Katalog");
  write(".txt", "kein Katalog");
  // The name has the right ending, so this entry can be told apart only by being a directory.
  fs::create_directory(dir_ / "alt.txt");

  auto loaded = data::Catalogues::Load(dir_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  std::vector<std::string> names, titles;
  for (const auto& c : loaded->Topics()) {
    names.push_back(c->Name);
    titles.push_back(c->Title);
  }
  // Neither file names nor raw bytes decide the order: bytewise, the lower-case "feuerlöscher"
  // would come after "Zuletzt" and "Übersicht" would be last.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "c", "b", "d"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Arbeiten am Bildschirm", "feuerlöscher",
                                              "Übersicht Gefahrstoffe", "Zuletzt"}));
  EXPECT_EQ(loaded->Find("c")->Title, "feuerlöscher");
  EXPECT_EQ(loaded->Find("c.txt"), nullptr);
  EXPECT_EQ(loaded->Find("notiz"), nullptr);
  EXPECT_EQ(loaded->Find("")->Title, "Beispiel: Rechenfragen");
}

// Titles must be unique across the folder and the built-in catalogue. The later file is blamed at
// its title line, and the message names the file that already has the title.
TEST_F(CatalogueFolder, TheFirstBadFileStopsTheLoad) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;  // after the folder's path and "/"
  };
  const Case cases[] = {
      {{{"a.txt", catalogue("A")}, {"b.txt", "Thema: B\nFrage: F\n- a\n- b\n"}},
       "b.txt:2: a question needs exactly one answer marked \"+\""},
      {{{"a.txt", catalogue("Leitern")}, {"b.txt", "# gleich\n" + catalogue("Leitern")}},
       "b.txt:2: the title \"Leitern\" is already the topic of " + (dir_ / "a.txt").string()},
      {{{"a.txt", catalogue("Beispiel: Rechenfragen")}},
       "a.txt:1: the title \"Beispiel: Rechenfragen\" is already the topic of the built-in "
       "catalogue"},
  };
  for (const auto& c : cases) {
    // Cases share one fixture, so files left by the previous case have to go before the next one
    // is written.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& [name, text] : c.files) write(name, text);
    auto loaded = data::Catalogues::Load(dir_);
    ASSERT_FALSE(loaded) << c.want;
    // The expected text starts with a file name, so joining it to the folder as a path simply puts
    // a separator between them, and the rest of the message rides along unchanged.
    EXPECT_EQ(loaded.error().message, (dir_ / c.want).string());
  }
}

TEST_F(CatalogueFolder, TranslationsLieBesideTheirCatalogue) {
  write("leitern.txt", "Thema: Leitern\nFrage: Wann?\n- Nie\n+ Immer\n");
  write("leitern.pl.txt", "Thema: Drabiny\nFrage: Kiedy?\n- Nigdy\n+ Zawsze\n");
  write("leitern.en.txt", "Thema: Ladders\nFrage: When?\n- Never\n+ Always\n");
  // Not a language: a catalogue of its own.
  write("erste.hilfe.txt", "Thema: Erste Hilfe\nFrage: Notruf?\n+ 112\n- 110\n");
  auto loaded = data::Catalogues::Load(dir_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Translations are attached to their catalogue and not listed as topics, so four files give two.
  ASSERT_EQ(loaded->Topics().size(), 2u);
  EXPECT_EQ(loaded->Find("erste.hilfe")->Title, "Erste Hilfe");
  const auto ladders = loaded->Find("leitern");
  ASSERT_TRUE(ladders);
  EXPECT_EQ(ladders->Translations.size(), 2u);
  EXPECT_EQ(ladders->TitleIn("pl"), "Drabiny");
  // A language without a translation falls back to the catalogue's own title, and so does German,
  // which has no translation file.
  EXPECT_EQ(ladders->TitleIn("tr"), "Leitern");
  EXPECT_EQ(ladders->TitleIn("de"), "Leitern");

  // A copy, because Translate overwrites the question it is given.
  types::Question q = ladders->Questions[0];
  q.Chosen = 1;
  // Replaces the texts and leaves the IDs, the choice and the right answer alone, so an answer
  // already chosen survives a change of language.
  ladders->Translate("en", 0, q);
  EXPECT_EQ(q.Text, "When?");
  EXPECT_EQ(q.Answers[0].Text, "Never");
  EXPECT_EQ(q.Answers[1].Text, "Always");
  EXPECT_EQ(q.Answers[1].ID, 1);
  EXPECT_EQ(q.Chosen, 1);
  EXPECT_EQ(q.Correct, 1);
  ladders->Translate("ar", 0, q);
  EXPECT_EQ(q.Text, "When?") << "no Arabic text: what was there stays";
  EXPECT_EQ(ladders->Questions[0].Text, "Wann?") << "the catalogue itself is unchanged";

  // A translation whose catalogue is missing or differs stops the load.
  write("brand.pl.txt", "Thema: Pożar\nFrage: A\n- a\n+ b\n");
  // The expected catalogue name comes from dropping the language: "brand.pl.txt" needs
  // "brand.txt".
  auto orphan = data::Catalogues::Load(dir_);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, (dir_ / "brand.pl.txt").string() +
                                        ":1: a translation needs its catalogue " +
                                        (dir_ / "brand.txt").string() + " beside it");
  // Taken away so that the next load can fail only on the mismatch.
  fs::remove(dir_ / "brand.pl.txt");
  write("leitern.pl.txt", "Thema: Drabiny\nFrage: Kiedy?\n+ Nigdy\n- Zawsze\n");
  auto mismatch = data::Catalogues::Load(dir_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, (dir_ / "leitern.pl.txt").string() +
                                          ":3: question 1 marks answer 1 as right, " +
                                          (dir_ / "leitern.txt").string() + " marks answer 2");
}

TEST_F(CatalogueFolder, AFileInPlaceOfTheFolderIsAnError) {
  // The path has to be free before a plain file can take it. Unlike an absent folder, which loads
  // as no topics, this must be refused.
  fs::remove_all(dir_);
  std::ofstream(dir_) << "kein Ordner";
  auto loaded = data::Catalogues::Load(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, dir_.string() + ": not a folder");
}

TEST(Catalogues, BuiltInIsTheUnchangedCatalogue) {
  const auto builtIn = data::BuiltInCatalogue();
  EXPECT_EQ(builtIn->Name, "");
  EXPECT_EQ(builtIn->Title, "Beispiel: Rechenfragen");
  const auto init = data::InitQuestions();
  ASSERT_EQ(builtIn->Questions.size(), init.size());
  for (std::size_t i = 0; i < init.size(); ++i) {
    EXPECT_EQ(builtIn->Questions[i].Text, init[i].Text);
    EXPECT_EQ(builtIn->Questions[i].Correct, init[i].Correct);
    // Differs from parsed catalogues, whose questions start at -1.
    EXPECT_EQ(builtIn->Questions[i].Chosen, 0);
    EXPECT_EQ(builtIn->Questions[i].Answers.size(), init[i].Answers.size());
  }
}

// The catalogues shipped with the program are samples that must load as they are.
TEST(Catalogues, ShippedSamplesLoad) {
  // Reads the source tree itself, so adding, renaming or reshaping a shipped catalogue means
  // updating the expectations below: five questions each, English and Polish translations, and the
  // titles in load order.
  auto loaded = data::Catalogues::Load(fs::path(QUENDRAL_SOURCE_DIR) / "catalogues");
  ASSERT_TRUE(loaded) << loaded.error().message;
  std::vector<std::string> titles;
  for (const auto& c : loaded->Topics()) {
    titles.push_back(c->Title);
    EXPECT_EQ(c->Questions.size(), 5u) << c->Title;
    for (const char* language : {"en", "pl"}) {
      EXPECT_TRUE(c->Translations.contains(language)) << c->Title << " " << language;
    }
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Arbeiten am Bildschirm", "Feuerlöscher und Fluchtwege",
                                      "Sicherer Umgang mit Leitern"}));
}

}  // namespace
