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

// Within one page, equal texts of the fields that repeat across rows (a handful of
// instructors, dates, states, places and companies over many rows) are one value: values
// are immutable, so a page of a thousand rows holds far fewer nodes than fields. Keyed by
// views of the records' own text, which outlives the pool.
class Pool {
 public:
  Value Text(const std::string& text) {
    auto [it, added] = texts_.try_emplace(text);
    if (added) it->second = Value(text);
    return it->second;
  }
  Value Instructor(const types::Briefing& b) {
    auto [it, added] = instructors_.try_emplace({b.FirstName, b.LastName});
    if (added) {
      auto r = record(2);
      add(r, "FirstName", Text(b.FirstName));
      add(r, "LastName", Text(b.LastName));
      it->second = Value(std::move(r));
    }
    return it->second;
  }
  // One empty question list for every participant without questions (all rows read
  // back from the table are without).
  const Value& NoQuestions() const { return noQuestions_; }

 private:
  std::unordered_map<std::string_view, Value> texts_;
  std::map<std::pair<std::string_view, std::string_view>, Value> instructors_;
  Value noQuestions_{Value::List{}};
};

Value participantValue(const types::Participant& p, Pool& pool) {
  Value questions = pool.NoQuestions();
  if (!p.Questions.empty()) {
    Value::List list;
    list.reserve(p.Questions.size());
    for (const auto& q : p.Questions) list.push_back(ToValue(q));
    questions = Value(std::move(list));
  }
  // The embedded record and the promoted fields share their values. Participants' names
  // rarely repeat, so they are not looked up in the pool.
  const Value first(p.FirstName);
  const Value last(p.LastName);
  auto person = record(2);
  add(person, "FirstName", first);
  add(person, "LastName", last);
  auto r = record(6);
  add(r, "ID", Value(p.ID));
  add(r, "Person", Value(std::move(person)));
  add(r, "FirstName", first);
  add(r, "LastName", last);
  add(r, "Company", pool.Text(p.Company));
  add(r, "Questions", std::move(questions));
  return Value(std::move(r));
}

Value briefingValue(const types::Briefing& b, Pool& pool) {
  Value::List participants;
  participants.reserve(b.Participants.size());
  for (const auto& p : b.Participants) participants.push_back(participantValue(p, pool));
  auto r = record(8);
  add(r, "Instructor", pool.Instructor(b));
  add(r, "FirstName", pool.Text(b.FirstName));
  add(r, "LastName", pool.Text(b.LastName));
  add(r, "Date", pool.Text(b.Date));
  add(r, "Time", pool.Text(b.Time));
  add(r, "State", pool.Text(b.State));
  add(r, "Location", pool.Text(b.Location));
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
  Pool pool;
  return participantValue(p, pool);
}

Value ToValue(const types::Briefing& b) {
  Pool pool;
  return briefingValue(b, pool);
}

Value ToValue(const std::vector<types::Briefing>& list) {
  Value::List items;
  items.reserve(list.size());
  Pool pool;
  for (const auto& b : list) items.push_back(briefingValue(b, pool));
  return Value(std::move(items));
}

Value ToValue(const questionData& d) {
  auto r = record(6);
  add(r, "ID", Value(d.ID));
  add(r, "Q", ToValue(d.Q));
  add(r, "I", Value(d.I));
  add(r, "J", Value(d.J));
  add(r, "N", Value(d.N));
  add(r, "Topic", Value(d.Topic));
  return Value(std::move(r));
}

}  // namespace server
