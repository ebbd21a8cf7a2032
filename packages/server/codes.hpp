// Login codes: issued for an open briefing, taken off the pending list and used by a phone;
// shared by the briefing form, the participant sign-in and the room link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/data/catalogues.hpp"
#include "packages/server/state.hpp"
#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

namespace server {

// Issues the next number's code for the open briefing, its participant to take topic
// (which fixes the briefing's topic when no code did yet, and is the one the form
// preselects from then on); returns the number. Call with the shared-state lock held.
std::int64_t IssueCode(State& state, OpenBriefing& open,
                       std::shared_ptr<const data::Catalogue> topic, const std::string& suffix);
// A QR link for code, the code of number; returns its token, empty when none could be
// drawn. Call with the shared-state lock held.
std::string NewCodeLink(State& state, const std::string& code, std::int64_t number);
// Four lowercase hex digits from the random source; "" when it fails (logged).
std::string generateUUID();
// The sign-in area saying that too many tries came from this client.
void RenderTooManyTries(platform::http::ResponseWriter& w, const platform::http::Request& r);
// The sign-in area saying that the sign-in took too long and the code still holds.
void RenderRegistrationBusy(platform::http::ResponseWriter& w, const platform::http::Request& r);
// The sign-in area saying that typed codes of the code's briefing are not taken now: the
// instructor paused them (gate kPaused) or too many wrong ones came in the last minute.
void RenderCodesHeld(platform::http::ResponseWriter& w, const platform::http::Request& r,
                     CodeBudget::Gate gate);
// The open briefing that issued the number a typed code names (before its first "-"),
// nullptr when none does. Call with the shared-state lock held.
OpenBriefing* BriefingOfCode(State& state, std::string_view l);
// Removes the first entry equal to l, keeping the order; false when there is none.
// Call with the shared-state lock held.
bool loginIsCorrect(std::string_view l, std::vector<std::string>& logins);
// The participant whose ID is the number before the code's first "-".
[[nodiscard]] platform::Result<types::Participant> newParticipant(std::string_view l);
// Uses the code l, already taken off the pending list, for the phone of r: the participant
// is made, bound to the phone's token, handed to the registration loop and marked signed
// in, and the cookie set. Returns the participant's number, or 0 with the answer written:
// 500 when the loop has stopped; the sign-in area, the code pending again, when the loop
// did not take the participant within the state's registration wait.
std::int64_t UseCode(State& state, Queue& queue, platform::http::ResponseWriter& w,
                     const platform::http::Request& r, const std::string& l,
                     const std::string& token);

}  // namespace server
