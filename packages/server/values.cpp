#include "packages/server/values.hpp"

#include <array>

#include "packages/types/fields.hpp"

namespace server {

using platform::tmpl::Arena;
using platform::tmpl::ArenaValue;
using platform::tmpl::Value;

namespace {

// Every value of one page is made in one arena: a table of a thousand rows is a few
// blocks of memory instead of thousands of nodes, and goes at once.

ArenaValue answerValue(const types::Answer& ans, Arena& a) {
  return a.Record({{"ID", Value(ans.ID)}, {"Text", a.String(ans.Text)}});
}

ArenaValue questionValue(const types::Question& q, Arena& a) {
  return a.Record({{"Text", a.String(q.Text)},
                   {"Answers", a.List(q.Answers.size(),
                                      [&](std::size_t i) { return answerValue(q.Answers[i], a); })},
                   {"Chosen", Value(q.Chosen)},
                   {"Correct", Value(q.Correct)}});
}

using Entry = Arena::Field;

// The embedded Person is a record of the promoted fields that follow it.
ArenaValue participantValue(const types::Participant& p, Arena& a) {
  constexpr std::size_t n = std::size(types::kParticipantFields);
  std::array<Entry, n + 4> fields;
  fields[0] = {"ID", Value(p.ID)};
  fields[1] = {"Person", Value()};
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = types::kParticipantFields[i];
    fields[2 + i] = {f.name, a.String(p.*f.member)};
  }
  fields[n + 2] = {"Questions", a.List(p.Questions.size(), [&](std::size_t i) {
                     return questionValue(p.Questions[i], a);
                   })};
  fields[n + 3] = {"Seal", a.String(p.Seal)};
  return a.Embedding<1, types::EmbeddedCount(types::kParticipantFields)>(fields);
}

// What a table row shows beside a briefing's fields, decided once here rather than by the
// row template: whether the row starts its briefing (it offers the briefing's sheet), and
// its date as "20.12.2026" (a date that is not three parts joined by "-" as it stands).
struct RowFacts {
  bool starts = false;
  ArenaValue dateShown;
};

ArenaValue dateShown(std::string_view date, Arena& a) {
  const std::size_t first = date.find('-');
  const std::size_t second = first == std::string_view::npos ? first : date.find('-', first + 1);
  if (second == std::string_view::npos || date.find('-', second + 1) != std::string_view::npos) {
    return a.String(date);
  }
  std::string out;
  out.reserve(date.size());
  out.append(date.substr(second + 1)).push_back('.');
  out.append(date.substr(first + 1, second - first - 1)).push_back('.');
  out.append(date.substr(0, first));
  return a.String(out);
}

// Alike in every fact but the topic: two briefings.
bool sameBriefing(const types::Briefing& x, const types::Briefing& y) {
  for (const auto& f : types::kBriefingFields) {
    if (x.*f.member != y.*f.member) return false;
  }
  return x.Topic == y.Topic;
}

// The instructor's fields stand both as a record of their own and promoted; a table row's
// facts follow them.
ArenaValue briefingValue(const types::Briefing& b, Arena& a, const RowFacts* row = nullptr) {
  constexpr std::size_t n = std::size(types::kBriefingFields);
  constexpr std::size_t instructor = types::EmbeddedCount(types::kBriefingFields);
  std::array<ArenaValue, n> values;
  for (std::size_t i = 0; i < n; ++i) values[i] = a.String(b.*types::kBriefingFields[i].member);
  std::array<Entry, instructor> embedded;
  for (std::size_t i = 0; i < instructor; ++i) {
    embedded[i] = {types::kBriefingFields[i].name, values[i]};
  }
  std::array<Entry, n + 5> fields;
  fields[0] = {"Instructor", a.Record(embedded)};
  for (std::size_t i = 0; i < n; ++i) fields[1 + i] = {types::kBriefingFields[i].name, values[i]};
  fields[n + 1] = {"Participants", a.List(b.Participants.size(), [&](std::size_t i) {
                     return participantValue(b.Participants[i], a);
                   })};
  fields[n + 2] = {"Topic", a.String(b.Topic)};
  if (row == nullptr) return a.Record(std::span(fields).first(n + 3));
  fields[n + 3] = {"Starts", Value(row->starts)};
  fields[n + 4] = {"DateShown", row->dateShown};
  return a.Record(fields);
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
  RowFacts row;
  return a.Hold(a.List(list.size(), [&](std::size_t i) {
    // The briefing's fields are those of the row before: the same briefing, or its next row.
    row.starts = i == 0 || !sameBriefing(list[i], list[i - 1]);
    if (i == 0 || list[i].Date != list[i - 1].Date) row.dateShown = dateShown(list[i].Date, a);
    return briefingValue(list[i], a, &row);
  }));
}

Value ToValue(const questionData& d) {
  Arena a;
  return a.Hold(a.Record({{"ID", Value(d.ID)},
                          {"Q", questionValue(d.Q, a)},
                          {"I", Value(d.I)},
                          {"J", Value(d.J)},
                          {"N", Value(d.N)},
                          {"Topic", a.String(d.Topic)},
                          {"Lang", a.String(d.Lang)},
                          {"Picked", Value(d.Picked)},
                          {"OnlyGerman", Value(d.OnlyGerman)}}));
}

}  // namespace server
