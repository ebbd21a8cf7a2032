#include "packages/server/values.hpp"

#include <array>
#include <memory>
#include <span>

#include "packages/data/digest.hpp"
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

constexpr std::size_t kBriefingCount = std::size(types::kBriefingFields);
constexpr std::size_t kParticipantCount = std::size(types::kParticipantFields);

// The embedded Person is a record of the promoted fields that follow it.
ArenaValue participantRecord(Arena& a, std::int64_t id,
                             std::span<const ArenaValue, kParticipantCount> values,
                             const ArenaValue& questions, const ArenaValue& seal) {
  std::array<Entry, kParticipantCount + 4> fields;
  fields[0] = {"ID", Value(id)};
  fields[1] = {"Person", Value()};
  for (std::size_t i = 0; i < kParticipantCount; ++i) {
    fields[2 + i] = {types::kParticipantFields[i].name, values[i]};
  }
  fields[kParticipantCount + 2] = {"Questions", questions};
  fields[kParticipantCount + 3] = {"Seal", seal};
  return a.Embedding<1, types::EmbeddedCount(types::kParticipantFields)>(fields);
}

ArenaValue participantValue(const types::Participant& p, Arena& a) {
  std::array<ArenaValue, kParticipantCount> values;
  for (std::size_t i = 0; i < kParticipantCount; ++i) {
    values[i] = a.String(p.*types::kParticipantFields[i].member);
  }
  const ArenaValue questions =
      a.List(p.Questions.size(), [&](std::size_t i) { return questionValue(p.Questions[i], a); });
  return participantRecord(a, p.ID, values, questions, a.String(p.Seal));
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
ArenaValue briefingRecord(Arena& a, std::span<const ArenaValue, kBriefingCount> values,
                          const ArenaValue& participants, const ArenaValue& topic,
                          const RowFacts* row) {
  constexpr std::size_t n = kBriefingCount;
  constexpr std::size_t instructor = types::EmbeddedCount(types::kBriefingFields);
  std::array<Entry, instructor> embedded;
  for (std::size_t i = 0; i < instructor; ++i) {
    embedded[i] = {types::kBriefingFields[i].name, values[i]};
  }
  std::array<Entry, n + 5> fields;
  fields[0] = {"Instructor", a.Record(embedded)};
  for (std::size_t i = 0; i < n; ++i) fields[1 + i] = {types::kBriefingFields[i].name, values[i]};
  fields[n + 1] = {"Participants", participants};
  fields[n + 2] = {"Topic", topic};
  if (row == nullptr) return a.Record(std::span(fields).first(n + 3));
  fields[n + 3] = {"Starts", Value(row->starts)};
  fields[n + 4] = {"DateShown", row->dateShown};
  return a.Record(fields);
}

ArenaValue briefingValue(const types::Briefing& b, Arena& a, const RowFacts* row = nullptr) {
  std::array<ArenaValue, kBriefingCount> values;
  for (std::size_t i = 0; i < kBriefingCount; ++i) {
    values[i] = a.String(b.*types::kBriefingFields[i].member);
  }
  const ArenaValue participants = a.List(
      b.Participants.size(), [&](std::size_t i) { return participantValue(b.Participants[i], a); });
  return briefingRecord(a, values, participants, a.String(b.Topic), row);
}

// The previous value when it holds the same text, so rows of one briefing share theirs.
ArenaValue sharedText(Arena& a, std::string_view text, const ArenaValue* previous) {
  if (previous != nullptr && previous->AsString() == text) return *previous;
  return a.String(text);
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

TableRows::TableRows() : arena_(std::make_unique<Arena>()) {}
TableRows::TableRows(TableRows&&) noexcept = default;
TableRows& TableRows::operator=(TableRows&&) noexcept = default;
TableRows::~TableRows() = default;

void TableRows::Row(std::int64_t id, types::StoredTexts columns) {
  Parts& row = rows_.emplace_back();
  const Parts* previous = rows_.size() > 1 ? &rows_[rows_.size() - 2] : nullptr;
  row.id = id;
  // Until they are read: a row without a topic or a seal shows an empty one.
  row.topic = row.seal = arena_->String({});
  for (std::size_t i = 0; i < columns.size(); ++i) {
    row.columns[i] = sharedText(*arena_, columns[i], previous ? &previous->columns[i] : nullptr);
  }
}

void TableRows::Topics(const std::unordered_map<std::int64_t, std::string>& topics) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto at = topics.find(rows_[i].id);
    const std::string_view topic = at == topics.end() ? std::string_view() : at->second;
    rows_[i].topic = sharedText(*arena_, topic, i > 0 ? &rows_[i - 1].topic : nullptr);
  }
}

void TableRows::Seals(const std::map<std::int64_t, data::SealMark>& seals) {
  std::int64_t previous = 0;  // the seal of the row before; seals count from 1
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto at = seals.find(rows_[i].id);
    const std::int64_t seq = at == seals.end() ? 0 : at->second.seq;
    if (i > 0 && seq == previous) {
      rows_[i].seal = rows_[i - 1].seal;
    } else {
      rows_[i].seal = arena_->String(seq == 0 ? std::string() : at->second.Label());
    }
    previous = seq;
  }
}

std::vector<std::int64_t> TableRows::IDs() const {
  std::vector<std::int64_t> ids;
  ids.reserve(rows_.size());
  for (const Parts& row : rows_) ids.push_back(row.id);
  return ids;
}

std::string TableRows::Digest() const {
  data::RowsDigester digest;
  std::array<std::string_view, types::kStoredFields> columns;
  for (const Parts& row : rows_) {
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = row.columns[i].AsString();
    digest.Add(row.id, columns);
  }
  return digest.Text();
}

Value TableRows::Values() const {
  Arena& a = *arena_;
  const ArenaValue noQuestions = a.List(0, [](std::size_t) { return ArenaValue(); });
  RowFacts facts;
  const auto same = [&](const Parts& x, const Parts& y) {
    for (std::size_t i = 0; i < kBriefingCount; ++i) {
      if (x.columns[i].AsString() != y.columns[i].AsString()) return false;
    }
    return x.topic.AsString() == y.topic.AsString();
  };
  constexpr std::size_t date = 2;  // the column of the briefing's date
  static_assert(types::kBriefingFields[date].member == &types::Briefing::Date);
  return a.Hold(a.List(rows_.size(), [&](std::size_t i) {
    const Parts& row = rows_[i];
    // As ToValue of the same rows as briefings gives them.
    facts.starts = i == 0 || !same(row, rows_[i - 1]);
    if (i == 0 || row.columns[date].AsString() != rows_[i - 1].columns[date].AsString()) {
      facts.dateShown = dateShown(row.columns[date].AsString(), a);
    }
    const auto person = std::span(row.columns).subspan<kBriefingCount, kParticipantCount>();
    const ArenaValue participants = a.List(1, [&](std::size_t) {
      return participantRecord(a, row.id, person, noQuestions, row.seal);
    });
    return briefingRecord(a, std::span(row.columns).first<kBriefingCount>(), participants,
                          row.topic, &facts);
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
