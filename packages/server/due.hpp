// Who is due again: per topic, the people whose latest briefing on it lies a number of
// months back or more, for the yearly repetition an audit asks about. People are told
// apart by their names and company exactly as stored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/data/db.hpp"
#include "packages/types/types.hpp"
#include "platform/http/http.hpp"

namespace server {

// A day of the calendar.
struct Day {
  int year = 0, month = 0, day = 0;
  friend auto operator<=>(const Day&, const Day&) = default;
};

// A stored date as the form sends it ("2026-12-20") or as a German reader writes it
// ("20.12.2026", day and month also with one digit); nothing for any other text or a day
// the calendar does not have.
std::optional<Day> ReadDay(std::string_view date);
// The same day months earlier, or the month's last day where it is shorter (31 March less
// one month is 28 or 29 February).
Day MonthsBefore(Day day, int months);

// One stored row as the list names it.
struct DueRow {
  std::string topic;  // empty for a row stored without one
  std::string first, last, company;
  std::string date;  // as stored
  std::int64_t id = 0;
};

struct DueList {
  // By topic title (rows without a topic last), each oldest first: the latest briefing of
  // every person on that topic, where it was on cutoff or before.
  std::vector<std::pair<std::string, std::vector<DueRow>>> topics;
  // Rows whose date cannot be read, of people not known to be briefed after cutoff on that
  // topic: whether they are due is left to the reader.
  std::vector<DueRow> unreadable;
};

// Takes the rows a batch at a time, whatever their order.
class DueTally {
 public:
  void Add(const types::Briefing& row);
  DueList Due(Day cutoff) const;

 private:
  struct Person {
    std::optional<Day> latest;
    DueRow latestRow;
    std::vector<DueRow> unreadable;
  };
  // By topic, last name, first name, company.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, Person> people_;
};

// "/due/?months=N" (12 when absent; "&format=csv" for the list as CSV): the list of who is
// due, read from every stored row.
platform::http::Handler DisplayDue(std::shared_ptr<const data::DB> db);

}  // namespace server
