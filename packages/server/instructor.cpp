#include "packages/server/instructor.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "packages/server/language.hpp"
#include "packages/server/random.hpp"
#include "packages/server/render.hpp"
#include "platform/http/text.hpp"
#include "platform/log/log.hpp"
#include "platform/term/term.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;

namespace {

// Prompts are best effort: a terminal that cannot be written to still gets read.
void prompt(int fd, std::string_view text) { (void)platform::term::WriteAll(fd, text); }

// Standard input goes through the process-wide reader, so lines typed ahead for the
// database account's prompts are not lost.
platform::Result<std::string> readLine(int fd) {
  if (fd == 0) return platform::term::ReadStdinLine();
  platform::term::LineReader reader(fd);
  return reader.ReadLine();
}

platform::Result<std::string> instructorUser(int in, int out) {
  std::string user = platform::text::Getenv("INSTRUCTOR_USER");
  if (user.empty()) {
    prompt(out, "Ausbilder Benutzer: ");
    auto line = readLine(in);
    if (!line)
      return platform::FailWrap("getInstructorUser: term.ReadStdinLine(): %v", line.error());
    user = std::move(*line);
  }
  return std::string(platform::text::TrimSpace(user));
}

platform::Result<std::string> instructorPassword(int in, int out) {
  std::string password = platform::text::Getenv("INSTRUCTOR_PASS");
  if (!password.empty()) return password;
  prompt(out, "Ausbilder Passwort: ");
  auto line = platform::term::ReadPassword(in);
  if (!line) {
    return platform::FailWrap("getInstructorPassword: term.ReadPassword(stdin): %v", line.error());
  }
  // The typed line was not echoed, so neither was its line feed.
  prompt(out, "\n");
  return std::string(platform::text::TrimSpace(*line));
}

}  // namespace

platform::Result<InstructorAccount> GetInstructorAccount(int in, int out) {
  auto user = instructorUser(in, out);
  if (!user)
    return platform::FailWrap("GetInstructorAccount: getInstructorUser(): %v", user.error());
  auto password = instructorPassword(in, out);
  if (!password) {
    return platform::FailWrap("GetInstructorAccount: getInstructorPassword(): %v",
                              password.error());
  }
  if (user->empty() || password->empty()) {
    return platform::Fail(
        "GetInstructorAccount: the instructor account needs a user name and a password "
        "(INSTRUCTOR_USER, INSTRUCTOR_PASS)\n");
  }
  return InstructorAccount{std::move(*user), std::move(*password)};
}

bool ConstantTimeEqual(std::string_view attempt, std::string_view secret) {
  // Every byte of the attempt is compared, against the secret repeated, so the time
  // says nothing about where they differ or how long the secret is.
  volatile unsigned char diff = attempt.size() == secret.size() ? 0 : 1;
  if (secret.empty()) return attempt.empty();
  for (std::size_t i = 0; i < attempt.size(); ++i) {
    diff = diff | static_cast<unsigned char>(attempt[i] ^ secret[i % secret.size()]);
  }
  return diff == 0;
}

std::string SessionCookie(std::string_view id, bool secure) {
  return std::string(kSessionCookie) + "=" + std::string(id) +
         "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

std::string ClearedSessionCookie(bool secure) {
  return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
         (secure ? "; Secure" : "");
}

std::optional<std::string> InstructorAccess::SignIn(std::string_view user,
                                                    std::string_view password) {
  // Both compared whatever the first gives, so the time does not tell which was wrong.
  const bool userOk = ConstantTimeEqual(user, account_.user);
  const bool passwordOk = ConstantTimeEqual(password, account_.password);
  if (!(userOk && passwordOk)) return std::nullopt;
  std::array<unsigned char, 32> bytes{};
  if (auto read = ReadRandom(bytes); !read) {
    // The operator has to know why a right password is refused.
    platform::log::Print(
        platform::Wrap("SignIn: session id: ReadRandom(): %v", read.error()).message);
    return std::nullopt;
  }
  std::string id = Hex(bytes);
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& entry) { return !live(entry.second, now); });
  sessions_.insert_or_assign(id, Session{now, now});
  return id;
}

bool InstructorAccess::live(const Session& s, Clock::time_point now) const {
  return now - s.used < lifetimes_.idle && now - s.signedIn < lifetimes_.whole;
}

bool InstructorAccess::SignedIn(const http::Request& r) {
  const std::string id = r.Cookie(kSessionCookie);
  if (id.empty()) return false;
  const auto now = now_();
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  if (!live(it->second, now)) {
    sessions_.erase(it);
    return false;
  }
  it->second.used = now;
  return true;
}

bool InstructorAccess::Live(const std::string& id) {
  if (id.empty()) return false;
  const auto now = now_();
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(id);
  return it != sessions_.end() && live(it->second, now);
}

Refusal InstructorAccess::NotSignedIn(const http::Request& r) {
  return r.Cookie(kSessionCookie).empty() ? Refusal::kSession : Refusal::kSessionEnded;
}

std::string SessionOf(const http::Request& r) { return r.Cookie(kSessionCookie); }

void InstructorAccess::SignOut(const http::Request& r) { End(r.Cookie(kSessionCookie)); }

void InstructorAccess::End(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

bool FromThisOrigin(const http::Request& r) {
  const std::string_view site = r.Header("Sec-Fetch-Site");
  // Header values' tokens are compared as the browser might spell them.
  if (platform::http::text::EqualFold(site, "cross-site") ||
      platform::http::text::EqualFold(site, "same-site")) {
    return false;
  }
  const std::string_view origin = r.Header("Origin");
  if (origin.empty()) return true;
  // "scheme://host[:port]" against Host: the scheme is left out, since behind a TLS proxy
  // this server may not know it.
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and the like
  const std::string_view host = r.Header("Host");
  return !host.empty() && platform::http::text::EqualFold(origin.substr(sep + 3), host);
}

namespace {
http::Handler guarded(InstructorAccess& access, http::Handler next, bool writes) {
  return
      [&access, next = std::move(next), writes](http::ResponseWriter& w, const http::Request& r) {
        // A change from another site is refused as such, signed in or not.
        if (writes && !FromThisOrigin(r)) {
          RenderSignIn(w, r, Refusal::kOtherSite);
          return;
        }
        if (!access.SignedIn(r)) {
          RenderSignIn(w, r, InstructorAccess::NotSignedIn(r));
          return;
        }
        next(w, r);
      };
}
}  // namespace

http::Handler InstructorOnly(InstructorAccess& access, http::Handler next) {
  return guarded(access, std::move(next), false);
}

http::Handler InstructorWrites(InstructorAccess& access, http::Handler next) {
  return guarded(access, std::move(next), true);
}

http::Handler Logout(InstructorAccess& access) {
  return [&access](http::ResponseWriter& w, const http::Request& r) {
    if (!FromThisOrigin(r)) {
      RenderSignIn(w, r, Refusal::kOtherSite);
      return;
    }
    access.SignOut(r);
    w.AddHeader("Set-Cookie", ClearedSessionCookie(r.secure));
    Render(w, r, PhoneFiles(r, {"index.html", "login.html", "layout.html"}), "");
  };
}

}  // namespace server
