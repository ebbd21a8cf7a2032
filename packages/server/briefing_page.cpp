#include "packages/server/briefing_page.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/server/briefing.hpp"
#include "packages/server/instructor.hpp"
#include "packages/server/room.hpp"
#include "packages/types/fields.hpp"
#include "platform/http/files.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

// The session's open briefing as the form shows it, with the catalogues to choose from.
Value BriefingFormView(State& state, const http::Request& r) {
  std::string chosenName;
  std::string topicTitle;
  bool fixed = false;
  Value view;
  Value room;
  {
    std::lock_guard lock(state.mu);
    OpenBriefing* open = state.briefings.Open(SessionOf(r));
    open->Prefill(state.lastStored);
    view = BriefingView(*open, state.participantCounter);
    fixed = open->TopicFixed();
    chosenName = open->catalogue;
    topicTitle = OpenTopicTitle(state, *open);
    room = RoomView(state.rooms.OfBriefing(open->id), "");
  }
  Value::List topics;
  const auto offer = [&](const data::Catalogue& c) {
    topics.push_back(Value(Value::Record{{"Name", Value(c.Name)},
                                         {"Title", Value(c.Title)},
                                         {"Selected", Value(c.Name == chosenName)}}));
  };
  offer(*data::BuiltInCatalogue());
  for (const auto& c : state.catalogues.Topics()) offer(*c);
  Value::Record record;
  for (const auto& e : view.AsRecord()) record.emplace_back(std::string(e.name), e.value);
  record.emplace_back("Topics", Value(std::move(topics)));
  record.emplace_back("TopicFixed", Value(fixed));
  record.emplace_back("TopicTitle", Value(std::move(topicTitle)));
  record.emplace_back("Room", std::move(room));
  return Value(std::move(record));
}
// The answer to a submission that stored nothing: htmx puts the notice beside the
// button; a whole load gets the form again with the notice above it.
void ShowBriefingNotice(http::ResponseWriter& w, const http::Request& r, State& state,
                        std::string_view notice, const Value& data,
                        const std::vector<std::string>& files) {
  if (FromHtmx(r)) {
    w.SetHeader("HX-Retarget", "#submit-status");
    w.SetHeader("HX-Reswap", "innerHTML");
    Render(w, r, files, notice, data);
    return;
  }
  Page page;
  page.Add(files, notice, data);
  page.Add({"briefing.html"}, "content", BriefingFormView(state, r));
  SendView(page, w, r, Viewer::Instructor);
}
void ShowStaleBriefing(http::ResponseWriter& w, const http::Request& r, State& state,
                       const Value& stale) {
  ShowBriefingNotice(w, r, state, "briefing-refused", stale, {"briefing.html"});
}
}  // namespace server
