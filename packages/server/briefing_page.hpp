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

}  // namespace server
