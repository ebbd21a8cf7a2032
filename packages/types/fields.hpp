// A briefing's stored fields, described once: the form field that carries each, the
// table column that keeps it, the name templates know it by, and the record it belongs
// to (which also places it in the log line). The submission, the storage, the row scan,
// the page values, the log line and the export read these tables. The columns are id,
// then the briefing's fields, then the participant's, in the order below.
#pragma once

#include <cstdint>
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

template <class Record>
struct Field {
  std::string_view form;    // the form field; a participant's is followed by "-<number>"
  std::string_view column;  // the briefing table's column
  std::string_view name;    // the record's field in templates
  Part part;
  std::string Record::*member;
};

inline constexpr std::string_view kIdColumn = "id";

inline constexpr Field<Briefing> kBriefingFields[] = {
    {"instructor-first", "instructor_first", "FirstName", Part::Instructor, &Briefing::FirstName},
    {"instructor-last", "instructor_last", "LastName", Part::Instructor, &Briefing::LastName},
    {"date", "date", "Date", Part::Briefing, &Briefing::Date},
    {"time", "time", "Time", Part::Briefing, &Briefing::Time},
    {"state", "state", "State", Part::Briefing, &Briefing::State},
    {"location", "location", "Location", Part::Briefing, &Briefing::Location},
};

inline constexpr Field<Participant> kParticipantFields[] = {
    {"participant-first", "participant_first", "FirstName", Part::Person, &Participant::FirstName},
    {"participant-last", "participant_last", "LastName", Part::Person, &Participant::LastName},
    {"participant-company", "company", "Company", Part::Participant, &Participant::Company},
};

inline constexpr std::size_t kStoredFields =
    std::size(kBriefingFields) + std::size(kParticipantFields);

// How many leading fields of a table belong to its embedded record.
template <class Record, std::size_t N>
constexpr std::size_t EmbeddedCount(const Field<Record> (&fields)[N]) {
  std::size_t n = 0;
  while (n < N && Embedded(fields[n].part)) ++n;
  return n;
}

}  // namespace types
