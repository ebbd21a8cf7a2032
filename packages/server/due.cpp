/*
 * Lists the people whose latest briefing on a topic lies at or before a cutoff, so many months
 * back from today. DisplayDue reads the stored rows in batches into a DueTally, which keeps for
 * each person and topic the latest readable row and the rows with unreadable dates. Due then sorts
 * the people into topics, and the result goes out as a CSV download or as a page. The tally lives
 * for one request, so nothing is shared between requests.
 */
#include "packages/server/due.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "packages/server/number.hpp"
#include "packages/server/records.hpp"
#include "packages/server/render.hpp"
#include "platform/http/form.hpp"
#include "platform/log/log.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// Rows per read: as the export reads them.
constexpr std::size_t kDueBatch = 5000;
constexpr int kDefaultMonths = 12;
// Fifty years: with today's years it keeps the month index in MonthsBefore well above zero, where
// division and remainder behave as needed.
constexpr int kMostMonths = 600;
// What the list calls the rows stored before topics were kept.
constexpr std::string_view kNoTopic = "Ohne gespeichertes Thema";

// month must be 1 to 12, as it indexes the table. 2000 is a leap year by the rule of 400, 1900 is
// not.
int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The whole text as a number of one to max digits.
std::optional<int> digits(std::string_view s, std::size_t max) {
  // The limit on the length also keeps n from overflowing: the callers here ask for four digits at
  // most.
  if (s.empty() || s.size() > max) return std::nullopt;
  int n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The day in the server's local time zone. tm counts years from 1900 and months from 0.
Day today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string germanDay(Day d) {
  return twoDigits(d.day) + "." + twoDigits(d.month) + "." + std::to_string(d.year);
}

std::string queryValue(const http::Request& r, std::string_view name) {
  return std::string(http::ParseURLEncoded(r.rawQuery).Find(name).value_or(""));
}

Value rowValue(const DueRow& row) {
  Value::Record r;
  r.emplace_back("Topic", Value(row.topic.empty() ? std::string(kNoTopic) : row.topic));
  r.emplace_back("FirstName", Value(row.first));
  r.emplace_back("LastName", Value(row.last));
  r.emplace_back("Company", Value(row.company));
  r.emplace_back("Date", Value(GermanDate(row.date)));
  r.emplace_back("ID", Value(row.id));
  return Value(std::move(r));
}

// Unlike the page, the file keeps the date as it was stored and leaves a missing topic empty.
void appendCSVLine(std::string& out, const DueRow& row, std::string_view status) {
  AppendCSVField(out, row.topic);
  for (const std::string* cell : {&row.first, &row.last, &row.company, &row.date}) {
    out.push_back(';');
    AppendCSVField(out, *cell);
  }
  out += ';' + std::to_string(row.id) + ';';
  AppendCSVField(out, status);
  out += "\r\n";
}

}  // namespace

// Reads "2024-03-05" and "5.3.2024". In the second, the first dot is at 1 and the last at 3, which
// gives day 5, month 3 and year 2024. A part that is not a number leaves its value unset, and the
// check below refuses the date.
std::optional<Day> ReadDay(std::string_view date) {
  std::optional<int> y, m, d;
  if (date.size() == 10 && date[4] == '-' && date[7] == '-') {
    y = digits(date.substr(0, 4), 4);
    m = digits(date.substr(5, 2), 2);
    d = digits(date.substr(8, 2), 2);
  } else if (const auto first = date.find('.'), second = date.rfind('.');
             first != std::string_view::npos && second != first) {
    d = digits(date.substr(0, first), 2);
    m = digits(date.substr(first + 1, second - first - 1), 2);
    const std::string_view year = date.substr(second + 1);
    if (year.size() == 4) y = digits(year, 4);
  }
  // The month is checked before daysIn uses it as an index. 29.02.2023 is refused here, 29.02.2024
  // is not.
  if (!y || !m || !d || *y < 1900 || *m < 1 || *m > 12 || *d < 1 || *d > daysIn(*y, *m)) {
    return std::nullopt;
  }
  return Day{*y, *m, *d};
}

// Counts in months since year 0. One month before 31 March 2024 is 2024 * 12 + 2 - 1 = 24289,
// which is year 2024, remainder 1, so February; the day 31 is cut to 29.
Day MonthsBefore(Day day, int months) {
  int index = day.year * 12 + (day.month - 1) - months;
  Day out{index / 12, index % 12 + 1, day.day};
  out.day = std::min(out.day, daysIn(out.year, out.month));
  return out;
}

void DueTally::Add(const types::Briefing& row) {
  for (const auto& p : row.Participants) {
    DueRow r{row.Topic, p.FirstName, p.LastName, p.Company, row.Date, p.ID};
    // A person is told apart by topic, name and company together, so the same name at two
    // companies makes two entries, and each topic falls due on its own.
    Person& person = people_[{row.Topic, p.LastName, p.FirstName, p.Company}];
    const auto day = ReadDay(row.Date);
    if (!day) {
      // Kept aside rather than skipped: such a row might be the person's latest briefing, and Due
      // has to know that.
      person.unreadable.push_back(std::move(r));
      continue;
    }
    // Of two briefings on one day, the later row counts.
    if (!person.latest || *day > *person.latest ||
        (*day == *person.latest && r.id > person.latestRow.id)) {
      person.latest = day;
      person.latestRow = std::move(r);
    }
  }
}

// The cutoff day itself is due: with the cutoff at 15.06.2023, a briefing of that day is listed
// and one of 16.06.2023 is not.
DueList DueTally::Due(Day cutoff) const {
  DueList list;
  std::map<std::string, std::vector<std::pair<Day, DueRow>>> byTopic;
  for (const auto& [key, person] : people_) {
    // Briefed after the cutoff: not due, whatever the rows of unreadable dates say.
    if (person.latest && *person.latest > cutoff) continue;
    // An old readable date doesn't settle it, as the unreadable row may be newer. The person goes
    // to the unreadable list and not to the due ones, so nobody is in both for one topic.
    if (!person.unreadable.empty()) {
      list.unreadable.insert(list.unreadable.end(), person.unreadable.begin(),
                             person.unreadable.end());
      continue;
    }
    if (person.latest) byTopic[std::get<0>(key)].emplace_back(*person.latest, person.latestRow);
  }
  for (auto& [topic, rows] : byTopic) {
    // Longest overdue first; people briefed on the same day keep the order they came in.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DueRow> due;
    for (auto& [day, row] : rows) due.push_back(std::move(row));
    list.topics.emplace_back(topic, std::move(due));
  }
  // Rows without a topic last.
  if (!list.topics.empty() && list.topics.front().first.empty()) {
    std::rotate(list.topics.begin(), list.topics.begin() + 1, list.topics.end());
  }
  std::stable_sort(list.unreadable.begin(), list.unreadable.end(),
                   [](const DueRow& a, const DueRow& b) { return a.id < b.id; });
  return list;
}

http::Handler DisplayDue(std::shared_ptr<const data::DB> db) {
  return [db = std::move(db)](http::ResponseWriter& w, const http::Request& r) {
    const std::string asked = queryValue(r, "months");
    int months = kDefaultMonths;
    if (!asked.empty()) {
      const auto n = Atoi(asked);
      // With 0 the cutoff is today, so anyone whose latest date is not in the future is listed.
      if (!n || *n < 0 || *n > kMostMonths) {
        http::Error(w,
                    "Bitte geben Sie die Monate als ganze Zahl von 0 bis " +
                        std::to_string(kMostMonths) + " an.",
                    400);
        return;
      }
      months = static_cast<int>(*n);
    }
    const bool csv = queryValue(r, "format") == "csv";

    DueTally tally;
    // Each read goes on after the first participant's ID of the last row, which needs rows in
    // ascending order of ID and a participant in that row. A short batch ends the loop before
    // back() is used, so an empty one does no harm. Exactly 5000 rows take a second read, which
    // comes back empty.
    for (std::int64_t after = std::numeric_limits<std::int64_t>::min();;) {
      auto batch = db->ReadNewer(after, kDueBatch);
      if (!batch) {
        const auto message = platform::Wrap("DisplayDue: %v", batch.error()).message;
        platform::log::Print(message.substr(0, message.find_last_not_of('\n') + 1));
        http::Error(
            w, "Die Liste konnte nicht gelesen werden. Bitte versuchen Sie es gleich noch einmal.",
            500);
        return;
      }
      for (const auto& row : *batch) tally.Add(row);
      if (batch->size() < kDueBatch) break;
      after = batch->back().Participants.front().ID;
    }
    // Taken once, so the cutoff and the date in the file name rest on the same day even around
    // midnight.
    const Day now = today();
    const Day cutoff = MonthsBefore(now, months);
    const DueList due = tally.Due(cutoff);

    if (csv) {
      // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding and show
      // umlauts correctly.
      std::string out = "\xEF\xBB\xBF";
      out += "thema;participant_first;participant_last;company;date;id;status\r\n";
      for (const auto& [topic, rows] : due.topics) {
        for (const auto& row : rows) appendCSVLine(out, row, "fällig");
      }
      for (const auto& row : due.unreadable) appendCSVLine(out, row, "Datum nicht lesbar");
      const std::string day =
          std::to_string(now.year) + "-" + twoDigits(now.month) + "-" + twoDigits(now.day);
      w.SetHeader("Content-Type", "text/csv; charset=utf-8");
      w.SetHeader("Content-Disposition", "attachment; filename=\"faellig-" + day + ".csv\"");
      w.SetHeader("X-Content-Type-Options", "nosniff");
      w.SetHeader("Cache-Control", "no-store");
      w.WriteHeader(200);
      w.Write(out);
      return;
    }

    Value::List topics;
    std::int64_t people = 0;
    for (const auto& [topic, rows] : due.topics) {
      Value::List list;
      for (const auto& row : rows) list.push_back(rowValue(row));
      // Counts due rows: someone due in two topics counts twice, and people with unreadable dates
      // are not included.
      people += static_cast<std::int64_t>(rows.size());
      Value::Record t;
      t.emplace_back("Title", Value(topic.empty() ? std::string(kNoTopic) : topic));
      // Lets the template tell a real topic from the placeholder title.
      t.emplace_back("Stored", Value(!topic.empty()));
      t.emplace_back("Rows", Value(std::move(list)));
      topics.push_back(Value(std::move(t)));
    }
    Value::List unreadable;
    for (const auto& row : due.unreadable) unreadable.push_back(rowValue(row));
    Value::Record view;
    view.emplace_back("Months", Value(static_cast<std::int64_t>(months)));
    view.emplace_back("Cutoff", Value(germanDay(cutoff)));
    view.emplace_back("People", Value(people));
    view.emplace_back("Topics", Value(std::move(topics)));
    view.emplace_back("Unreadable", Value(std::move(unreadable)));
    RenderView(w, r, {"due.html"}, "content", Value(std::move(view)), Viewer::Instructor);
  };
}

}  // namespace server
