// Question catalogues beside the built-in one: every catalogues/*.txt is one topic, kept
// by a safety officer in a text editor.
//
//   Thema: Sicherer Umgang mit Leitern
//   # comment lines and blank lines are ignored
//   Frage: Wann prüfen Sie eine Leiter auf sichtbare Schäden?
//   - Einmal im Jahr
//   + Vor jeder Benutzung
//
// One "Thema:" line first, then questions, each a "Frage:" line and 2 to 8 answers of which
// exactly one is marked "+". Answer IDs are 0, 1, 2 … in file order.
//
// A translation lies beside its catalogue, leitern.pl.txt next to leitern.txt, in the same
// format, with the same number of questions, the same number of answers each and the same
// right answers: IDs, and so the quiz rules, are the same in every language.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/types/types.hpp"
#include "platform/error/error.hpp"

namespace data {

// The number of answers a question may offer.
inline constexpr std::size_t kMinAnswers = 2;
inline constexpr std::size_t kMaxAnswers = 8;

// A catalogue's texts in another language, question by question and answer by answer.
struct Translation {
  std::string Title;
  std::vector<types::Question> Questions;
};

// One topic's quiz.
struct Catalogue {
  std::string Name;   // the file's name without ".txt"; empty for the built-in catalogue
  std::string Title;  // the "Thema:" line's text
  // Every Chosen is -1 (no answer's ID), so an unanswered question is wrong even where the
  // right answer is the first one, ID 0. The built-in questions keep their 0.
  std::vector<types::Question> Questions;
  // By language code ("pl"); the catalogue's own texts serve every other language.
  std::map<std::string, Translation, std::less<>> Translations;

  // The title in the language.
  const std::string& TitleIn(std::string_view language) const;
  // Puts question k's texts in the language into q, a participant's copy of question k;
  // its IDs, Chosen and Correct stay.
  void Translate(std::string_view language, std::size_t k, types::Question& q) const;
};

// The built-in catalogue, "Beispiel: Rechenfragen", holding InitQuestions().
std::shared_ptr<const Catalogue> BuiltInCatalogue();

// Parses one catalogue file. file names it in messages, which read
// "<file>:<line>: <rule>", for example
// `catalogues/leitern.txt:7: a question needs exactly one answer marked "+"`.
[[nodiscard]] platform::Result<Catalogue> ParseCatalogue(std::string_view file,
                                                         std::string_view text);

// Parses a translation of base, read from file, and checks that it matches base (whose
// file is baseFile): the same number of questions, of answers each and the same right
// answers. Messages as ParseCatalogue's.
[[nodiscard]] platform::Result<Translation> ParseTranslation(std::string_view file,
                                                             std::string_view text,
                                                             const Catalogue& base,
                                                             std::string_view baseFile);

// The topics of an installation, read once at start-up and unchanged afterwards, so any
// thread may read them without a lock.
class Catalogues {
 public:
  // Reads and checks every *.txt in dir (hidden files and folders aside): NAME.txt is a
  // catalogue, NAME.LANG.txt (LANG two or three lowercase letters) its translation. No
  // folder, or an empty one, gives no topics; the first file that breaks a rule is the
  // error, catalogues before translations, each in name order.
  [[nodiscard]] static platform::Result<Catalogues> Load(const std::filesystem::path& dir);

  // Sorted by title.
  const std::vector<std::shared_ptr<const Catalogue>>& Topics() const { return topics_; }
  // The catalogue a briefing form's "catalogue" value names: the built-in one for an empty
  // value, nullptr for a name that is no topic.
  std::shared_ptr<const Catalogue> Find(std::string_view name) const;

 private:
  std::vector<std::shared_ptr<const Catalogue>> topics_;
};

}  // namespace data
