// A briefing's stored fields, described once: the form field that carries each, the
// table column that keeps it, the name templates know it by, and the record it belongs
// to (which also places it in the log line), and whether a search by name looks in it. The
// submission, the storage, the row scan, the search, the page values, the log line and
// the export read these tables. The columns are id,
// then the briefing's fields, then the participant's, in the order below.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "packages/types/types.hpp"

namespace types {

// The record a field belongs to; the embedded ones print in braces of their own.
enum class Part : std::uint8_t {
  Instructor,   // the briefing's embedded Instructor: b.FirstName
  Briefing,     // the briefing's own: b.Date
  Person,       // the participant's embedded Person: p.FirstName
  Participant,  // the participant's own: p.Company
};

constexpr bool Embedded(Part part) { return part == Part::Instructor || part == Part::Person; }

// Whether the search by name matches the field's text.
enum class Search : std::uint8_t { No, ByName };

template <class Record>
struct Field {
  std::string_view form;    // the form field; a participant's is followed by "-<number>"
  std::string_view column;  // the briefing table's column
  std::string_view name;    // the record's field in templates
  Part part;
  std::string Record::*member;
  Search search;
};

inline constexpr std::string_view kIdColumn = "id";

inline constexpr Field<Briefing> kBriefingFields[] = {
    {"instructor-first", "instructor_first", "FirstName", Part::Instructor, &Briefing::FirstName,
     Search::ByName},
    {"instructor-last", "instructor_last", "LastName", Part::Instructor, &Briefing::LastName,
     Search::ByName},
    {"date", "date", "Date", Part::Briefing, &Briefing::Date, Search::No},
    {"time", "time", "Time", Part::Briefing, &Briefing::Time, Search::No},
    {"state", "state", "State", Part::Briefing, &Briefing::State, Search::No},
    {"location", "location", "Location", Part::Briefing, &Briefing::Location, Search::No},
};

inline constexpr Field<Participant> kParticipantFields[] = {
    {"participant-first", "participant_first", "FirstName", Part::Person, &Participant::FirstName,
     Search::ByName},
    {"participant-last", "participant_last", "LastName", Part::Person, &Participant::LastName,
     Search::ByName},
    {"participant-company", "company", "Company", Part::Participant, &Participant::Company,
     Search::No},
};

inline constexpr std::size_t kStoredFields =
    std::size(kBriefingFields) + std::size(kParticipantFields);

// One stored row's texts, the id aside: the briefing's columns, then the participant's.
using StoredTexts = std::span<const std::string_view, kStoredFields>;

// How many fields of both tables a search by name looks in.
constexpr std::size_t SearchedCount() {
  std::size_t n = 0;
  for (const auto& f : kBriefingFields) n += f.search == Search::ByName ? 1 : 0;
  for (const auto& f : kParticipantFields) n += f.search == Search::ByName ? 1 : 0;
  return n;
}

// How many leading fields of a table belong to its embedded record.
template <class Record, std::size_t N>
constexpr std::size_t EmbeddedCount(const Field<Record> (&fields)[N]) {
  std::size_t n = 0;
  while (n < N && Embedded(fields[n].part)) ++n;
  return n;
}

}  // namespace types
