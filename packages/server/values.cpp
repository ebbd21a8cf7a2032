#include "packages/server/values.hpp"

namespace server {

using platform::tmpl::Value;

Value ToValue(const types::Answer& a) {
  return Value(Value::Record{{"ID", Value(a.ID)}, {"Text", Value(a.Text)}});
}

Value ToValue(const types::Question& q) {
  Value::List answers;
  answers.reserve(q.Answers.size());
  for (const auto& a : q.Answers) answers.push_back(ToValue(a));
  return Value(Value::Record{{"Text", Value(q.Text)},
                             {"Answers", Value(std::move(answers))},
                             {"Chosen", Value(q.Chosen)},
                             {"Correct", Value(q.Correct)}});
}

Value ToValue(const types::Participant& p) {
  Value::List questions;
  questions.reserve(p.Questions.size());
  for (const auto& q : p.Questions) questions.push_back(ToValue(q));
  // The embedded record and the promoted fields share their values (values are immutable):
  // a table page builds a thousand of these.
  const Value first(p.FirstName), last(p.LastName);
  return Value(
      Value::Record{{"ID", Value(p.ID)},
                    {"Person", Value(Value::Record{{"FirstName", first}, {"LastName", last}})},
                    {"FirstName", first},
                    {"LastName", last},
                    {"Company", Value(p.Company)},
                    {"Questions", Value(std::move(questions))}});
}

Value ToValue(const types::Briefing& b) {
  Value::List participants;
  participants.reserve(b.Participants.size());
  for (const auto& p : b.Participants) participants.push_back(ToValue(p));
  const Value first(b.FirstName), last(b.LastName);
  return Value(
      Value::Record{{"Instructor", Value(Value::Record{{"FirstName", first}, {"LastName", last}})},
                    {"FirstName", first},
                    {"LastName", last},
                    {"Date", Value(b.Date)},
                    {"Time", Value(b.Time)},
                    {"State", Value(b.State)},
                    {"Location", Value(b.Location)},
                    {"Participants", Value(std::move(participants))}});
}

Value ToValue(const std::vector<types::Briefing>& list) {
  Value::List items;
  items.reserve(list.size());
  for (const auto& b : list) items.push_back(ToValue(b));
  return Value(std::move(items));
}

Value ToValue(const questionData& d) {
  return Value(Value::Record{
      {"ID", Value(d.ID)}, {"Q", ToValue(d.Q)}, {"I", Value(d.I)}, {"J", Value(d.J)}});
}

}  // namespace server
