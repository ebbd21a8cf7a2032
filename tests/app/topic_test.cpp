// The record says what was taught, through the real binary: the topic of every stored row
// is written beside the briefing table and shown in the table, on the attendance sheet and
// in the CSV export; an older database without the topic table records as before and
// says so once at start-up; phones read the questions in their language or are told they
// are German only; and the list of who is due again.
#include "tests/app/app_support.hpp"

#include <fstream>
#include <sstream>

namespace app {
namespace {

using support::http::Client;
using support::http::Fields;

std::string sourceFile(const std::string& path) {
  std::ifstream in(std::string(QUENDRAL_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(std::string_view body, std::string_view text) {
  return body.find(text) != std::string_view::npos;
}

// The first question of a catalogue file's text.
std::string firstQuestion(const std::string& text) {
  const auto at = text.find("\nFrage: ");
  if (at == std::string::npos) return "";
  const auto from = at + 8;
  return text.substr(from, text.find('\n', from) - from);
}

// The topic heading row id's briefing in the table (the line just before it), "" for none.
std::string topicLine(const std::string& body, long long id) {
  const auto row = body.find("<tr data-id=\"" + std::to_string(id) + "\"");
  if (row == std::string::npos) return "(no row)";
  const auto previous = body.rfind("<tr data-id=\"", row == 0 ? 0 : row - 1);
  const std::string open =
      "<tr class=\"briefing-topic\"><td colspan=\"10\"><span class=\"label\">Thema:</span> ";
  const auto line = body.rfind(open, row);
  if (line == std::string::npos || (previous != std::string::npos && line < previous)) return "";
  const auto from = line + open.size();
  return body.substr(from, body.find("</td>", from) - from);
}

class Topic : public AppTest {
 protected:
  // Issues codes for two participants with the form's choice, submits them and returns
  // the ids of the rows stored for them.
  std::vector<long long> brief(Client& c, const Fields& choice, const std::string& place) {
    std::vector<long long> numbers;
    for (int i = 0; i < 2; ++i) {
      auto code = AddParticipant(c, choice);
      EXPECT_TRUE(code) << code.error().message;
      if (!code) return {};
      numbers.push_back(std::stoll(code->substr(0, code->find('-'))));
    }
    Fields form = BriefingFields("Ina", "Lehr", "2026-12-20", "09:00", "Bayern", place);
    for (const long long n : numbers) {
      for (auto& f : ParticipantFields(n, "P" + std::to_string(n), "Teil", "Acme")) {
        form.push_back(f);
      }
    }
    auto stored = c.Post("/submit-form/", form);
    EXPECT_TRUE(stored && stored->status == 200);
    auto rows = admin_->Query("SELECT id FROM quendral.quendral WHERE location = '" + place +
                              "' ORDER BY id");
    EXPECT_TRUE(rows);
    std::vector<long long> ids;
    if (rows) {
      for (const auto& r : *rows) ids.push_back(std::stoll(*r.at(0)));
    }
    EXPECT_EQ(ids.size(), 2u);
    return ids;
  }
};

// A real catalogue and the built-in one: the title goes into the topic table with every
// row, and the table, the sheet and the CSV show it; a row seeded without a topic shows
// none. The briefing table keeps its ten columns.
TEST_F(Topic, EveryStoredRowSaysItsTopicInTableSheetAndCSV) {
  ASSERT_NO_FATAL_FAILURE(StartWith(
      {SeedRow{.id = 41}}, {}, {{"catalogues/leitern.txt", sourceFile("catalogues/leitern.txt")}}));
  Client c;
  ASSERT_TRUE(SignIn(c));
  struct Case {
    Fields choice;
    std::string place;
    std::string title;
  };
  const Case cases[] = {
      {{{"catalogue", "leitern"}}, "Lager", "Sicherer Umgang mit Leitern"},
      {{{"catalogue", ""}}, "Hof", "Beispiel: Rechenfragen"},
      // A request without the field gets the built-in one, as it always did.
      {{}, "Keller", "Beispiel: Rechenfragen"},
  };
  std::vector<std::pair<long long, std::string>> stored;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.place);
    const auto ids = brief(c, tc.choice, tc.place);
    ASSERT_EQ(ids.size(), 2u);
    auto topics = admin_->Query(
        "SELECT briefing_id, topic FROM quendral.briefing_topic WHERE briefing_id IN (" +
        std::to_string(ids[0]) + ", " + std::to_string(ids[1]) + ") ORDER BY briefing_id");
    ASSERT_TRUE(topics);
    ASSERT_EQ(topics->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(*(*topics)[i].at(0), std::to_string(ids[i]));
      EXPECT_EQ(*(*topics)[i].at(1), tc.title);
      stored.emplace_back(ids[i], tc.title);
    }

    auto sheet = c.Get("/attendance/?id=" + std::to_string(ids[0]));
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->status, 200);
    EXPECT_TRUE(contains(sheet->body, "id=\"sheet-topic\">" + tc.title + "</p>")) << sheet->body;
    EXPECT_TRUE(contains(sheet->body, "class=\"ruled\"")) << "the lines for notes stay";
  }
  auto rows = admin_->Rows();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->back().size(), 10u) << "the table keeps its ten columns";

  auto table = c.Get("/internal-login/");
  ASSERT_TRUE(table);
  // Newest first: the higher id of each briefing is its first row, under its topic.
  for (std::size_t i = 1; i < stored.size(); i += 2) {
    EXPECT_EQ(topicLine(table->body, stored[i].first), stored[i].second) << stored[i].first;
    EXPECT_EQ(topicLine(table->body, stored[i - 1].first), "") << "one line a briefing";
  }
  EXPECT_EQ(topicLine(table->body, 41), "") << "a row from before shows no topic";
  // Alike in every fact but the topic: two briefings, each with a sheet of its own.
  auto older = c.Get("/attendance/?id=41");
  ASSERT_TRUE(older);
  EXPECT_FALSE(contains(older->body, "id=\"sheet-topic\""));

  auto csv = c.Get("/export/");
  ASSERT_TRUE(csv);
  const auto lines = Lines(csv->body);
  ASSERT_EQ(lines.size(), 1 + stored.size() + 1);
  EXPECT_TRUE(lines[0].ends_with(";company;thema;siegel\r")) << lines[0];
  for (const auto& line : lines) {
    if (line.starts_with("41;")) {
      EXPECT_TRUE(line.ends_with(";Firma;;\r")) << "no topic, no seal: " << line;
      continue;
    }
    if (line.starts_with("\xEF\xBB\xBF")) continue;
    const long long id = std::stoll(line);
    for (const auto& [want, title] : stored) {
      if (want == id) {
        EXPECT_TRUE(contains(line, ";Acme;" + title + ";"))
            << "the topic before the seal: " << line;
      }
    }
  }
}

// An older database: no topic table. Quendral says so once on standard error at start-up,
// stores and shows briefings as before, and the rows have no topic.
TEST_F(Topic, AnOlderDatabaseWithoutTheTopicTableRecordsAsBefore) {
  ASSERT_TRUE(admin_->Reset({}));
  ASSERT_TRUE(admin_->Exec("DROP TABLE quendral.briefing_topic"));
  auto s = Server::Start({StandardEnv(accounts_),
                          false,
                          true,
                          {{"catalogues/leitern.txt", sourceFile("catalogues/leitern.txt")}}});
  ASSERT_TRUE(s) << s.error().message;
  server_ = std::move(*s);
  ASSERT_TRUE(server_->Proc().WaitForStderr("briefing_topic: ", kDeadline));
  Client c;
  ASSERT_TRUE(SignIn(c));
  const auto ids = brief(c, {{"catalogue", "leitern"}}, "Lager");
  ASSERT_EQ(ids.size(), 2u);
  auto table = c.Get("/internal-login/");
  ASSERT_TRUE(table);
  for (const long long id : ids) EXPECT_EQ(topicLine(table->body, id), "");
  auto csv = c.Get("/export/");
  ASSERT_TRUE(csv);
  for (const auto& line : Lines(csv->body)) {
    if (!line.starts_with("\xEF\xBB\xBF")) {
      EXPECT_TRUE(contains(line, ";Acme;;")) << "no topic: " << line;
    }
  }
  const std::string err = server_->Proc().Stderr();
  std::size_t notices = 0;
  for (const auto& line : Lines(err)) {
    if (contains(line, "briefing_topic: ")) {
      ++notices;
      EXPECT_TRUE(contains(line, "recorded without their topic")) << line;
      EXPECT_TRUE(StartsWithLogPrefix(line)) << line;
    }
  }
  EXPECT_EQ(notices, 1u) << err;
}

// Signs a phone of the language in with a code of the topic, enters its names, stores the
// briefing and returns the first question's page.
std::string firstPage(Client& instructor, const Fields& choice, const std::string& language) {
  auto code = AddParticipant(instructor, choice);
  EXPECT_TRUE(code) << code.error().message;
  if (!code) return "";
  Client phone;
  const Fields headers = {{"Accept-Language", language}};
  auto signedIn = phone.Post("/external-login/", {{"login", *code}}, headers);
  EXPECT_TRUE(signedIn);
  const long long n = std::stoll(code->substr(0, code->find('-')));
  auto page = phone.Post("/display-question-" + std::to_string(n) + "-0/",
                         ParticipantFields(n, "Ayşe", "Yılmaz", "Bau"), headers);
  EXPECT_TRUE(page && page->status == 200);
  // Stored, so the next briefing chooses its topic afresh.
  Fields form = BriefingFields("Ina", "Lehr", "2026-12-20", "09:00", "Bayern", "Hof");
  for (auto& f : ParticipantFields(n, "Ayşe", "Yılmaz", "Bau")) form.push_back(f);
  auto stored = instructor.Post("/submit-form/", form);
  EXPECT_TRUE(stored && stored->status == 200);
  return page ? page->body : "";
}

// The samples in all seven languages: every phone reads the questions in its own, and no
// line says they are German only.
TEST_F(Topic, APhoneInEachLanguageReadsTheSampleQuestionsInItsOwn) {
  const std::vector<std::string> languages = {"de", "en", "pl", "tr", "ro", "uk", "ar"};
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& l : languages) {
    const std::string name = l == "de" ? "leitern.txt" : "leitern." + l + ".txt";
    files.emplace_back("catalogues/" + name, sourceFile("catalogues/" + name));
  }
  ASSERT_NO_FATAL_FAILURE(StartWith({}, {}, files));
  Client c;
  ASSERT_TRUE(SignIn(c));
  for (std::size_t i = 0; i < languages.size(); ++i) {
    const std::string& l = languages[i];
    SCOPED_TRACE(l);
    const std::string question = firstQuestion(files[i].second);
    ASSERT_FALSE(question.empty());
    const std::string page = firstPage(c, {{"catalogue", "leitern"}}, l);
    EXPECT_TRUE(contains(page, "lang=\"" + l + "\" dir=\"auto\">" + question + "</h1>")) << page;
    EXPECT_FALSE(HasId(page, "only-german")) << page;
  }
}

// A topic that lacks the phone's language shows its German questions, and a line in the
// phone's language says they exist only in German; a German phone, or one whose language
// the topic has, sees no such line. The built-in sums are German only.
TEST_F(Topic, APhoneWhoseLanguageTheTopicLacksReadsGermanAndIsToldSo) {
  // The samples come in every language: this topic only in German and English.
  const std::string german =
      "Thema: Gabelstapler\nFrage: Wer darf den Gabelstapler fahren?\n- Jeder\n+ Wer dazu "
      "ausgebildet und beauftragt ist\n";
  const std::string english =
      "Thema: Forklift trucks\nFrage: Who may drive the forklift truck?\n- Anyone\n+ Whoever "
      "is trained and authorised to\n";
  ASSERT_NO_FATAL_FAILURE(StartWith(
      {}, {}, {{"catalogues/stapler.txt", german}, {"catalogues/stapler.en.txt", english}}));
  Client c;
  ASSERT_TRUE(SignIn(c));
  const Fields stapler = {{"catalogue", "stapler"}};
  struct Case {
    std::string language;
    Fields choice;
    std::string question;  // as the page shows it
    std::string line;      // the German-only line's text, empty for none
  };
  const Case cases[] = {
      {"tr-TR,tr;q=0.9", stapler, firstQuestion(german), "yalnızca Almanca"},
      {"ar", stapler, firstQuestion(german), "باللغة الألمانية فقط"},
      {"uk", stapler, firstQuestion(german), "лише німецькою"},
      {"en", stapler, firstQuestion(english), ""},
      {"de", stapler, firstQuestion(german), ""},
      {"ro", {{"catalogue", ""}}, "Wie viel ist 1&#43;1?", "doar în limba germană"},
      {"de", {{"catalogue", ""}}, "Wie viel ist 1&#43;1?", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.language + " " + (tc.choice[0].second.empty() ? "built-in" : "stapler"));
    const std::string page = firstPage(c, tc.choice, tc.language);
    EXPECT_TRUE(contains(page, "dir=\"auto\">" + tc.question + "</h1>")) << page;
    EXPECT_EQ(HasId(page, "only-german"), !tc.line.empty()) << page;
    if (!tc.line.empty()) {
      EXPECT_TRUE(contains(page, tc.line)) << page;
    }
  }
}

// Who is due again, through the binary: rows 13 months and 1 month old and one whose date
// cannot be read, each with its topic; the page, its CSV and the months asked for.
TEST_F(Topic, TheDueListNamesExactlyThePeopleDue) {
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  const auto seed = [&](int id, const std::string& date, const std::string& first,
                        const std::string& topic) {
    ASSERT_TRUE(admin_->Exec(
        "INSERT INTO quendral.quendral (id, instructor_first, instructor_last, date, time, state, "
        "location, participant_first, participant_last, company) VALUES (" +
        std::to_string(id) + ", 'Ina', 'Lehr', " + date + ", '09:00', 'Bayern', 'Hof', '" + first +
        "', 'Teil', 'Acme')"));
    ASSERT_TRUE(admin_->Exec("INSERT INTO quendral.briefing_topic (briefing_id, topic) VALUES (" +
                             std::to_string(id) + ", '" + topic + "')"));
  };
  const std::string monthsAgo13 = "DATE_FORMAT(CURDATE() - INTERVAL 13 MONTH, '%Y-%m-%d')";
  const std::string monthsAgo1 = "DATE_FORMAT(CURDATE() - INTERVAL 1 MONTH, '%Y-%m-%d')";
  const std::string leitern = "Sicherer Umgang mit Leitern";
  seed(1, monthsAgo13, "Anna", leitern);
  seed(2, monthsAgo1, "Bert", leitern);
  seed(3, monthsAgo13, "Bert", leitern);
  seed(4, "'nächste Woche'", "Cem", leitern);
  seed(5, "DATE_FORMAT(CURDATE() - INTERVAL 13 MONTH, '%d.%m.%Y')", "Dora",
       "Feuerlöscher und Fluchtwege");
  Client c;
  ASSERT_TRUE(SignIn(c));

  auto table = c.Get("/internal-login/");
  ASSERT_TRUE(table);
  EXPECT_TRUE(contains(table->body, "href=\"/due/\"")) << "the record page links to it";

  auto page = c.Get("/due/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(RowIds(page->body), (std::vector<long long>{5, 1, 4}))
      << "Feuerlöscher before Leitern, each oldest first, then the unreadable row";
  EXPECT_TRUE(HasId(page->body, "due-unreadable"));
  EXPECT_FALSE(contains(page->body, "Bert")) << page->body;

  auto csv = c.Get("/due/?months=12&format=csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 200);
  EXPECT_EQ(csv->Header("Content-Type"), "text/csv; charset=utf-8");
  const auto lines = Lines(csv->body);
  ASSERT_EQ(lines.size(), 4u) << csv->body;
  EXPECT_EQ(lines[0],
            "\xEF\xBB\xBFthema;participant_first;participant_last;company;date;id;status\r");
  EXPECT_TRUE(lines[1].starts_with("Feuerlöscher und Fluchtwege;Dora;Teil;Acme;")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(leitern + ";Anna;Teil;Acme;")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(";1;fällig\r")) << lines[2];
  EXPECT_EQ(lines[3], leitern + ";Cem;Teil;Acme;nächste Woche;4;Datum nicht lesbar\r");

  // Fourteen months back nobody is due yet but the row that cannot be read; none back,
  // everyone's latest.
  auto fourteen = c.Get("/due/?months=14");
  ASSERT_TRUE(fourteen);
  EXPECT_EQ(RowIds(fourteen->body), (std::vector<long long>{4}));
  auto none = c.Get("/due/?months=0");
  ASSERT_TRUE(none);
  EXPECT_EQ(RowIds(none->body), (std::vector<long long>{5, 1, 2, 4}));
  for (const char* bad : {"-1", "zwölf", "601"}) {
    auto refused = c.Get(std::string("/due/?months=") + bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
  }
  Client stranger;
  auto refused = stranger.Get("/due/");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(IsSignInArea(refused->body));
}

}  // namespace
}  // namespace app
