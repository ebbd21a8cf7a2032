// The briefing page as the form and the submission show it: the session's open briefing with
// its topics, and a notice beside or above it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/server/render.hpp"
#include "packages/server/state.hpp"
#include "platform/http/http.hpp"
#include "platform/template/template.hpp"

namespace server {

// The session's open briefing as the form shows it, with the catalogues to choose from.
platform::tmpl::Value BriefingFormView(State& state, const platform::http::Request& r);
// Shows the notice of briefing.html or the table page: to htmx beside the save button; to a
// whole load above the session's own form.
void ShowBriefingNotice(platform::http::ResponseWriter& w, const platform::http::Request& r,
                        State& state, std::string_view notice, const platform::tmpl::Value& data,
                        const std::vector<std::string>& files = TableFiles());
// A page of a briefing that is not the session's: htmx puts the notice beside the save
// button; a whole load gets the session's own form with the notice above it.
void ShowStaleBriefing(platform::http::ResponseWriter& w, const platform::http::Request& r,
                       State& state, const platform::tmpl::Value& stale);

// Shows piece of briefing.html, the answer to a button of the briefing page that htmx swaps
// in: a page whose briefing is not the session's (own false) gets 409 and a word to reload;
// a whole load goes back to the form at anchor.
void ShowBriefingPiece(platform::http::ResponseWriter& w, const platform::http::Request& r,
                       bool own, std::string_view piece, const platform::tmpl::Value& data,
                       std::string_view anchor);

}  // namespace server
