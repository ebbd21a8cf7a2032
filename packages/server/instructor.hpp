// The instructor's account and sessions. The account comes from INSTRUCTOR_USER and
// INSTRUCTOR_PASS or, when one is empty, from the terminal at start-up. A sign-in with
// the account's credentials opens a session held in memory and named by a random id in
// the cookie "session"; the instructor's routes serve only requests carrying a live one.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "packages/server/render.hpp"
#include "packages/server/throttle.hpp"

#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

namespace server {

struct InstructorAccount {
  std::string user;
  std::string password;
};

// The account from the environment, asking at the terminal (input on in, prompts on
// out) for what is missing: "Ausbilder Benutzer: ", then "Ausbilder Passwort: " with
// echo off. The user name is trimmed; a password from the environment is taken as it
// stands, a typed one trimmed. An empty user name or password is refused.
[[nodiscard]] platform::Result<InstructorAccount> GetInstructorAccount(int in = 0, int out = 1);

// Whether attempt equals secret, in time that depends only on the attempt's length.
bool ConstantTimeEqual(std::string_view attempt, std::string_view secret);

inline constexpr std::string_view kSessionCookie = "session";

// The instructor session a request comes from, by the id its cookie carries; empty without
// one. What is kept per session (its open briefing) is kept under this id, in memory only.
std::string SessionOf(const platform::http::Request& r);

// The Set-Cookie value that hands out session id, and the one that clears it; with
// secure (the request came over HTTPS) the browser sends it over HTTPS only.
std::string SessionCookie(std::string_view id, bool secure = false);
std::string ClearedSessionCookie(bool secure = false);

// How long a session lives: it ends after idle without a request, and whole after its
// sign-in, whatever its use.
struct SessionLifetimes {
  std::chrono::seconds idle = std::chrono::hours(12);
  std::chrono::seconds whole = std::chrono::hours(24);
};

class InstructorAccess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InstructorAccess(InstructorAccount account, SessionLifetimes lifetimes = {},
                            std::function<Clock::time_point()> now = Clock::now)
      : account_(std::move(account)), lifetimes_(lifetimes), now_(std::move(now)) {}

  // Compares the credentials with the account in constant time. On a match opens a new
  // session and returns its id (64 hex digits); nullopt when they do not match or the
  // random source failed.
  [[nodiscard]] std::optional<std::string> SignIn(std::string_view user, std::string_view password);

  // Whether the request carries the cookie of a live session; a live one counts as used.
  bool SignedIn(const platform::http::Request& r);
  // Why a request that is not SignedIn is refused: a session cookie that names no live
  // session means the session ended; none, that there never was one.
  static Refusal NotSignedIn(const platform::http::Request& r);

  // Whether session id is live, without counting as its use.
  bool Live(const std::string& id);

  // Ends the session the request names, if any.
  void SignOut(const platform::http::Request& r);
  void End(const std::string& id);

  // Wrong passwords a client may try: about five a minute.
  Throttle& PasswordTries() { return passwordTries_; }

 private:
  struct Session {
    Clock::time_point signedIn, used;
  };
  bool live(const Session& s, Clock::time_point now) const;

  const InstructorAccount account_;
  const SessionLifetimes lifetimes_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards sessions_ only
  std::unordered_map<std::string, Session> sessions_;
  Throttle passwordTries_{5, 5};
};

// Whether a request may change something for the instructor: not when the browser says
// it comes from another site or another origin of this site (Sec-Fetch-Site cross-site
// or same-site), nor when its Origin is not this Host. A request with neither header
// (curl, older browsers) may.
bool FromThisOrigin(const platform::http::Request& r);

// Serves next only to the signed-in instructor; anyone else gets the sign-in area
// ("content" of login.html) and nothing else happens.
platform::http::Handler InstructorOnly(InstructorAccess& access, platform::http::Handler next);
// The same for the routes that change something, which also refuse requests from other
// origins (FromThisOrigin) the same way.
platform::http::Handler InstructorWrites(InstructorAccess& access, platform::http::Handler next);

// "/logout/": ends the session, clears the cookie and shows the landing page; from
// another origin, the sign-in area and the session stays.
platform::http::Handler Logout(InstructorAccess& access);

}  // namespace server
