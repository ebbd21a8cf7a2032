/*
 * Checks the text the CSV export writes, cell by cell and as a whole row, and the two display
 * formats for dates and numbers. The cell test feeds AppendCSVField directly; the row test fills a
 * briefing with one participant and expects the same quoting and guarding inside the joined line.
 * The output string is handed in by the caller, so the row test clears it before each reuse.
 */
#include "packages/server/records.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(CSV, FieldsAreQuotedAndFormulaCellsGuarded) {
  struct Case {
    std::string cell, want;
  };
  // The apostrophe depends on the first character alone, so "a-b" and " =1" stay bare. It is put
  // in before quoting and ends up inside the quotes: ="a;b" becomes '="a;b", then "'=""a;b""".
  const Case cases[] = {
      {"", ""},
      {"Anna", "Anna"},
      {"Jörg Größe", "Jörg Größe"},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"cr\rlf", "\"cr\rlf\""},
      {"=1+1", "'=1+1"},
      {"+49 170", "'+49 170"},
      {"-5", "'-5"},
      {"@home", "'@home"},
      {"\tTab", "'\tTab"},
      {"\rCR", "\"'\rCR\""},
      {"=\"a;b\"", "\"'=\"\"a;b\"\"\""},
      {"a-b", "a-b"},
      {"x=1", "x=1"},
      {" =1", " =1"},
  };
  for (const auto& c : cases) {
    // The leading x shows that the field is appended and earlier text survives.
    std::string out = "x";
    AppendCSVField(out, c.cell);
    EXPECT_EQ(out, "x" + c.want) << testing::PrintToString(c.cell);
  }
}

TEST(CSV, RowHoldsTheTenColumnsAndTheTopicEndedByCRLF) {
  types::Briefing b;
  b.FirstName = "Ina";
  b.LastName = "Lehr";
  b.Date = "2026-12-20";
  b.Time = "09:00";
  b.State = "Bayern";
  b.Location = "Halle 1";
  types::Participant p;
  p.ID = 42;
  p.FirstName = "Paul";
  p.LastName = "Teil";
  p.Company = "A;B";
  b.Participants.push_back(p);
  std::string out;
  AppendCSVRow(out, b);
  // The two semicolons after the company hold the places of an empty topic and an empty seal.
  EXPECT_EQ(out, "42;Ina;Lehr;2026-12-20;09:00;Bayern;Halle 1;Paul;Teil;\"A;B\";;\r\n");
  out.clear();
  AppendCSVRow(out, b, "Nr. 12 · 0123456789abcdef");
  EXPECT_EQ(out,
            "42;Ina;Lehr;2026-12-20;09:00;Bayern;Halle 1;Paul;Teil;\"A;B\";;Nr. 12 · "
            "0123456789abcdef\r\n");
  EXPECT_TRUE(CSVHeader().ends_with(";company;thema;siegel\r\n")) << "the seal goes last";
  // The UTF-8 byte order mark.
  EXPECT_EQ(CSVHeader().substr(0, 3), "\xEF\xBB\xBF");
  // The topic follows the ten columns, under the same guards.
  b.Topic = "=Leitern; sicher";
  out.clear();
  AppendCSVRow(out, b);
  EXPECT_EQ(
      out,
      "42;Ina;Lehr;2026-12-20;09:00;Bayern;Halle 1;Paul;Teil;\"A;B\";\"'=Leitern; sicher\";\r\n");
}

TEST(Formats, GermanDatesAndGroupedNumbers) {
  // Anything but four, two and two digits comes back unchanged.
  const std::pair<std::string, std::string> dates[] = {
      {"2026-12-20", "20.12.2026"}, {"2026-1-2", "2026-1-2"},
      {"20.12.2026", "20.12.2026"}, {"", ""},
      {"2026-12-2x", "2026-12-2x"}, {"morgen", "morgen"},
  };
  for (const auto& [in, want] : dates) EXPECT_EQ(GermanDate(in), want) << in;
  // The sign takes no part in the grouping: -1234 gives -1.234.
  const std::pair<std::int64_t, std::string> numbers[] = {
      {0, "0"},          {999, "999"}, {1000, "1.000"}, {123456, "123.456"}, {1000000, "1.000.000"},
      {-1234, "-1.234"},
  };
  for (const auto& [in, want] : numbers) EXPECT_EQ(GroupedNumber(in), want) << in;
}

}  // namespace
}  // namespace server
