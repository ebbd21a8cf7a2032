// Every open briefing of the process. Each belongs to the instructor session that opened
// it and is named by an unguessable id that its form carries, so sessions at the same
// time never see or store each other's participants, and a page whose briefing this
// process does not hold (from before a restart, from another instance) is told apart
// from a live one. Guarded by the shared-state lock, as the briefings themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packages/server/briefing.hpp"

namespace server {

// A briefing whose numbers were all stored (or withdrawn): what a page that still names
// it is told, kept for a day.
struct ClosedBriefing {
  std::set<std::int64_t> stored, withdrawn;
  std::chrono::system_clock::time_point at;
};

class Briefings {
 public:
  using Clock = std::chrono::system_clock;

  // Every method is called with the shared-state lock held.

  // The session's open briefing; a session that has none opens one with a fresh id.
  // Counts as the session's page asking.
  OpenBriefing* Open(const std::string& session);
  // The session's open briefing, nullptr when it has none; changes nothing.
  OpenBriefing* OfSession(const std::string& session);
  // The open briefing with this id, nullptr when none is open.
  OpenBriefing* Find(std::string_view id);
  // The open briefing that issued number n, nullptr when none does any more.
  OpenBriefing* OfNumber(std::int64_t n);
  // Notes that b issued n.
  void Issued(const OpenBriefing& b, std::int64_t n);
  // Whether n was withdrawn, by an open briefing or one closed since.
  bool Withdrawn(std::int64_t n) const;

  // Where the briefing a page names stands for the session that sent it.
  enum class Standing {
    kOwn,       // the session's own open briefing
    kNone,      // the page names none and the session has no open briefing
    kTakenUp,   // open, but another session took it up since
    kOther,     // open, and another session still works on it
    kStranded,  // open, its session ended or its page is gone: it can be taken up
    kClosed,    // every number of it was stored
    kUnknown,   // not held by this process
  };
  struct Lookup {
    Standing standing = Standing::kUnknown;
    OpenBriefing* open = nullptr;            // for every open standing
    const ClosedBriefing* closed = nullptr;  // for kClosed
  };
  // id as the page sent it; an empty id (a page from before briefings had ids) stands for
  // the session's own, or, when it has none, the one it closed last. The session's own
  // counts as its page asking.
  Lookup Resolve(std::string_view id, const std::string& session);

  // Closes b once nothing of it is open or being stored any more: it leaves the open
  // briefings and its session opens a new one next time. Returns whether it closed.
  bool CloseIfDone(OpenBriefing& b);

  // The briefings of other sessions that can be taken up, the oldest first: their session
  // ended (signed out, timed out) or no page of it has asked for quiet (a lost cookie, a
  // closed laptop).
  std::vector<const OpenBriefing*> Stranded(const std::string& session) const;

  enum class TakeUpResult { kTaken, kGone, kNotStranded, kOwnInUse };
  // The session takes up briefing id, which must be stranded. Its own briefing, when it
  // holds no participant, is dropped; one that does holds the session to it (kOwnInUse).
  TakeUpResult TakeUp(std::string_view id, const std::string& session);

  // Every open briefing, for the stores waiting to be settled.
  std::vector<OpenBriefing*> All();

  // The participants are forgotten (stored or withdrawn a while ago): their numbers lead to
  // no briefing any more, and closed briefings older than closedKept are let go.
  void Forget(const std::vector<std::int64_t>& numbers);

  // Whether an instructor session is still live; every session counts as live unless
  // start-up says otherwise.
  std::function<bool(const std::string& session)> sessionLive = [](const std::string&) {
    return true;
  };
  // How long a briefing's page may stay silent (it asks for the roster every second)
  // before other sessions are offered to take it up.
  std::chrono::seconds quiet = std::chrono::minutes(5);
  std::function<Clock::time_point()> now = Clock::now;
  // How long a closed briefing is remembered for the pages that still name it: as long as
  // its participants are.
  std::chrono::seconds closedKept = std::chrono::hours(24);

 private:
  bool stranded(const OpenBriefing& b, const std::string& session) const;
  void drop(const std::string& id);
  void forgetOld();

  std::map<std::string, std::unique_ptr<OpenBriefing>, std::less<>> open_;
  std::unordered_map<std::string, std::string> sessions_;  // session → its briefing's id
  std::unordered_map<std::int64_t, std::string> numbers_;  // number → open briefing's id
  std::map<std::string, ClosedBriefing, std::less<>> closed_;
  std::unordered_map<std::string, std::string> lastClosed_;  // session → its last closed one
};

// What a page of a briefing that is not the session's is told (Kind: stored, taken-up,
// other, stranded, unknown; Text; TakeUp: the id to take up, when it can be; Stored and
// Withdrawn: a stored briefing's numbers, "3 5 8", so the page marks each line). Call with
// the shared-state lock held.
platform::tmpl::Value StaleBriefingView(const Briefings::Lookup& found);

// "Teilnehmer Nr. 5 wurde entfernt und nicht gespeichert." (or the sentence for several).
std::string WithdrawnText(const std::vector<std::int64_t>& numbers);

// The briefing id a request names: the form field "briefing", else the query's.
std::string BriefingIdOf(const platform::http::Request& r);

}  // namespace server
