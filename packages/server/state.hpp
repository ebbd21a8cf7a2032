// The state every road of the server shares: counters, pending codes, open briefings,
// phones, throttles and room links, and the queue to the registration loop; and the
// briefing a request of an instructor session works on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/data/catalogues.hpp"
#include "packages/server/briefings.hpp"
#include "packages/server/forgetting.hpp"
#include "packages/server/phone.hpp"
#include "packages/server/room.hpp"
#include "packages/server/stores.hpp"
#include "packages/server/throttle.hpp"
#include "packages/types/types.hpp"
#include "platform/http/http.hpp"
#include "platform/sync/rendezvous.hpp"

namespace server {

// What the handlers share. mu guards the counter, the pending-login list, the open
// briefing and every field of every participant handed to the quiz; it is held only for
// short reads and updates, never while waiting on the hand-off queue, the database or
// the network.
struct State {
  std::mutex mu;
  std::int64_t participantCounter = 0;  // the number of the last login code issued
  std::vector<std::string> pendingLogins;
  // The topics of catalogues/, set at start-up before any thread runs and never changed
  // afterwards: read without the lock.
  data::Catalogues catalogues;
  // Which phone holds which participant, and the step each was shown; locked on its own.
  ParticipantPhones phones;
  // Wrong login codes a client may try: about ten a minute, so a pending code takes days
  // to guess. Locked on its own.
  Throttle codeTries{10, 10};
  // The open briefings, each of the instructor session working on it, with the numbers it
  // issued and has not stored yet.
  Briefings briefings;
  // The briefing stored last (its participants left out): the next form starts with its
  // instructor, state and location.
  types::Briefing lastStored;
  // The room links of the open briefings, by briefing.
  RoomLinks rooms;
  // Stores a submission answered before they ended, by the ticket its page asks with.
  StoreOutcomes stores;
  // The QR link of every code issued, until its briefing is no longer open.
  CodeLinks codeLinks;
  // The catalogue each issued code's participant takes, by number, until the code is used.
  std::map<std::int64_t, std::shared_ptr<const data::Catalogue>> codeTopics;
  // The participants stored or withdrawn, to be forgotten a day later; locked on its own.
  Forgetting forgetting;
  // How long a sign-in waits for the registration loop to take its participant before it
  // gives up and keeps the code for another try. The loop takes one in well under a
  // millisecond; only a wedged loop makes a phone wait this long.
  std::chrono::milliseconds registrationWait{10'000};
  // The catalogue file this Quendral's instructors took last (its name; empty before the
  // first, and the built-in sums never count): read from the stored topics at start-up,
  // then set by every briefing's first code. The form preselects it, so nobody briefs the
  // sample sums by accident.
  std::string lastTopic;
};

// The value of the briefing form's first choice while no topic is chosen: never a topic's
// name (those are file names, and a file whose name starts with "." is none).
inline constexpr std::string_view kNoTopicChosen = ".";

// Sign-in hands each new participant to the registration loop; a send returns once the
// loop has registered the participant's quiz routes, or has not taken it in time.
using Queue = platform::sync::Rendezvous<std::shared_ptr<types::Participant>>;

// The briefing a request of the session works on: the one its page names when that is the
// session's own; for a page naming none, the session's own, opened when it has none.
// nullptr when the page names a briefing that is not the session's (found says where it
// stands). Call with the shared-state lock held.
OpenBriefing* OwnBriefing(State& state, const platform::http::Request& r, Briefings::Lookup& found);

// The title of the topic the briefing's first code fixed; empty while no code is open.
// Call with the shared-state lock held.
std::string OpenTopicTitle(const State& state, const OpenBriefing& open);

}  // namespace server
