// The records a briefing is made of. Plain data: handlers, storage and page templates
// exchange them, and templates address their fields by these names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace types {

struct Answer {
  std::int64_t ID = 0;
  std::string Text;
};

struct Question {
  std::string Text;
  std::vector<Answer> Answers;
  std::int64_t Chosen = 0;  // the answer last sent; 0 until one arrives
  std::int64_t Correct = 0;
};

struct Person {
  std::string FirstName;
  std::string LastName;
};

// Same fields as Person, but a record of its own.
struct Instructor {
  std::string FirstName;
  std::string LastName;
};

// The embedded Person makes p.FirstName read as a field of the participant.
struct Participant : Person {
  std::int64_t ID = 0;
  std::string Company;
  std::vector<Question> Questions;
  // The row's seal as the table shows it ("Nr. 12 · 0123456789abcdef"); empty where no
  // page asks for it, and never stored.
  std::string Seal;
};

// The embedded Instructor makes b.FirstName the instructor's first name.
struct Briefing : Instructor {
  std::string Date;
  std::string Time;
  std::string State;
  std::string Location;
  std::vector<Participant> Participants;
  // The title of the topic taught (a catalogue's "Thema:" line); empty for a row stored
  // without one. Kept beside the briefing table, not in it.
  std::string Topic;
};

}  // namespace types
