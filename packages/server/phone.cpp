/*
 * Finds the participant behind a phone's cookie in two steps: the token leads to a number, the
 * number to a seat with the quiz's progress. Because the seat hangs on the number, a change of
 * phone only exchanges tokens and leaves the progress alone. Tokens left behind by such a change
 * are remembered in a map of their own. One mutex covers the maps, held through each operation so
 * that they change together.
 */
#include "packages/server/phone.hpp"

#include <array>
#include <unordered_set>
#include <utility>

#include "packages/server/forgetting.hpp"
#include "packages/server/random.hpp"

namespace server {

platform::Result<std::string> NewPhoneToken() {
  std::array<unsigned char, 32> bytes{};
  // A failed read passes its error on, so no token is made from the zeroed array.
  if (auto read = ReadRandom(bytes); !read) return std::unexpected(read.error());
  return Hex(bytes);
}

std::string ParticipantCookie(std::string_view token, bool secure) {
  // Max-Age is 12 hours. Secure is added only on request, since browsers do not send such a cookie
  // over plain HTTP.
  return std::string(kParticipantCookie) + "=" + std::string(token) +
         "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "");
}

void ParticipantPhones::Bind(const platform::http::Request& r, std::string token,
                             std::shared_ptr<types::Participant> p, std::int64_t id) {
  const std::string earlier = r.Cookie(kParticipantCookie);
  std::lock_guard lock(mu_);
  // The phone's former token ends here, but the seat it named stays. A number bound again starts
  // over with a fresh step.
  if (!earlier.empty()) tokens_.erase(earlier);
  tokens_.insert_or_assign(std::move(token), id);
  seats_.insert_or_assign(id, Seat{std::move(p), id, QuizStep{}, nullptr});
}

std::optional<ParticipantPhones::Seat> ParticipantPhones::Holder(
    const platform::http::Request& r) const {
  const std::string token = r.Cookie(kParticipantCookie);
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto t = tokens_.find(token);
  if (t == tokens_.end()) return std::nullopt;
  const auto s = seats_.find(t->second);
  if (s == seats_.end()) return std::nullopt;
  // A copy, so its step does not follow later changes. The participant is shared with other
  // holders, which is why landing.cpp reads its questions under state.mu.
  return s->second;
}

bool ParticipantPhones::Holds(const platform::http::Request& r, std::int64_t id) const {
  const std::string token = r.Cookie(kParticipantCookie);
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  const auto t = tokens_.find(token);
  return t != tokens_.end() && t->second == id;
}

// A number without a seat is ignored, so a call arriving after Forget does not bring the seat
// back. It also means Bind has to come first.
void ParticipantPhones::SetStep(std::int64_t id, QuizStep step) {
  std::lock_guard lock(mu_);
  if (auto s = seats_.find(id); s != seats_.end()) s->second.step = step;
}

void ParticipantPhones::SetTopic(std::int64_t id, std::shared_ptr<const data::Catalogue> topic) {
  std::lock_guard lock(mu_);
  if (auto s = seats_.find(id); s != seats_.end()) s->second.topic = std::move(topic);
}

void ParticipantPhones::MarkStored(const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(mu_);
  for (const std::int64_t id : ids) {
    if (auto s = seats_.find(id); s != seats_.end()) s->second.stored = true;
  }
}

bool ParticipantPhones::Stored(std::int64_t id) const {
  std::lock_guard lock(mu_);
  const auto s = seats_.find(id);
  return s != seats_.end() && s->second.stored;
}

std::vector<ParticipantPhones::Seat> ParticipantPhones::Forget(
    const std::vector<std::int64_t>& ids) {
  std::vector<Seat> out;
  std::unordered_set<std::int64_t> freed;
  std::lock_guard lock(mu_);
  for (const std::int64_t id : ids) {
    // A number listed twice is found only once, so its seat is handed out a single time.
    if (auto s = seats_.find(id); s != seats_.end()) {
      out.push_back(std::move(s->second));
      seats_.erase(s);
      freed.insert(id);
    }
  }
  // Every token naming a freed seat goes, however many the phones were given.
  if (!freed.empty()) {
    // Tokens are keyed by their text, so finding those of a number takes a pass over the whole
    // map; one pass serves all freed numbers.
    std::erase_if(tokens_, [&](const auto& t) { return freed.contains(t.second); });
    std::erase_if(moved_, [&](const auto& t) { return freed.contains(t.second); });
    ShrinkForgotten(tokens_);
    ShrinkForgotten(seats_);
    ShrinkForgotten(moved_);
  }
  return out;
}

std::size_t ParticipantPhones::Buckets() const {
  std::lock_guard lock(mu_);
  // Counts table room, not entries: erasing alone does not lower it.
  return tokens_.bucket_count() + seats_.bucket_count() + moved_.bucket_count();
}

bool ParticipantPhones::Seated(std::int64_t id) const {
  std::lock_guard lock(mu_);
  return seats_.contains(id);
}

bool ParticipantPhones::Move(const platform::http::Request& r, std::string token, std::int64_t id) {
  const std::string earlier = r.Cookie(kParticipantCookie);
  std::lock_guard lock(mu_);
  // Checked before anything changes, so false leaves the maps as they were.
  if (!seats_.contains(id)) return false;
  // Example: A names 42, B names 43, and the phone with cookie B moves to 42 under token C. A goes
  // to moved_, B is dropped, C names 42, and seat 43 stays without this phone.
  std::erase_if(tokens_, [&](const auto& t) {
    if (t.second != id) return false;
    // The same phone signing in again was not moved away from.
    if (t.first != earlier) moved_.insert_or_assign(t.first, id);
    return true;
  });
  // As at a sign-in: the phone is id from now on, whoever it held before.
  if (!earlier.empty()) {
    tokens_.erase(earlier);
    // A phone that was once moved away from and now signs in again is no longer told that it was
    // left.
    moved_.erase(earlier);
  }
  tokens_.insert_or_assign(std::move(token), id);
  return true;
}

bool ParticipantPhones::Moved(const platform::http::Request& r) const {
  const std::string token = r.Cookie(kParticipantCookie);
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  return moved_.contains(token);
}

}  // namespace server
