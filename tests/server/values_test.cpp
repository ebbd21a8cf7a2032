#include "packages/server/values.hpp"

#include <gtest/gtest.h>

#include "packages/server/render.hpp"
#include "tests/server/fixture.hpp"

namespace {

namespace http = platform::http;

std::string render(std::string_view text, const platform::tmpl::Value& data) {
  servertest::WriteTemplate("values.html", "{{define \"v\"}}" + std::string(text) + "{{end}}");
  http::ResponseRecorder w;
  auto r = http::MakeRequest("GET", "/");
  server::Render(w, r, {"values.html"}, "v", data);
  EXPECT_EQ(w.status, 200) << w.body;
  return w.body;
}

TEST(Values, RecordsKeepTheirFieldNames) {
  types::Briefing b;
  b.FirstName = "Ina";
  b.LastName = "Str<ong>";
  b.Date = "2026-01-02";
  b.Time = "09:30";
  b.State = "NRW";
  b.Location = "Halle 2";
  types::Participant p;
  p.ID = 7;
  p.FirstName = "Max";
  p.LastName = "Meier";
  p.Company = "ACME & Co";
  b.Participants.push_back(p);
  const std::vector<types::Briefing> list = {b, b};

  EXPECT_EQ(render("{{range .}}{{.FirstName}} {{.LastName}} {{.Instructor.FirstName}} {{.Date}} "
                   "{{.Time}} {{.State}} {{.Location}}{{range .Participants}} {{.ID}} "
                   "{{.FirstName}} {{.Person.LastName}} {{.Company}} {{len .Questions}}{{end}};"
                   "{{end}}",
                   server::ToValue(list)),
            "Ina Str&lt;ong&gt; Ina 2026-01-02 09:30 NRW Halle 2 7 Max Meier ACME &amp; Co 0;"
            "Ina Str&lt;ong&gt; Ina 2026-01-02 09:30 NRW Halle 2 7 Max Meier ACME &amp; Co 0;");
  EXPECT_EQ(render("{{len .}}", server::ToValue(std::vector<types::Briefing>{})), "0");
}

TEST(Values, TableRowsSayWhereABriefingStartsAndShowTheirDate) {
  // The row template shows the date and offers a briefing's sheet from these: a date of
  // three parts joined by "-" turned round with dots, any other as it stands; a row starts
  // its briefing when any briefing field differs from the row before.
  struct Case {
    std::string date;
    std::string location;
    bool starts;
    std::string shown;
  };
  const Case cases[] = {
      {"2026-12-20", "Halle 1", true, "20.12.2026"},
      {"2026-12-20", "Halle 1", false, "20.12.2026"},  // the same briefing
      {"2026-12-20", "Halle 2", true, "20.12.2026"},   // another place
      {"2026-12", "Halle 2", true, "2026-12"},
      {"a-b-c", "Halle 2", true, "c.b.a"},
      {"--", "Halle 2", true, ".."},
      {"1-2-3-4", "Halle 2", true, "1-2-3-4"},
      {"", "Halle 2", true, ""},
      {"", "Halle 2", false, ""},
  };
  std::vector<types::Briefing> list;
  for (const auto& c : cases) {
    types::Briefing b;
    b.FirstName = "Ina";
    b.Date = c.date;
    b.Location = c.location;
    b.Participants.emplace_back();
    list.push_back(b);
  }
  const auto value = server::ToValue(list);  // holds the arena the rows live in
  const auto rows = value.AsList();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto* starts = rows[i].Field("Starts");
    const auto* shown = rows[i].Field("DateShown");
    ASSERT_NE(starts, nullptr);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(starts->AsBool(), cases[i].starts) << i;
    EXPECT_EQ(shown->AsString(), cases[i].shown) << i;
  }
}

TEST(Values, QuestionDataForTheQuestionPage) {
  server::questionData d;
  d.ID = 12;
  d.Q.Text = "Wie viel ist 1+1?";
  d.Q.Answers = {{0, "1"}, {1, "2"}};
  d.Q.Chosen = 1;
  d.Q.Correct = 1;
  d.I = 0;
  d.J = 1;
  d.N = 3;
  d.Topic = "Beispiel: <Rechenfragen>";
  EXPECT_EQ(render("{{.ID}}/{{.I}}/{{.J}}/{{.N}} {{.Q.Text}}{{range .Q.Answers}} {{.ID}}={{.Text}}"
                   "{{end}} {{.Q.Chosen}} {{.Q.Correct}} {{.Topic}}",
                   server::ToValue(d)),
            "12/0/1/3 Wie viel ist 1&#43;1? 0=1 1=2 1 1 Beispiel: &lt;Rechenfragen&gt;");
}

}  // namespace
