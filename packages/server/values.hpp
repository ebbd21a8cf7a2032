// The records as template data. Field names are the records' own, so templates address
// b.FirstName as {{.FirstName}}; embedded records are reachable both ways, as
// {{.FirstName}} and {{.Person.FirstName}}.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packages/types/types.hpp"
#include "platform/template/template.hpp"

namespace server {

// What the question page receives.
struct questionData {
  std::int64_t ID = 0;  // the participant's number
  types::Question Q;    // a copy of the question shown
  std::int64_t I = 0;   // its index in the participant's list
  std::int64_t J = 0;   // the index its answer is posted to, I + 1
  std::int64_t N = 0;   // the number of questions in the participant's list
  std::string Topic;    // the title of the catalogue the questions come from
  std::string Lang;     // the language Q's and Topic's texts are in
  bool Picked = false;  // whether Q.Chosen is an answer sent, so the page preselects it
  // Whether the phone's language is not German and the topic lacks it: the questions
  // come in German, and the page says so in the phone's language.
  bool OnlyGerman = false;
};

platform::tmpl::Value ToValue(const types::Answer& a);
platform::tmpl::Value ToValue(const types::Question& q);
platform::tmpl::Value ToValue(const types::Participant& p);
platform::tmpl::Value ToValue(const types::Briefing& b);
platform::tmpl::Value ToValue(const std::vector<types::Briefing>& list);
platform::tmpl::Value ToValue(const questionData& d);

}  // namespace server
