#include "packages/server/values.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <span>
#include <unordered_map>

#include "packages/data/digest.hpp"
#include "packages/types/fields.hpp"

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

// The whole value as text: every kind, every field name in order, nested records and lists.
std::string dump(const platform::tmpl::Value& v) {
  using Kind = platform::tmpl::Value::Kind;
  switch (v.KindOf()) {
    case Kind::Absent:
      return "absent";
    case Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case Kind::Int:
      return std::to_string(v.AsInt());
    case Kind::String:
      return "\"" + std::string(v.AsString()) + "\"";
    case Kind::List: {
      std::string out = "[";
      for (const auto& item : v.AsList()) out += dump(item) + ",";
      return out + "]";
    }
    case Kind::Record: {
      std::string out = "{";
      for (const auto& field : v.AsRecord()) {
        out += std::string(field.name) + ":" + dump(field.value) + ",";
      }
      return out + "}";
    }
  }
  return "?";
}

TEST(Values, TableRowsFromAReadAreTheValuesOfTheSameRowsAsBriefings) {
  // Rows as a read hands them over, each with its topic and seal (0: none); the values made
  // straight from them must be those made of the same rows as briefings, field for field.
  struct Case {
    std::int64_t id;
    std::array<std::string, types::kStoredFields> columns;
    std::string topic;  // empty: the row has none
    std::int64_t seal;
  };
  const Case cases[] = {
      {40,
       {"Ina", "Str<ong>", "2026-12-20", "09:00", "Bayern", "Halle 1", "Max", "Meier", "ACME"},
       "Stapler",
       7},
      // The same briefing: it shares the texts of the row before, and starts nothing.
      {39,
       {"Ina", "Str<ong>", "2026-12-20", "09:00", "Bayern", "Halle 1", "Eva", "Ernst", "ACME"},
       "Stapler",
       7},
      // The same facts under another topic are another briefing.
      {38,
       {"Ina", "Str<ong>", "2026-12-20", "09:00", "Bayern", "Halle 1", "Ali", "Öz", "ACME"},
       "Leitern",
       6},
      // No topic and no seal between rows that have them.
      {37,
       {"Ina", "Str<ong>", "2026-12-20", "09:00", "Bayern", "Halle 1", "Jo", "", "ACME"},
       "",
       0},
      {36,
       {"Ina", "Str<ong>", "2026-12", "09:00", "Bayern", "Halle 1", "Jo", "", ""},
       "Leitern",
       5},
      {30, {"", "", "", "", "", "", "", "", ""}, "", 5},
      {29,
       {"Bo", "Ba\"r'", "1-2-3-4", "", "NRW", "Tor 2", "Ayşe", "Yılmaz", "A & B"},
       "Stapler",
       4},
      {28,
       {"Bo", "Ba\"r'", "2025-01-02", "", "NRW", "Tor 2", "Ayşe", "Yılmaz", "A & B"},
       "Stapler",
       4},
  };
  for (std::size_t rows = 0; rows <= std::size(cases); ++rows) {
    std::vector<types::Briefing> briefings;
    server::TableRows table;
    std::unordered_map<std::int64_t, std::string> topics;
    std::map<std::int64_t, data::SealMark> seals;
    for (const Case& c : std::span(cases).first(rows)) {
      types::Briefing& b = briefings.emplace_back();
      types::Participant& p = b.Participants.emplace_back();
      p.ID = c.id;
      std::size_t at = 0;
      for (const auto& f : types::kBriefingFields) b.*f.member = c.columns[at++];
      for (const auto& f : types::kParticipantFields) p.*f.member = c.columns[at++];
      b.Topic = c.topic;
      std::array<std::string_view, types::kStoredFields> texts;
      for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = c.columns[i];
      table.Row(c.id, texts);
      if (!c.topic.empty()) topics[c.id] = c.topic;
      if (c.seal != 0) {
        seals[c.id] = data::SealMark{c.seal, "0123456789abcdef" + std::to_string(c.seal)};
        p.Seal = seals[c.id].Label();
      }
    }
    table.Topics(topics);
    table.Seals(seals);
    EXPECT_EQ(dump(table.Values()), dump(server::ToValue(briefings))) << rows << " rows";
    EXPECT_EQ(table.Digest(), data::RowsDigest(briefings)) << rows << " rows";
    ASSERT_EQ(table.Size(), rows);
    if (rows > 0) {
      EXPECT_EQ(table.LastID(), cases[rows - 1].id);
      // The page's extra row goes before the values are made.
      table.DropLast();
      briefings.pop_back();
      EXPECT_EQ(dump(table.Values()), dump(server::ToValue(briefings)))
          << rows << " rows, one less";
      std::vector<std::int64_t> ids;
      for (const auto& b : briefings) ids.push_back(b.Participants.front().ID);
      EXPECT_EQ(table.IDs(), ids);
    }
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
