#include "packages/server/values.hpp"

#include <string_view>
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

// The value of text, the before row's when that row had the same text.
template <class T>
Value same(const std::string& text, const T* before, const std::string T::*field,
           const Row* beforeRow, Value Row::*value) {
  if (before && before->*field == text) return beforeRow->*value;
  return Value(text);
}

Value participantValue(const types::Participant& p, const Value& noQuestions, const Row* before,
                       Row& row) {
  Value questions = noQuestions;
  if (!p.Questions.empty()) {
    Value::List list;
    list.reserve(p.Questions.size());
    for (const auto& q : p.Questions) list.push_back(ToValue(q));
    questions = Value(std::move(list));
  }
  const types::Participant* bp = before ? before->p : nullptr;
  row.participantLast = same<types::Participant>(p.LastName, bp, &types::Participant::LastName,
                                                 before, &Row::participantLast);
  row.company =
      same<types::Participant>(p.Company, bp, &types::Participant::Company, before, &Row::company);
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

Value briefingValue(const types::Briefing& b, const Value& noQuestions, const Row* before,
                    Row& row) {
  Value::List participants;
  participants.reserve(b.Participants.size());
  const Row* last = before;
  for (const auto& p : b.Participants) {
    participants.push_back(participantValue(p, noQuestions, last, row));
    last = &row;
  }
  using B = types::Briefing;
  const B* bb = before ? before->b : nullptr;
  row.first = same<B>(b.FirstName, bb, &B::FirstName, before, &Row::first);
  row.last = same<B>(b.LastName, bb, &B::LastName, before, &Row::last);
  if (bb && bb->FirstName == b.FirstName && bb->LastName == b.LastName) {
    row.instructor = before->instructor;
  } else {
    auto instructor = record(2);
    add(instructor, "FirstName", row.first);
    add(instructor, "LastName", row.last);
    row.instructor = Value(std::move(instructor));
  }
  row.date = same<B>(b.Date, bb, &B::Date, before, &Row::date);
  row.time = same<B>(b.Time, bb, &B::Time, before, &Row::time);
  row.state = same<B>(b.State, bb, &B::State, before, &Row::state);
  row.location = same<B>(b.Location, bb, &B::Location, before, &Row::location);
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
  return participantValue(p, Value(Value::List{}), nullptr, row);
}

Value ToValue(const types::Briefing& b) {
  Row row;
  return briefingValue(b, Value(Value::List{}), nullptr, row);
}

Value ToValue(const std::vector<types::Briefing>& list) {
  Value::List items;
  items.reserve(list.size());
  // One empty question list for every row without questions (all rows read back from the
  // table are without).
  const Value noQuestions(Value::List{});
  Row rows[2];
  for (std::size_t i = 0; i < list.size(); ++i) {
    Row& row = rows[i % 2];
    const Row* before = i == 0 ? nullptr : &rows[(i + 1) % 2];
    row = Row{};
    items.push_back(briefingValue(list[i], noQuestions, before, row));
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
