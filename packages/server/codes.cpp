#include "packages/server/codes.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/server/instructor.hpp"
#include "packages/server/language.hpp"
#include "packages/server/number.hpp"
#include "packages/server/random.hpp"
#include "packages/server/render.hpp"
#include "packages/types/fields.hpp"
#include "platform/http/files.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

std::int64_t IssueCode(State& state, OpenBriefing& open,
                       std::shared_ptr<const data::Catalogue> topic, const std::string& suffix) {
  if (!open.TopicFixed()) {
    open.catalogue = topic->Name;
    if (!topic->Name.empty()) state.lastTopic = topic->Name;
  }
  const std::int64_t number = ++state.participantCounter;
  std::string code = std::to_string(number) + "-" + suffix;
  state.pendingLogins.push_back(code);
  std::string scanToken = NewCodeLink(state, code, number);
  open.Issue(number, std::move(code), std::move(scanToken));
  state.briefings.Issued(open, number);
  state.codeTopics[number] = std::move(topic);
  return number;
}
std::string NewCodeLink(State& state, const std::string& code, std::int64_t number) {
  // Links of numbers no open briefing holds any more are let go.
  return state.codeLinks.Add(
      code, number, [&state](std::int64_t n) { return state.briefings.OfNumber(n) != nullptr; });
}
std::string generateUUID() {
  std::array<unsigned char, 2> bs{};
  if (auto read = ReadRandom(bs); !read) {
    const auto message = platform::Wrap("GenerateUUID: rand.Read(bs): %v\n", read.error());
    platform::log::Print(platform::text::WithoutTrailingLineFeeds(message.message));
    return "";
  }
  return Hex(bs);
}
void RenderTooManyTries(http::ResponseWriter& w, const http::Request& r) {
  RenderView(w, r, PhoneFiles(r, {"login.html"}), "content", Value("throttled"));
}
void RenderRegistrationBusy(http::ResponseWriter& w, const http::Request& r) {
  RenderView(w, r, PhoneFiles(r, {"login.html"}), "content", Value("busy"));
}
void RenderCodesHeld(http::ResponseWriter& w, const http::Request& r, CodeBudget::Gate gate) {
  RenderView(w, r, PhoneFiles(r, {"login.html"}), "content",
             Value(gate == CodeBudget::Gate::kPaused ? "paused" : "held"));
}
OpenBriefing* BriefingOfCode(State& state, std::string_view l) {
  const auto number = Atoi(l.substr(0, l.find('-')));
  return number ? state.briefings.OfNumber(*number) : nullptr;
}
bool loginIsCorrect(std::string_view l, std::vector<std::string>& logins) {
  for (auto it = logins.begin(); it != logins.end(); ++it) {
    if (*it == l) {
      logins.erase(it);
      return true;
    }
  }
  return false;
}
platform::Result<types::Participant> newParticipant(std::string_view l) {
  const std::string_view idString = l.substr(0, l.find('-'));
  auto id = Atoi(idString);
  if (!id) return platform::FailWrap("newParticipant: strconv.Atoi(idString): %v\n", id.error());
  types::Participant p;
  p.ID = *id;
  return p;
}
std::int64_t UseCode(State& state, Queue& queue, http::ResponseWriter& w, const http::Request& r,
                     const std::string& l, const std::string& token) {
  auto made = newParticipant(l);
  if (!made) {
    http::Error(
        w, platform::Wrap("GetParticipantData: newParticipant(l): %v", made.error()).message, 500);
    return 0;
  }
  const std::int64_t id = made->ID;
  auto p = std::make_shared<types::Participant>(std::move(*made));
  // Bound before the routes exist, so they never serve anyone but this phone.
  state.phones.Bind(r, token, p, id);
  // Outside the lock: the send returns once the loop has registered the quiz routes, so
  // the page sent next never points to a route that does not exist yet.
  switch (queue.SendWithin(p, state.registrationWait)) {
    case platform::sync::Handed::kDelivered:
      break;
    case platform::sync::Handed::kClosed:
      http::Error(w, "GetParticipantData: the registration of the quiz has stopped", 500);
      return 0;
    case platform::sync::Handed::kTimedOut: {
      // Withdrawn untaken, so no quiz exists for it: its seat goes (a seat means a quiz, and
      // a code for a seated number moves the quiz), the code is pending again while its
      // briefing is open, and the phone is told to try once more.
      state.phones.Forget({id});
      bool kept = false;
      {
        std::lock_guard lock(state.mu);
        if (state.briefings.OfNumber(id) != nullptr) {
          state.pendingLogins.push_back(l);
          kept = true;
        }
      }
      platform::log::Print(
          "GetParticipantData: the registration of the quiz did not take "
          "participant " +
          std::to_string(id) + " within " + std::to_string(state.registrationWait.count()) + " ms" +
          (kept ? "; the code stays pending" : ""));
      RenderRegistrationBusy(w, r);
      return 0;
    }
  }
  {
    std::lock_guard lock(state.mu);
    if (OpenBriefing* open = state.briefings.OfNumber(id)) open->SignedIn(id);
  }
  w.AddHeader("Set-Cookie", ParticipantCookie(token, r.secure));
  return id;
}
}  // namespace server
