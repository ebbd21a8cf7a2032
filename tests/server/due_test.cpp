#include "packages/server/due.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using server::Day;

TEST(Due, ReadsTheFormsDatesAndGermanOnesAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<Day> want;
  };
  const Case cases[] = {
      {"2026-12-20", Day{2026, 12, 20}}, {"20.12.2026", Day{2026, 12, 20}},
      {"1.2.2026", Day{2026, 2, 1}},     {"2024-02-29", Day{2024, 2, 29}},
      {"2025-02-29", std::nullopt},      {"2026-13-01", std::nullopt},
      {"2026-12-2x", std::nullopt},      {"20.12.26", std::nullopt},
      {"morgen", std::nullopt},          {"", std::nullopt},
      {"2026-1-2", std::nullopt},        {"31.04.2026", std::nullopt},
      {"0000-01-01", std::nullopt},      {"12/20/2026", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server::ReadDay(c.text), c.want) << c.text;
}

TEST(Due, MonthsBeforeKeepsTheDayOrTakesTheMonthsLast) {
  EXPECT_EQ(server::MonthsBefore({2026, 12, 21}, 12), (Day{2025, 12, 21}));
  EXPECT_EQ(server::MonthsBefore({2026, 3, 31}, 1), (Day{2026, 2, 28}));
  EXPECT_EQ(server::MonthsBefore({2024, 3, 31}, 1), (Day{2024, 2, 29}));
  EXPECT_EQ(server::MonthsBefore({2026, 1, 15}, 13), (Day{2024, 12, 15}));
  EXPECT_EQ(server::MonthsBefore({2026, 1, 15}, 0), (Day{2026, 1, 15}));
}

types::Briefing row(std::int64_t id, std::string topic, std::string date, std::string first,
                    std::string company = "Acme") {
  types::Briefing b;
  b.Date = std::move(date);
  b.Topic = std::move(topic);
  types::Participant p;
  p.ID = id;
  p.FirstName = std::move(first);
  p.LastName = "Teil";
  p.Company = std::move(company);
  b.Participants.push_back(std::move(p));
  return b;
}

std::vector<std::string> names(const std::vector<server::DueRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.first + "@" + std::to_string(r.id));
  return out;
}

// Each person's latest briefing on each topic decides; the cutoff day itself is due;
// unreadable dates are listed apart unless a later briefing settles it.
TEST(Due, TheLatestBriefingPerPersonAndTopicDecides) {
  server::DueTally tally;
  const std::vector<types::Briefing> rows = {
      row(1, "Leitern", "2025-11-01", "Anna"),            // 13 months back: due
      row(2, "Leitern", "2026-11-21", "Bert"),            // 1 month back: not due
      row(3, "Leitern", "2024-05-02", "Bert"),            // Bert's older one counts for nothing
      row(4, "Leitern", "gestern", "Cem"),                // cannot be read: apart
      row(5, "Leitern", "2025-12-21", "Dora"),            // the cutoff day: due
      row(6, "Leitern", "22.12.2025", "Emil"),            // a day after it: not due
      row(7, "Brand", "2025-01-10", "Anna"),              // another topic: due there as well
      row(8, "Leitern", "irgendwann", "Bert"),            // unreadable, but Bert is briefed since
      row(9, "", "2020-01-01", "Fritz"),                  // stored before topics: its own group
      row(10, "Leitern", "2025-10-01", "Anna", "Other"),  // another company: another person
      row(11, "Leitern", "2023-01-01", "Gabi"),           // old and unreadable: only apart
      row(12, "Leitern", "kürzlich", "Gabi"),
  };
  for (const auto& r : rows) tally.Add(r);
  const auto due = tally.Due({2025, 12, 21});
  ASSERT_EQ(due.topics.size(), 3u);
  EXPECT_EQ(due.topics[0].first, "Brand");
  EXPECT_EQ(names(due.topics[0].second), (std::vector<std::string>{"Anna@7"}));
  EXPECT_EQ(due.topics[1].first, "Leitern");
  EXPECT_EQ(names(due.topics[1].second), (std::vector<std::string>{"Anna@10", "Anna@1", "Dora@5"}));
  EXPECT_EQ(due.topics[2].first, "");
  EXPECT_EQ(names(due.topics[2].second), (std::vector<std::string>{"Fritz@9"}));
  EXPECT_EQ(names(due.unreadable), (std::vector<std::string>{"Cem@4", "Gabi@12"}));
}

}  // namespace
