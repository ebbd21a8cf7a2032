/*
 * Keeps the join tokens of room links and of single codes, and finds the link behind a token. A
 * room link is stored under its briefing, with a second map from token to briefing; a code's link
 * is stored under its token. Lookups return pointers into the maps, to be used only under the
 * shared-state lock.
 */
#include "packages/server/room.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "packages/server/forgetting.hpp"
#include "packages/server/random.hpp"

namespace server {

using platform::tmpl::Value;

platform::Result<std::string> NewLinkToken() {
  std::array<unsigned char, 16> bytes{};
  if (auto read = ReadRandom(bytes); !read) return std::unexpected(read.error());
  return Hex(bytes);
}

RoomLink& RoomLinks::Open(const std::string& briefing, int limit, std::string token) {
  auto [at, added] = byBriefing_.try_emplace(briefing);
  RoomLink& link = at->second;
  if (added) {
    link.briefing = briefing;
    // Only a new link takes the token; a reopened one keeps its own, so an address already shown
    // still works.
    link.token = std::move(token);
    tokens_.emplace(link.token, briefing);
  }
  // With 12 joined, a limit of 10 becomes 12: open, but full.
  link.limit = std::max(limit, link.joined);
  link.open = true;
  return link;
}

void RoomLinks::Close(const std::string& briefing) {
  // The entry stays, so a later Open revives the same token and count.
  if (auto at = byBriefing_.find(briefing); at != byBriefing_.end()) at->second.open = false;
}

RoomLink* RoomLinks::OfBriefing(std::string_view briefing) {
  const auto at = byBriefing_.find(briefing);
  return at == byBriefing_.end() ? nullptr : &at->second;
}

RoomLink* RoomLinks::OfToken(std::string_view token) {
  const auto t = tokens_.find(std::string(token));
  return t == tokens_.end() ? nullptr : OfBriefing(t->second);
}

std::string CodeLinks::Add(std::string code, std::int64_t number,
                           const std::function<bool(std::int64_t number)>& open) {
  // The first sweep comes at 128 links; if 100 survive it, the next waits for 200.
  if (links_.size() >= 2 * std::max<std::size_t>(kept_, 64)) {
    std::erase_if(links_, [&open](const auto& entry) { return !open(entry.second.number); });
    kept_ = links_.size();
  }
  auto token = NewLinkToken();
  if (!token) return "";
  links_[*token] = Link{std::move(code), number, ""};
  return *token;
}

CodeLinks::Link* CodeLinks::OfToken(std::string_view token) {
  const auto at = links_.find(std::string(token));
  return at == links_.end() ? nullptr : &at->second;
}

void CodeLinks::Forget(const std::unordered_set<std::int64_t>& numbers) {
  std::erase_if(links_,
                [&numbers](const auto& entry) { return numbers.contains(entry.second.number); });
  // Lowered too, else the next sweep would wait for a size counted from dropped links.
  kept_ = std::min(kept_, links_.size());
  ShrinkForgotten(links_);
}

std::string JoinToken(std::string_view path) {
  if (!path.starts_with(kJoinPrefix)) return "";
  std::string_view token = path.substr(kJoinPrefix.size());
  if (token.ends_with('/')) token.remove_suffix(1);
  // "/join/ab/" gives "ab"; "/join/" and "/join/a/b" give nothing.
  if (token.empty() || token.find('/') != std::string_view::npos) return "";
  return std::string(token);
}

Value RoomView(const RoomLink* link, std::string error) {
  Value::Record r;
  r.emplace_back("Open", Value(link != nullptr && link->open));
  // Without a link the view offers 20 places.
  r.emplace_back("Limit", Value(static_cast<std::int64_t>(link ? link->limit : 20)));
  r.emplace_back("Joined", Value(static_cast<std::int64_t>(link ? link->joined : 0)));
  r.emplace_back("Path", Value(link ? link->Path() : std::string()));
  r.emplace_back("Error", Value(std::move(error)));
  return Value(std::move(r));
}

}  // namespace server
