// The participant's phone. A sign-in hands the phone a random token in the cookie
// "participant"; the token names the participant the phone signed in as, and only
// requests carrying it reach that participant's quiz. Beside each participant it keeps
// the step its phone was last shown, so "/" can show that step again after a reload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packages/data/catalogues.hpp"
#include "packages/types/types.hpp"
#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

namespace server {

inline constexpr std::string_view kParticipantCookie = "participant";

// What login.html's "content" is given for a phone whose sign-in this process does not
// know (lost with a restart).
inline constexpr std::string_view kSignInLost = "lost";

// A fresh token: 32 bytes of the random source in hex.
[[nodiscard]] platform::Result<std::string> NewPhoneToken();

// The Set-Cookie value that hands the token to the phone. It lasts the working day, so
// a browser closed and opened again comes back to the quiz. Secure when the sign-in came
// over HTTPS, so the token is never sent in the clear afterwards.
std::string ParticipantCookie(std::string_view token, bool secure = false);

// Where a participant's quiz stands, as its phone last saw it.
struct QuizStep {
  enum class Kind { Names, Question, Retry, Passed };
  Kind kind = Kind::Names;
  std::size_t question = 0;  // the question shown, for Kind::Question
};

class ParticipantPhones {
 public:
  // Binds token to p, starting at the name form, and forgets the token the request
  // carried before: that phone is p from now on.
  void Bind(const platform::http::Request& r, std::string token,
            std::shared_ptr<types::Participant> p, std::int64_t id);

  struct Seat {
    std::shared_ptr<types::Participant> participant;
    std::int64_t id = 0;
    QuizStep step;
    std::shared_ptr<const data::Catalogue> topic;  // where its questions come from
    bool stored = false;  // its briefing was stored: the quiz is over for good
  };
  // The participant the request's token names, with its step; nullopt without a known token.
  std::optional<Seat> Holder(const platform::http::Request& r) const;
  // Whether the request's token names participant id.
  bool Holds(const platform::http::Request& r, std::int64_t id) const;

  // Records the step participant id was shown last.
  void SetStep(std::int64_t id, QuizStep step);
  // Records the catalogue participant id's quiz was given.
  void SetTopic(std::int64_t id, std::shared_ptr<const data::Catalogue> topic);
  // The participants were stored: their phones say so from their next page on.
  void MarkStored(const std::vector<std::int64_t>& ids);
  // Whether participant id was stored.
  bool Stored(std::int64_t id) const;
  // Frees the seats of the participants and every token naming them; returns the seats,
  // so the caller lets go of what they hold outside this lock.
  std::vector<Seat> Forget(const std::vector<std::int64_t>& ids);

  // Whether participant id's code was used: it has a seat, and its quiz exists.
  bool Seated(std::int64_t id) const;
  // The buckets its maps hold: what a sweep gives back shows here.
  std::size_t Buckets() const;
  // Moves participant id with its seat (names, step, topic) to token, the phone of r; every
  // other token that held it stops reaching it and is told it was moved. False when id
  // has no seat.
  bool Move(const platform::http::Request& r, std::string token, std::int64_t id);
  // Whether the request's token held a participant that was moved to another phone.
  bool Moved(const platform::http::Request& r) const;

 private:
  mutable std::mutex mu_;                                 // guards the three maps only
  std::unordered_map<std::string, std::int64_t> tokens_;  // token → participant number
  std::unordered_map<std::int64_t, Seat> seats_;          // participant number → seat
  std::unordered_map<std::string, std::int64_t> moved_;   // token → the participant that moved
};

}  // namespace server
