#include "packages/server/values.hpp"

namespace server {

using platform::tmpl::Arena;
using platform::tmpl::Value;

namespace {

// Every value of one page is made in one arena: a table of a thousand rows is a few
// blocks of memory instead of thousands of nodes, and goes at once.

Value answerValue(const types::Answer& ans, Arena& a) {
  return a.Record({{"ID", Value(ans.ID)}, {"Text", a.String(ans.Text)}});
}

Value questionValue(const types::Question& q, Arena& a) {
  return a.Record({{"Text", a.String(q.Text)},
                   {"Answers", a.List(q.Answers.size(),
                                      [&](std::size_t i) { return answerValue(q.Answers[i], a); })},
                   {"Chosen", Value(q.Chosen)},
                   {"Correct", Value(q.Correct)}});
}

// The embedded Person is a record of the two promoted fields that follow it.
Value participantValue(const types::Participant& p, Arena& a) {
  return a.Embedding(1, 2,
                     {{"ID", Value(p.ID)},
                      {"Person", Value()},
                      {"FirstName", a.String(p.FirstName)},
                      {"LastName", a.String(p.LastName)},
                      {"Company", a.String(p.Company)},
                      {"Questions", a.List(p.Questions.size(), [&](std::size_t i) {
                         return questionValue(p.Questions[i], a);
                       })}});
}

Value briefingValue(const types::Briefing& b, Arena& a) {
  const Value first = a.String(b.FirstName);
  const Value last = a.String(b.LastName);
  return a.Record(
      {{"Instructor", a.Record({{"FirstName", a.Share(first)}, {"LastName", a.Share(last)}})},
       {"FirstName", a.Share(first)},
       {"LastName", a.Share(last)},
       {"Date", a.String(b.Date)},
       {"Time", a.String(b.Time)},
       {"State", a.String(b.State)},
       {"Location", a.String(b.Location)},
       {"Participants", a.List(b.Participants.size(), [&](std::size_t i) {
          return participantValue(b.Participants[i], a);
        })}});
}

}  // namespace

Value ToValue(const types::Answer& ans) {
  Arena a;
  return a.Hold(answerValue(ans, a));
}

Value ToValue(const types::Question& q) {
  Arena a;
  return a.Hold(questionValue(q, a));
}

Value ToValue(const types::Participant& p) {
  Arena a;
  return a.Hold(participantValue(p, a));
}

Value ToValue(const types::Briefing& b) {
  Arena a;
  return a.Hold(briefingValue(b, a));
}

Value ToValue(const std::vector<types::Briefing>& list) {
  Arena a;
  return a.Hold(a.List(list.size(), [&](std::size_t i) { return briefingValue(list[i], a); }));
}

Value ToValue(const questionData& d) {
  Arena a;
  return a.Hold(a.Record({{"ID", Value(d.ID)},
                          {"Q", questionValue(d.Q, a)},
                          {"I", Value(d.I)},
                          {"J", Value(d.J)},
                          {"N", Value(d.N)},
                          {"Topic", a.String(d.Topic)},
                          {"Lang", a.String(d.Lang)}}));
}

}  // namespace server
