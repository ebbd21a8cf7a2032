#include "packages/server/state.hpp"

#include <string>

#include "packages/server/instructor.hpp"

namespace server {

namespace http = platform::http;

OpenBriefing* OwnBriefing(State& state, const http::Request& r, Briefings::Lookup& found) {
  const std::string session = SessionOf(r);
  const std::string asked = BriefingIdOf(r);
  found = state.briefings.Resolve(asked, session);
  if (found.standing == Briefings::Standing::kOwn) return found.open;
  // A page naming no briefing works on the session's, whatever it closed before.
  if (asked.empty()) return state.briefings.Open(session);
  return nullptr;
}

std::string OpenTopicTitle(const State& state, const OpenBriefing& open) {
  if (!open.TopicFixed()) return "";
  const auto topic = state.catalogues.Find(open.catalogue);
  return topic ? topic->Title : "";
}

}  // namespace server
