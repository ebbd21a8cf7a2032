// What the quiz's pages show, also on the landing page of a phone that holds a participant:
// a question in the phone's language and a round's results.
#pragma once

#include <cstddef>

#include "packages/data/catalogues.hpp"
#include "packages/server/values.hpp"
#include "packages/types/types.hpp"
#include "platform/http/http.hpp"
#include "platform/template/template.hpp"

namespace server {

// What results.html shows of p's round (Wrong, Many, Waiting; see the template): the
// numbers from 1 of the questions not right yet, and whether a passed round waits for its
// briefing to be stored. Call with the shared-state lock held.
platform::tmpl::Value ResultsView(const types::Participant& p);
// Puts question k in the phone's language into d: the texts of d.Q (the participant's
// copy; its IDs and choice stay) and d.Topic where topic has that language, d.Lang the
// language they are in; and d.Picked, whether d.Q's choice is one the phone sent.
void TranslateQuestion(const data::Catalogue& topic, const platform::http::Request& r,
                       std::size_t k, questionData& d);

}  // namespace server
