// The quiz of each participant: the registration loop's routes "/display-question-N-k/", the
// answers and the results, and what a phone asks once it passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "packages/data/catalogues.hpp"
#include "packages/server/state.hpp"
#include "platform/error/error.hpp"
#include "platform/http/http.hpp"
#include "platform/http/router.hpp"

namespace server {

// The path of route k of participant id: "/display-question-<id>-<k>/".
std::string QuestionRoute(std::int64_t id, std::size_t k);
// The registration loop's work for one participant: a fresh copy of its briefing's
// catalogue of n questions, then the routes "/display-question-N-0/" … "-n/".
void RegisterQuiz(platform::http::Router& router, State& state,
                  const std::shared_ptr<types::Participant>& p);
// Serves route k of participant p (number id) only to the phone that holds p; any other
// request gets what an unregistered path gets, the landing page, and changes nothing.
// Remembers the step each successful answer shows, for the landing page.
platform::http::Handler ParticipantOnly(State& state, std::shared_ptr<types::Participant> p,
                                        std::int64_t id, std::size_t k,
                                        platform::http::Handler next);
// Route k of participant p: takes the name (k = 0) or the answer to question k-1. topic
// is the catalogue p's questions were copied from; its title heads the page.
platform::http::Handler DisplayQuestion(
    State& state, std::size_t k, std::shared_ptr<types::Participant> p,
    std::shared_ptr<const data::Catalogue> topic = data::BuiltInCatalogue());
// "/phone-stored/": asked every few seconds by a phone that passed; once its participant
// is stored, the notice that says so (to replace the waiting one), else 204 and nothing.
platform::http::Handler PhoneStored(State& state);
// "/phone-typing/": the name form's fields as the phone types them, so the instructor's
// roster shows each name while it is typed; 204 and nothing else. Taken only while the
// phone's step is its name form.
platform::http::Handler PhoneTyping(State& state);
// The last route, n: takes the last answer and shows the result.
platform::http::Handler DisplayTestResults(
    State& state, std::shared_ptr<types::Participant> p,
    std::shared_ptr<const data::Catalogue> topic = data::BuiltInCatalogue());
// Stores the field "answer" as Chosen of question idx. Call with the shared-state lock
// held; on failure nothing changes.
[[nodiscard]] platform::Result<void> readAnswer(const platform::http::Request& r,
                                                types::Participant& p, std::size_t idx);

}  // namespace server
