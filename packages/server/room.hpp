// One link for the whole room: the instructor opens it for the session's briefing with a
// number of places, and every phone that opens "/join/<token>" gets the next number's
// code issued and used at once, exactly as if the instructor had added it and the phone
// had signed in with it. The token is unguessable; one link per briefing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/template/template.hpp"

namespace server {

inline constexpr std::string_view kJoinPrefix = "/join/";
// The most places a room link can have.
inline constexpr int kMaxRoomPlaces = 200;

struct RoomLink {
  std::string token;
  std::string briefing;  // the id of the open briefing it joins
  int limit = 0;         // places in all
  int joined = 0;        // numbers issued through it
  bool open = false;
  std::string catalogue;         // the topic chosen on the form when it was opened
  std::set<std::string> phones;  // the participant tokens of the phones that joined
  std::string Path() const { return std::string(kJoinPrefix) + token; }
};

// Guarded by the shared-state lock.
class RoomLinks {
 public:
  // Opens briefing's link with limit places (at least those joined already); a briefing
  // that had none gets one with token.
  RoomLink& Open(const std::string& briefing, int limit, std::string token);
  void Close(const std::string& briefing);
  RoomLink* OfBriefing(std::string_view briefing);
  RoomLink* OfToken(std::string_view token);

 private:
  std::map<std::string, RoomLink, std::less<>> byBriefing_;
  std::unordered_map<std::string, std::string> tokens_;  // token → briefing id
};

// The token a "/join/<token>" path names: what follows the prefix, without a trailing
// slash; empty when there is none or it holds another slash.
std::string JoinToken(std::string_view path);

// The room link as briefing.html "room" shows it: Open, Limit, Joined, Path, Error.
platform::tmpl::Value RoomView(const RoomLink* link, std::string error);

}  // namespace server
