#include "packages/server/values.hpp"

#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace server {

using platform::tmpl::Value;

namespace {

// Records are built field by field, moving each value in: a braced list would copy every
// key and value once more (a reference count up and down per field).
Value::Record record(std::size_t fields) {
  Value::Record r;
  r.reserve(fields);
  return r;
}

void add(Value::Record& r, std::string_view key, Value v) { r.emplace_back(key, std::move(v)); }

// What a row of a table page may share with the row before: consecutive rows of one
// briefing repeat its fields, and equal values are one node (values are immutable), so a
// page of a thousand rows holds far fewer nodes than fields.
struct Row {
  const types::Briefing* b = nullptr;
  const types::Participant* p = nullptr;
  Value first, last, date, time, state, location, instructor;
  Value participantLast, company;
};

// The values a page made for the fields that also repeat between rows that are not next to
// each other: a handful of instructors, dates, states, places and companies over many rows.
// Keyed by views of the rows' own text, which outlives the pool.
class Pool {
 public:
  Value Text(const std::string& text) {
    auto [it, added] = texts_.try_emplace(text);
    if (added) it->second = Value(text);
    return it->second;
  }
  Value Instructor(const types::Briefing& b, const Value& first, const Value& last) {
    auto [it, added] = instructors_.try_emplace({b.FirstName, b.LastName});
    if (added) it->second = instructorValue(first, last);
    return it->second;
  }
  static Value instructorValue(const Value& first, const Value& last) {
    auto r = record(2);
    add(r, "FirstName", first);
    add(r, "LastName", last);
    return Value(std::move(r));
  }

 private:
  std::unordered_map<std::string_view, Value> texts_;
  std::map<std::pair<std::string_view, std::string_view>, Value> instructors_;
};

// The value of text: the before row's when that row had the same text, else the pool's.
template <class T>
Value same(const std::string& text, const T* before, const std::string T::*field,
           const Row* beforeRow, Value Row::*value, Pool* pool) {
  if (before && before->*field == text) return beforeRow->*value;
  return pool ? pool->Text(text) : Value(text);
}

Value participantValue(const types::Participant& p, const Value& noQuestions, const Row* before,
                       Row& row, Pool* pool) {
  Value questions = noQuestions;
  if (!p.Questions.empty()) {
    Value::List list;
    list.reserve(p.Questions.size());
    for (const auto& q : p.Questions) list.push_back(ToValue(q));
    questions = Value(std::move(list));
  }
  const types::Participant* bp = before ? before->p : nullptr;
  row.participantLast = same<types::Participant>(p.LastName, bp, &types::Participant::LastName,
                                                 before, &Row::participantLast, nullptr);
  row.company = same<types::Participant>(p.Company, bp, &types::Participant::Company, before,
                                         &Row::company, pool);
  row.p = &p;
  // The embedded record and the promoted fields share their values.
  const Value first(p.FirstName);
  auto person = record(2);
  add(person, "FirstName", first);
  add(person, "LastName", row.participantLast);
  auto r = record(6);
  add(r, "ID", Value(p.ID));
  add(r, "Person", Value(std::move(person)));
  add(r, "FirstName", first);
  add(r, "LastName", row.participantLast);
  add(r, "Company", row.company);
  add(r, "Questions", std::move(questions));
  return Value(std::move(r));
}

Value briefingValue(const types::Briefing& b, const Value& noQuestions, const Row* before, Row& row,
                    Pool* pool) {
  Value::List participants;
  participants.reserve(b.Participants.size());
  const Row* last = before;
  for (const auto& p : b.Participants) {
    participants.push_back(participantValue(p, noQuestions, last, row, pool));
    last = &row;
  }
  using B = types::Briefing;
  const B* bb = before ? before->b : nullptr;
  row.first = same<B>(b.FirstName, bb, &B::FirstName, before, &Row::first, pool);
  row.last = same<B>(b.LastName, bb, &B::LastName, before, &Row::last, pool);
  if (bb && bb->FirstName == b.FirstName && bb->LastName == b.LastName) {
    row.instructor = before->instructor;
  } else if (pool) {
    row.instructor = pool->Instructor(b, row.first, row.last);
  } else {
    row.instructor = Pool::instructorValue(row.first, row.last);
  }
  row.date = same<B>(b.Date, bb, &B::Date, before, &Row::date, pool);
  row.time = same<B>(b.Time, bb, &B::Time, before, &Row::time, pool);
  row.state = same<B>(b.State, bb, &B::State, before, &Row::state, pool);
  row.location = same<B>(b.Location, bb, &B::Location, before, &Row::location, pool);
  row.b = &b;
  auto r = record(8);
  add(r, "Instructor", row.instructor);
  add(r, "FirstName", row.first);
  add(r, "LastName", row.last);
  add(r, "Date", row.date);
  add(r, "Time", row.time);
  add(r, "State", row.state);
  add(r, "Location", row.location);
  add(r, "Participants", Value(std::move(participants)));
  return Value(std::move(r));
}

}  // namespace

Value ToValue(const types::Answer& a) {
  auto r = record(2);
  add(r, "ID", Value(a.ID));
  add(r, "Text", Value(a.Text));
  return Value(std::move(r));
}

Value ToValue(const types::Question& q) {
  Value::List answers;
  answers.reserve(q.Answers.size());
  for (const auto& a : q.Answers) answers.push_back(ToValue(a));
  auto r = record(4);
  add(r, "Text", Value(q.Text));
  add(r, "Answers", Value(std::move(answers)));
  add(r, "Chosen", Value(q.Chosen));
  add(r, "Correct", Value(q.Correct));
  return Value(std::move(r));
}

Value ToValue(const types::Participant& p) {
  Row row;
  return participantValue(p, Value(Value::List{}), nullptr, row, nullptr);
}

Value ToValue(const types::Briefing& b) {
  Row row;
  return briefingValue(b, Value(Value::List{}), nullptr, row, nullptr);
}

Value ToValue(const std::vector<types::Briefing>& list) {
  Value::List items;
  items.reserve(list.size());
  // One empty question list for every row without questions (all rows read back from the
  // table are without).
  const Value noQuestions(Value::List{});
  Pool pool;
  Row rows[2];
  for (std::size_t i = 0; i < list.size(); ++i) {
    Row& row = rows[i % 2];
    const Row* before = i == 0 ? nullptr : &rows[(i + 1) % 2];
    row = Row{};
    items.push_back(briefingValue(list[i], noQuestions, before, row, &pool));
  }
  return Value(std::move(items));
}

Value ToValue(const questionData& d) {
  auto r = record(4);
  add(r, "ID", Value(d.ID));
  add(r, "Q", ToValue(d.Q));
  add(r, "I", Value(d.I));
  add(r, "J", Value(d.J));
  return Value(std::move(r));
}

}  // namespace server
