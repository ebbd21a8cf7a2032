// The instructor's account and sessions. The account comes from INSTRUCTOR_USER and
// INSTRUCTOR_PASS or, when one is empty, from the terminal at start-up. A sign-in with
// the account's credentials opens a session held in memory and named by a random id in
// the cookie "session"; the instructor's routes serve only requests carrying a live one.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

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

// The Set-Cookie value that hands out session id, and the one that clears it.
std::string SessionCookie(std::string_view id);
std::string ClearedSessionCookie();

class InstructorAccess {
 public:
  explicit InstructorAccess(InstructorAccount account) : account_(std::move(account)) {}

  // Compares the credentials with the account in constant time. On a match opens a new
  // session and returns its id (64 hex digits); nullopt when they do not match or the
  // random source failed.
  [[nodiscard]] std::optional<std::string> SignIn(std::string_view user, std::string_view password);

  // Whether the request carries the cookie of a live session.
  bool SignedIn(const platform::http::Request& r) const;

  // Ends the session the request names, if any.
  void SignOut(const platform::http::Request& r);
  void End(const std::string& id);

 private:
  const InstructorAccount account_;
  mutable std::mutex mu_;  // guards sessions_ only
  std::unordered_set<std::string> sessions_;
};

// Serves next only to the signed-in instructor; anyone else gets the sign-in area
// ("content" of login.html) and nothing else happens.
platform::http::Handler InstructorOnly(InstructorAccess& access, platform::http::Handler next);

// "/logout/": ends the session, clears the cookie and shows the landing page.
platform::http::Handler Logout(InstructorAccess& access);

}  // namespace server
