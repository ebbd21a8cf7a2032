/*
 * Turns the quiz text files of a folder into immutable catalogues that are shared through
 * pointers. One line-by-line parser serves catalogues and translations alike and keeps the line
 * number of each question, so a rule checked after parsing can still point into the file. Loading
 * parses the catalogues first, then matches each translation to its catalogue, and last sorts the
 * topics and makes them const. The first broken rule ends the load with an error. Lookups
 * afterwards only read, with the built-in catalogue standing for the empty name.
 */
#include "packages/data/catalogues.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "packages/data/questionaires.hpp"

namespace data {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTopicKey = "Thema:";
constexpr std::string_view kQuestionKey = "Frage:";

// Works on a view, so the result is valid only as long as the text behind it. The carriage return
// is dropped at the end only, which makes files with Windows line ends parse like the others.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The length of the well-formed UTF-8 sequence at the start of s, 0 when there is none
// (overlong forms, surrogates and values past U+10FFFF are not well-formed).
std::size_t utf8Sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so s must not be empty; validUtf8 calls this only while text
  // is left.
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  // The lead byte fixes the length. 0xc0 and 0xc1 could only start overlong forms and 0xf5 upwards
  // would pass U+10FFFF, so they fall through to 0, as does a stray continuation byte.
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    // Some lead bytes narrow the second byte: after 0xe0 or 0xf0 a low one would be overlong,
    // after 0xed a high one would be a surrogate, after 0xf4 a high one would pass U+10FFFF. For
    // example, ed a0 80 is refused.
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // The size test must come first, as it keeps the reads of the second and later bytes inside s
  // when a sequence is cut off.
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return n;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8Sequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

platform::Error lineError(std::string_view file, std::size_t line, std::string_view rule) {
  return platform::Error{std::string(file) + ":" + std::to_string(line) + ": " + std::string(rule),
                         platform::ErrorKind::kBadInput};
}

// A question as parsed, with the lines a message points to.
struct ParsedQuestion {
  std::size_t line = 0;       // its "Frage:" line
  std::size_t rightLine = 0;  // its "+" line; 0 while there is none
};

// Checks the question just finished: enough answers and one marked right.
platform::Result<void> checkQuestion(std::string_view file, const types::Question& q,
                                     const ParsedQuestion& at) {
  // Only the lower limit is tested here, because it is known only once the question has ended.
  // parse refuses a ninth answer on the spot, at that answer's own line.
  if (q.Answers.size() < kMinAnswers) {
    return std::unexpected(lineError(file, at.line, "a question needs 2 to 8 answers"));
  }
  if (at.rightLine == 0) {
    return std::unexpected(
        lineError(file, at.line, "a question needs exactly one answer marked \"+\""));
  }
  return {};
}

// A catalogue as parsed, with the lines messages point to.
struct Parsed {
  Catalogue c;
  std::size_t topicLine = 0;
  std::vector<ParsedQuestion> at;  // one per question
};

// Reads the file in one pass, holding the last question open until the next "Frage:" line or the
// end of the text closes it through checkQuestion. Name stays empty, since the text does not
// contain it.
platform::Result<Parsed> parse(std::string_view file, std::string_view text) {
  // Editors on Windows start UTF-8 files with a byte order mark.
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  Parsed parsed;
  Catalogue& c = parsed.c;
  std::vector<ParsedQuestion>& at = parsed.at;
  bool titled = false;
  std::size_t line = 0;
  std::size_t& topicLine = parsed.topicLine;
  while (!text.empty()) {
    ++line;
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // Without a final newline the rest of the text is the last line. With one, the text is empty
    // afterwards and no extra line is counted.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Tested before comments are skipped, so a comment in another encoding is an error too.
    if (!validUtf8(raw)) {
      return std::unexpected(lineError(file, line, "the file must be UTF-8 text"));
    }
    const std::string_view l = trim(raw);
    if (l.empty() || l.front() == '#') continue;

    if (l.starts_with(kTopicKey)) {
      if (titled) {
        return std::unexpected(lineError(file, line, "only one \"Thema:\" line per file"));
      }
      c.Title = std::string(trim(l.substr(kTopicKey.size())));
      if (c.Title.empty()) {
        return std::unexpected(lineError(file, line, "\"Thema:\" needs the topic's title"));
      }
      titled = true;
      topicLine = line;
      continue;
    }
    if (!titled) {
      return std::unexpected(
          lineError(file, line, "the first line must be \"Thema:\" and the topic's title"));
    }

    if (l.starts_with(kQuestionKey)) {
      // A new question closes the one before it. The message then names the earlier question's
      // line, not the current one.
      if (!c.Questions.empty()) {
        if (auto ok = checkQuestion(file, c.Questions.back(), at.back()); !ok) {
          return std::unexpected(ok.error());
        }
      }
      const std::string_view q = trim(l.substr(kQuestionKey.size()));
      if (q.empty()) {
        return std::unexpected(lineError(file, line, "\"Frage:\" needs the question's text"));
      }
      // Both numbers start at -1, which is no answer's ID; a "+" line later sets Correct.
      c.Questions.push_back({std::string(q), {}, -1, -1});
      // Pushed together with the question, so at[i] describes Questions[i] and at.back() belongs
      // to the open question.
      at.push_back({line, 0});
      continue;
    }

    const char mark = l.front();
    // The mark must stand alone or be followed by a blank, so "-5" is not an answer and ends in
    // the error below. A bare "-" is let in to get the more exact message about the missing text.
    if ((mark == '-' || mark == '+') && (l.size() == 1 || l[1] == ' ' || l[1] == '\t')) {
      if (c.Questions.empty()) {
        return std::unexpected(lineError(file, line, "an answer must follow a \"Frage:\" line"));
      }
      types::Question& q = c.Questions.back();
      const std::string_view answer = trim(l.substr(1));
      if (answer.empty()) {
        return std::unexpected(
            lineError(file, line, "an answer needs a text after \"-\" or \"+\""));
      }
      if (q.Answers.size() == kMaxAnswers) {
        return std::unexpected(lineError(file, line, "a question needs 2 to 8 answers"));
      }
      // The count so far is the ID, so an answer's ID equals its index: the third answer gets 2.
      // ParseTranslation relies on this when it compares right answers by ID.
      const auto id = static_cast<std::int64_t>(q.Answers.size());
      if (mark == '+') {
        if (at.back().rightLine != 0) {
          return std::unexpected(
              lineError(file, line, "a question needs exactly one answer marked \"+\""));
        }
        q.Correct = id;
        at.back().rightLine = line;
      }
      q.Answers.push_back({id, std::string(answer)});
      continue;
    }

    return std::unexpected(lineError(
        file, line,
        "a line must be \"Frage:\", an answer (\"- \" or \"+ \"), a comment (\"#\") or empty"));
  }

  if (!titled) {
    // An empty file leaves line at 0, and messages count from 1.
    return std::unexpected(lineError(file, std::max<std::size_t>(line, 1),
                                     "the first line must be \"Thema:\" and the topic's title"));
  }
  if (c.Questions.empty()) {
    return std::unexpected(lineError(file, topicLine, "a catalogue needs at least one \"Frage:\""));
  }
  // No further "Frage:" line follows the last question, so it is checked here.
  if (auto ok = checkQuestion(file, c.Questions.back(), at.back()); !ok) {
    return std::unexpected(ok.error());
  }
  return parsed;
}

// Titles in the order a German reader expects: letter case and umlauts aside.
std::string sortKey(std::string_view title) {
  std::string key;
  for (std::size_t i = 0; i < title.size(); ++i) {
    const std::string_view rest = title.substr(i);
    static constexpr std::pair<std::string_view, std::string_view> folds[] = {
        {"\xc3\xa4", "a"}, {"\xc3\x84", "a"}, {"\xc3\xb6", "o"}, {"\xc3\x96", "o"},
        {"\xc3\xbc", "u"}, {"\xc3\x9c", "u"}, {"\xc3\x9f", "ss"}};
    const auto fold = std::find_if(std::begin(folds), std::end(folds),
                                   [&](const auto& f) { return rest.starts_with(f.first); });
    if (fold != std::end(folds)) {
      key += fold->second;
      // Skips the rest of the matched two-byte letter; the loop's own step covers the remaining
      // byte.
      i += fold->first.size() - 1;
    } else {
      const char ch = title[i];
      key.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    }
  }
  return key;
}

platform::Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // Tests the input stream, not the output one: copying an empty file sets the fail flag on text
  // alone. An empty file is therefore returned as "" and parse reports it.
  if (!in || in.bad()) {
    return platform::Fail(path.string() + ": the file cannot be read",
                          platform::ErrorKind::kNotFound);
  }
  return text.str();
}

}  // namespace

std::shared_ptr<const Catalogue> BuiltInCatalogue() {
  // Built on the first call and then shared. The language guarantees that concurrent first calls
  // initialise it once.
  static const auto builtIn =
      std::make_shared<const Catalogue>(Catalogue{.Name = "",
                                                  .Title = "Beispiel: Rechenfragen",
                                                  .Questions = InitQuestions(),
                                                  .Translations = {}});
  return builtIn;
}

platform::Result<Catalogue> ParseCatalogue(std::string_view file, std::string_view text) {
  auto parsed = parse(file, text);
  if (!parsed) return std::unexpected(parsed.error());
  // Only the catalogue leaves; the line numbers are dropped. Load calls parse directly because it
  // still needs the title's line.
  return std::move(parsed->c);
}

// Parses the translation by the full catalogue rules first, then compares it with base. Questions
// are paired by position, so a changed order goes unnoticed if the answer counts and right answers
// still agree.
platform::Result<Translation> ParseTranslation(std::string_view file, std::string_view text,
                                               const Catalogue& base, std::string_view baseFile) {
  auto parsed = parse(file, text);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& questions = parsed->c.Questions;
  const std::string there = std::string(baseFile);
  const auto count = [](std::size_t n, std::string_view what) {
    return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
  };
  if (questions.size() != base.Questions.size()) {
    // Surplus questions are reported at the first one too many: with 3 in base and 5 here, that is
    // at[3], the fourth question. When questions are missing there is no such line, so the title's
    // line is named.
    const std::size_t line = questions.size() > base.Questions.size()
                                 ? parsed->at[base.Questions.size()].line
                                 : parsed->topicLine;
    return std::unexpected(lineError(file, line,
                                     "the translation has " + count(questions.size(), "question") +
                                         ", " + there + " has " +
                                         std::to_string(base.Questions.size())));
  }
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const types::Question& q = questions[i];
    const types::Question& b = base.Questions[i];
    const std::string which = "question " + std::to_string(i + 1);
    if (q.Answers.size() != b.Answers.size()) {
      return std::unexpected(lineError(file, parsed->at[i].line,
                                       which + " has " + count(q.Answers.size(), "answer") +
                                           ", in " + there + " it has " +
                                           std::to_string(b.Answers.size())));
    }
    // IDs count from 0 and messages from 1, hence the added 1: Correct 2 is shown as answer 3.
    if (q.Correct != b.Correct) {
      return std::unexpected(lineError(file, parsed->at[i].rightLine,
                                       which + " marks answer " + std::to_string(q.Correct + 1) +
                                           " as right, " + there + " marks answer " +
                                           std::to_string(b.Correct + 1)));
    }
  }
  return Translation{std::move(parsed->c.Title), std::move(parsed->c.Questions)};
}

// The reference points into this catalogue, so it must not outlive it.
const std::string& Catalogue::TitleIn(std::string_view language) const {
  const auto t = Translations.find(language);
  return t == Translations.end() ? Title : t->second.Title;
}

void Catalogue::Translate(std::string_view language, std::size_t k, types::Question& q) const {
  const auto t = Translations.find(language);
  // An unknown language or a k past the end leaves q as it was, in the catalogue's own language.
  if (t == Translations.end() || k >= t->second.Questions.size()) return;
  const types::Question& text = t->second.Questions[k];
  q.Text = text.Text;
  // Pairs answers by position, so q must still have its answers in file order.
  for (std::size_t a = 0; a < q.Answers.size() && a < text.Answers.size(); ++a) {
    q.Answers[a].Text = text.Answers[a].Text;
  }
}

namespace {

// For "leitern.pl", the catalogue's name and the language; nothing for a catalogue's own
// name.
std::optional<std::pair<std::string, std::string>> translationName(const std::string& stem) {
  // The last dot counts: "a.b.pl" gives "a.b" and "pl". "leitern.v10" or "leitern.2" has no
  // language part and names a catalogue of its own.
  const auto dot = stem.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string language = stem.substr(dot + 1);
  if (language.size() < 2 || language.size() > 3) return std::nullopt;
  for (const char ch : language) {
    if (ch < 'a' || ch > 'z') return std::nullopt;
  }
  return std::pair(stem.substr(0, dot), language);
}

}  // namespace

platform::Result<Catalogues> Catalogues::Load(const fs::path& dir) {
  Catalogues all;
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  // Must come before the test of ec, which may be set for a missing folder too, and a missing
  // folder is no error.
  if (status.type() == fs::file_type::not_found) return all;
  if (ec) return platform::Fail(dir.string() + ": " + ec.message());
  if (!fs::is_directory(status)) return platform::Fail(dir.string() + ": not a folder");

  // In name order, so the first error named is the same on every start.
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".txt") || name.size() == 4) continue;
    if (!it->is_regular_file(ec)) continue;
    files.push_back(it->path());
  }
  // The loop also stops on a failed step; without this test a partly read folder would pass for a
  // complete one.
  if (ec) return platform::Fail(dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());

  std::vector<Catalogue> topics;
  std::vector<fs::path> translations;
  for (const fs::path& path : files) {
    // Set aside until every catalogue is parsed, because "leitern.pl.txt" sorts before
    // "leitern.txt" and its base would not be there yet.
    if (translationName(path.stem().string())) {
      translations.push_back(path);
      continue;
    }
    const std::string file = path.string();
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse(file, *text);
    if (!parsed) return std::unexpected(parsed.error());
    // Two topics of one title could not be told apart on the briefing form.
    const std::string& title = parsed->c.Title;
    // Titles are compared byte for byte, so two that differ only in letter case count as different
    // topics.
    std::string other;
    if (title == BuiltInCatalogue()->Title) other = "the built-in catalogue";
    for (const auto& c : topics) {
      if (c.Title == title) other = (dir / (c.Name + ".txt")).string();
    }
    if (!other.empty()) {
      return std::unexpected(lineError(
          file, parsed->topicLine, "the title \"" + title + "\" is already the topic of " + other));
    }
    parsed->c.Name = path.stem().string();
    topics.push_back(std::move(parsed->c));
  }

  for (const fs::path& path : translations) {
    // The dereference holds because only paths for which translationName gave a value were put in
    // this list.
    const auto [name, language] = *translationName(path.stem().string());
    const std::string file = path.string();
    const std::string baseFile = (dir / (name + ".txt")).string();
    const auto base = std::find_if(topics.begin(), topics.end(),
                                   [&](const Catalogue& c) { return c.Name == name; });
    if (base == topics.end()) {
      return std::unexpected(
          lineError(file, 1, "a translation needs its catalogue " + baseFile + " beside it"));
    }
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    auto translated = ParseTranslation(file, *text, *base, baseFile);
    if (!translated) return std::unexpected(translated.error());
    // Writes into the catalogue inside topics, which is still mutable here and does not grow
    // during this loop, so base stays valid.
    base->Translations.emplace(language, std::move(*translated));
  }

  std::stable_sort(topics.begin(), topics.end(), [](const Catalogue& a, const Catalogue& b) {
    // The plain title breaks ties between equal keys: "Ol" and "Öl" both give "ol", and the bytes
    // put "Ol" first. As titles are unique, the order never depends on file names.
    return std::pair(sortKey(a.Title), a.Title) < std::pair(sortKey(b.Title), b.Title);
  });
  // From here on the catalogues are const, so changes such as added translations must happen
  // before this line.
  for (auto& c : topics) all.topics_.push_back(std::make_shared<const Catalogue>(std::move(c)));
  return all;
}

// Matches the name exactly, letter case included. The returned pointer shares ownership, so the
// catalogue stays alive even if this object goes away.
std::shared_ptr<const Catalogue> Catalogues::Find(std::string_view name) const {
  if (name.empty()) return BuiltInCatalogue();
  for (const auto& c : topics_) {
    if (c->Name == name) return c;
  }
  return nullptr;
}

}  // namespace data
