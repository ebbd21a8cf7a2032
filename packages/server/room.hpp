// One link for the whole room: the instructor opens it for the session's briefing with a
// number of places, and every phone that opens "/join/<token>" gets the next number's
// code issued and used at once, exactly as if the instructor had added it and the phone
// had signed in with it. The token is unguessable; one link per briefing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/error/error.hpp"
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

// The QR link of each issued code: "/join/<token>" signs a phone in with the code without
// typing it, and so without spending a try of the client's. The token is unguessable.
// Guarded by the shared-state lock.
class CodeLinks {
 public:
  struct Link {
    std::string code;
    std::int64_t number = 0;
    std::string phone;  // the participant token of the phone that signed in through it
  };
  // A new link for the code of number; returns its token, empty when the random source
  // failed (the code's QR then fills the sign-in field as a typed code). First drops the
  // links of numbers for which open is false, once there are twice as many as were kept.
  std::string Add(std::string code, std::int64_t number,
                  const std::function<bool(std::int64_t number)>& open);
  Link* OfToken(std::string_view token);
  // Drops the links of the numbers, forgotten with their participants.
  void Forget(const std::unordered_set<std::int64_t>& numbers);

 private:
  std::unordered_map<std::string, Link> links_;
  std::size_t kept_ = 0;  // links after the last sweep
};

// The token a "/join/<token>" path names: what follows the prefix, without a trailing
// slash; empty when there is none or it holds another slash.
std::string JoinToken(std::string_view path);

// 16 bytes of the random source in hex: no one guesses a room's link or a code's.
[[nodiscard]] platform::Result<std::string> NewLinkToken();

// The room link as briefing.html "room" shows it: Open, Limit, Joined, Path, Error.
platform::tmpl::Value RoomView(const RoomLink* link, std::string error);

}  // namespace server
