#include "packages/server/briefing_page.hpp"

#include <algorithm>
#include <iterator>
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

namespace {

// The languages a topic's questions come in, named as the instructor reads them: German
// (the catalogue's own texts) first, then its translations in the order the phones offer
// their languages, then any other language by its code.
std::string topicLanguages(const data::Catalogue& c) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"en", "Englisch"},  {"pl", "Polnisch"},   {"tr", "Türkisch"},
      {"ro", "Rumänisch"}, {"uk", "Ukrainisch"}, {"ar", "Arabisch"}};
  std::string out = "Deutsch";
  for (const auto& [code, name] : kNames) {
    if (c.Translations.contains(code)) out += ", " + std::string(name);
  }
  for (const auto& [code, translation] : c.Translations) {
    const bool named = std::any_of(std::begin(kNames), std::end(kNames),
                                   [&](const auto& n) { return n.first == code; });
    if (!named) out += ", " + code;
  }
  return out;
}

// The topic the form shows chosen: the fixed one; before the first code what the page
// showed last, else the one taken last while it is still a catalogue, else none (a choice
// to make); the built-in one where there are no catalogue files.
std::string formTopic(const State& state, const OpenBriefing& open) {
  if (open.TopicFixed()) return open.catalogue;
  if (state.catalogues.Topics().empty()) return "";
  if (open.shownTopic &&
      (*open.shownTopic == kNoTopicChosen || state.catalogues.Find(*open.shownTopic))) {
    return *open.shownTopic;
  }
  if (!state.lastTopic.empty() && state.catalogues.Find(state.lastTopic)) return state.lastTopic;
  return std::string(kNoTopicChosen);
}

}  // namespace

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
    chosenName = formTopic(state, *open);
    topicTitle = OpenTopicTitle(state, *open);
    room = RoomView(state.rooms.OfBriefing(open->id), "");
  }
  // Without catalogue files the form stays as it was: the built-in topic alone, no
  // languages named.
  const bool catalogues = !state.catalogues.Topics().empty();
  Value::List topics;
  std::string chosenLanguages;
  const auto offer = [&](const data::Catalogue& c) {
    const bool selected = c.Name == chosenName;
    const std::string languages = catalogues ? topicLanguages(c) : "";
    if (selected) chosenLanguages = languages;
    topics.push_back(Value(Value::Record{{"Name", Value(c.Name)},
                                         {"Title", Value(c.Title)},
                                         {"Selected", Value(selected)},
                                         {"Languages", Value(languages)}}));
  };
  for (const auto& c : state.catalogues.Topics()) offer(*c);
  // The sample sums stay offered, last.
  offer(*data::BuiltInCatalogue());
  Value::Record record;
  for (const auto& e : view.AsRecord()) record.emplace_back(std::string(e.name), e.value);
  record.emplace_back("Topics", Value(std::move(topics)));
  record.emplace_back("TopicFixed", Value(fixed));
  record.emplace_back("TopicTitle", Value(std::move(topicTitle)));
  record.emplace_back("Catalogues", Value(catalogues));
  record.emplace_back("ChooseTopic", Value(chosenName == kNoTopicChosen));
  record.emplace_back("NoTopicChosen", Value(std::string(kNoTopicChosen)));
  record.emplace_back("TopicLanguages", Value(std::move(chosenLanguages)));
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
void ShowBriefingPiece(http::ResponseWriter& w, const http::Request& r, bool own,
                       std::string_view piece, const Value& data, std::string_view anchor) {
  if (!own) {
    http::Error(w,
                "Diese Seite gehört zu keiner offenen Unterweisung dieser Sitzung mehr. "
                "Bitte laden Sie die Seite neu.",
                409);
    return;
  }
  if (!FromHtmx(r)) {
    w.SetHeader("Location", "/new-briefing/#" + std::string(anchor));
    w.WriteHeader(303);
    return;
  }
  Render(w, r, {"briefing.html"}, piece, data);
}
}  // namespace server
