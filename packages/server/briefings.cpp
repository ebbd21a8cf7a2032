/*
 * Holds the process's briefings in maps: open_ owns the open ones, and sessions_, numbers_ and
 * lastClosed_ refer to a briefing by its id, not by pointer, so an outdated entry ends in a failed
 * lookup. Open creates a briefing, Issued adds its numbers, and CloseIfDone turns it into a
 * ClosedBriefing and drops the object. Resolve weighs the id a page sent against these maps, and
 * StaleBriefingView turns the outcome into the German text for the page. Old entries are cleared
 * only when Open makes a new briefing or Forget is called. The pointers handed out are borrowed
 * and end with drop.
 */
#include "packages/server/briefings.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "packages/server/briefing.hpp"
#include "packages/server/forgetting.hpp"
#include "packages/server/random.hpp"
#include "platform/http/form.hpp"
#include "platform/log/log.hpp"

namespace server {

using platform::tmpl::Value;

namespace {
// 16 bytes of the random source: an id no page can guess. Should the source fail, the
// briefing still opens, under an id made of this process and the time: unique, though
// guessable, which the owner check makes harmless (a page of another session stores
// nothing whatever id it names).
std::string newBriefingId() {
  // Sixteen bytes give 32 hex digits. The fallback starts with "p", which is no hex digit, so the
  // two kinds of id can't coincide.
  std::array<unsigned char, 16> bytes{};
  if (auto read = ReadRandom(bytes); !read) {
    platform::log::Print(
        platform::Wrap("OpenBriefing: briefing id: ReadRandom(): %v", read.error()).message);
    // Keeps two fallback ids apart when they are made within the same clock tick.
    static std::atomic<std::uint64_t> made{0};
    return "p" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
           std::to_string(++made);
  }
  return Hex(bytes);
}
}  // namespace

// Goes from session to id to briefing; a miss at either step gives nullptr.
OpenBriefing* Briefings::OfSession(const std::string& session) {
  const auto s = sessions_.find(session);
  if (s == sessions_.end()) return nullptr;
  const auto b = open_.find(s->second);
  return b == open_.end() ? nullptr : b->second.get();
}

OpenBriefing* Briefings::Open(const std::string& session) {
  const auto at = now();
  if (OpenBriefing* b = OfSession(session)) {
    b->seen = at;
    return b;
  }
  std::string id = newBriefingId();
  // Runs before the new briefing is in open_: it has no topic and nothing unsettled yet, so with a
  // session that is not live the sweep would drop it and leave the returned pointer dangling.
  forgetOld();
  auto b = std::make_unique<OpenBriefing>();
  b->id = id;
  b->owner = session;
  b->opened = b->seen = at;
  // Taken before the move; the object stays at its address when open_ takes over the ownership.
  OpenBriefing* out = b.get();
  open_.emplace(id, std::move(b));
  sessions_[session] = std::move(id);
  return out;
}

OpenBriefing* Briefings::Find(std::string_view id) {
  const auto b = open_.find(id);
  return b == open_.end() ? nullptr : b->second.get();
}

OpenBriefing* Briefings::OfNumber(std::int64_t n) {
  const auto at = numbers_.find(n);
  if (at == numbers_.end()) return nullptr;
  const auto b = open_.find(at->second);
  return b == open_.end() ? nullptr : b->second.get();
}

void Briefings::Issued(const OpenBriefing& b, std::int64_t n) { numbers_[n] = b.id; }

// A number still in numbers_ is judged by its open briefing alone. Closing removes the numbers
// from there, so the closed briefings are searched only for numbers that lead to no open one.
bool Briefings::Withdrawn(std::int64_t n) const {
  if (const auto at = numbers_.find(n); at != numbers_.end()) {
    const auto b = open_.find(at->second);
    return b != open_.end() && b->second->Withdrawn(n);
  }
  return std::any_of(closed_.begin(), closed_.end(),
                     [n](const auto& c) { return c.second.withdrawn.contains(n); });
}

// A session's own briefing is never stranded for it. With quiet at five minutes, one last seen at
// 12:00:00 counts as stranded from 12:05:00 on, even if its session is still live.
bool Briefings::stranded(const OpenBriefing& b, const std::string& session) const {
  if (b.owner == session) return false;
  return !sessionLive(b.owner) || now() - b.seen >= quiet;
}

Briefings::Lookup Briefings::Resolve(std::string_view id, const std::string& session) {
  Lookup out;
  if (id.empty()) {
    out.open = OfSession(session);
    out.standing = out.open ? Standing::kOwn : Standing::kNone;
    if (out.open) {
      out.open->seen = now();
    } else if (const auto last = lastClosed_.find(session); last != lastClosed_.end()) {
      // A page sent again after its briefing was stored is told so.
      if (const auto c = closed_.find(last->second); c != closed_.end()) {
        out.standing = Standing::kClosed;
        out.closed = &c->second;
      }
    }
    return out;
  }
  // The order of the cases matters: stranded comes before taken up, so a briefing whose new
  // session has also gone silent is offered again. Only the owner's page renews seen; a foreign
  // page that keeps asking does not hold the briefing back from being taken up.
  if (const auto b = open_.find(id); b != open_.end()) {
    out.open = b->second.get();
    if (out.open->owner == session) {
      out.standing = Standing::kOwn;
      out.open->seen = now();
    } else if (stranded(*out.open, session)) {
      out.standing = Standing::kStranded;
    } else if (out.open->takenUp != Clock::time_point{}) {
      out.standing = Standing::kTakenUp;
    } else {
      out.standing = Standing::kOther;
    }
    return out;
  }
  if (const auto c = closed_.find(id); c != closed_.end()) {
    out.standing = Standing::kClosed;
    out.closed = &c->second;
    return out;
  }
  return out;
}

// On true, b has been destroyed and the caller must not touch it again; on false nothing has
// changed.
bool Briefings::CloseIfDone(OpenBriefing& b) {
  if (!b.Done()) return false;
  ClosedBriefing c;
  c.stored = b.StoredNumbers();
  for (const auto& p : b.Participants()) {
    if (p.withdrawn) c.withdrawn.insert(p.number);
  }
  c.at = now();
  // A copy, because drop destroys the briefing that b.id lives in. The owner is read before drop
  // for the same reason.
  const std::string id = b.id;
  closed_.insert_or_assign(id, std::move(c));
  lastClosed_[b.owner] = id;
  drop(id);
  return true;
}

// Removes the briefing with the numbers and the session entry that lead to it. Erasing a number
// that is not there does nothing, so the two lists of numbers may overlap.
void Briefings::drop(const std::string& id) {
  const auto b = open_.find(id);
  if (b == open_.end()) return;
  for (const auto& p : b->second->Participants()) numbers_.erase(p.number);
  for (const std::int64_t n : b->second->StoredNumbers()) numbers_.erase(n);
  // The session may point to another briefing by now; that entry has to stay.
  if (const auto s = sessions_.find(b->second->owner); s != sessions_.end() && s->second == id) {
    sessions_.erase(s);
  }
  // Comes last because id may be a reference into this very briefing, as when TakeUp passes
  // own->id.
  open_.erase(b);
}

void Briefings::forgetOld() {
  const auto at = now();
  std::erase_if(closed_, [&](const auto& c) { return at - c.second.at >= closedKept; });
  // Needs closed_ already thinned out: an entry goes when the briefing it names is gone from
  // there.
  std::erase_if(lastClosed_, [&](const auto& l) { return !closed_.contains(l.second); });
  // A briefing whose session ended with nothing of it open (no participant, or every
  // code withdrawn) holds nothing to take up.
  std::vector<std::string> empty;
  // The ids are collected first, since drop erases from open_ and would invalidate the iterator of
  // this loop.
  for (const auto& [id, b] : open_) {
    if (!b->TopicFixed() && b->Unsettled().empty() && !sessionLive(b->owner)) empty.push_back(id);
  }
  for (const auto& id : empty) drop(id);
}

// Only the way from number to briefing is cut; the briefing itself stays open.
void Briefings::Forget(const std::vector<std::int64_t>& numbers) {
  for (const std::int64_t n : numbers) numbers_.erase(n);
  ShrinkForgotten(numbers_);
  forgetOld();
}

std::vector<const OpenBriefing*> Briefings::Stranded(const std::string& session) const {
  std::vector<const OpenBriefing*> out;
  for (const auto& [id, b] : open_) {
    if (b->TopicFixed() && stranded(*b, session)) out.push_back(b.get());
  }
  // open_ is sorted by id, which says nothing about age.
  std::sort(out.begin(), out.end(),
            [](const OpenBriefing* a, const OpenBriefing* b) { return a->opened < b->opened; });
  return out;
}

// The refusals come before the first change, so a refused call leaves both briefings as they were.
// Asking again for a briefing the session already owns gives kTaken and keeps the first takenUp
// time.
Briefings::TakeUpResult Briefings::TakeUp(std::string_view id, const std::string& session) {
  const auto b = open_.find(id);
  if (b == open_.end()) return TakeUpResult::kGone;
  OpenBriefing& taken = *b->second;
  if (taken.owner == session) return TakeUpResult::kTaken;
  if (!stranded(taken, session)) return TakeUpResult::kNotStranded;
  if (OpenBriefing* own = OfSession(session)) {
    if (!own->Participants().empty()) return TakeUpResult::kOwnInUse;
    drop(own->id);
  }
  // Without this the former session would still reach the briefing through OfSession and go on as
  // if it owned it.
  if (const auto s = sessions_.find(taken.owner); s != sessions_.end() && s->second == taken.id) {
    sessions_.erase(s);
  }
  taken.owner = session;
  // takenUp lets Resolve tell the former session's pages what happened and when. Setting seen
  // starts the quiet time anew; otherwise a briefing stranded by silence could be taken away again
  // at once.
  taken.takenUp = taken.seen = now();
  sessions_[session] = taken.id;
  return TakeUpResult::kTaken;
}

// Returns a separate list, so a caller may close a briefing while going through it; that
// briefing's pointer is then dead.
std::vector<OpenBriefing*> Briefings::All() {
  std::vector<OpenBriefing*> out;
  out.reserve(open_.size());
  for (const auto& [id, b] : open_) out.push_back(b.get());
  return out;
}

namespace {
// The numbers with sep between them: "3 5 8" as the page's script reads them, "3, 5" as
// the texts name them.
std::string joined(const auto& numbers, std::string_view sep) {
  std::string out;
  for (const std::int64_t n : numbers) {
    if (!out.empty()) out += sep;
    out += std::to_string(n);
  }
  return out;
}
}  // namespace

// Expects a Lookup as Resolve fills it: closed is read unchecked for kClosed, open for kTakenUp.
// For kOwn and kNone the fields stay empty, as there is nothing to tell. The values are copies, so
// the view can outlive the lock.
Value StaleBriefingView(const Briefings::Lookup& found) {
  using S = Briefings::Standing;
  std::string kind, text, stored, withdrawn;
  bool takeUp = false;
  switch (found.standing) {
    case S::kOwn:
    case S::kNone:
      break;
    case S::kClosed:
      kind = "stored";
      text =
          "Diese Unterweisung ist bereits gespeichert, von einer anderen Seite oder einem "
          "früheren Senden.";
      // Withdrawn numbers were never stored: the page is told which they were.
      if (!found.closed->withdrawn.empty()) {
        text +=
            " " + WithdrawnText({found.closed->withdrawn.begin(), found.closed->withdrawn.end()});
      }
      stored = joined(found.closed->stored, " ");
      withdrawn = joined(found.closed->withdrawn, " ");
      break;
    case S::kTakenUp:
      kind = "taken-up";
      text = "Eine andere Anmeldung hat diese Unterweisung um " + ClockText(found.open->takenUp) +
             " Uhr übernommen und führt sie weiter.";
      break;
    case S::kOther:
      kind = "other";
      text = "Diese Unterweisung gehört zu einer anderen Anmeldung, die noch daran arbeitet.";
      break;
    case S::kStranded:
      kind = "stranded";
      text =
          "Die Anmeldung, zu der diese Unterweisung gehört, ist beendet (abgemeldet, "
          "abgelaufen oder die Seite lange geschlossen). Die Unterweisung ist noch offen: "
          "Übernehmen Sie sie, dann können Sie weitermachen und speichern.";
      takeUp = true;
      break;
    case S::kUnknown:
      kind = "unknown";
      text =
          "Diese Seite gehört zu einer Unterweisung, die Quendral nicht mehr kennt: Quendral "
          "wurde inzwischen neu gestartet, oder die Seite stammt von einem anderen "
          "Quendral-Server. Bei einem Neustart gehen offene Unterweisungen, ihre Codes und "
          "die begonnenen Fragen verloren.";
      break;
  }
  Value::Record r;
  r.emplace_back("Kind", Value(std::move(kind)));
  r.emplace_back("Text", Value(std::move(text)));
  // Filled for a stranded briefing alone, so an empty value means there is nothing to take up.
  r.emplace_back("TakeUp", Value(takeUp && found.open ? found.open->id : std::string()));
  r.emplace_back("Stored", Value(std::move(stored)));
  r.emplace_back("Withdrawn", Value(std::move(withdrawn)));
  return Value(std::move(r));
}

// The numbers 3 and 5 give "Die Teilnehmer Nr. 3, 5 wurden ...". An empty list would name nobody,
// which is why StaleBriefingView checks for one first.
std::string WithdrawnText(const std::vector<std::int64_t>& numbers) {
  const std::string list = joined(numbers, ", ");
  return numbers.size() == 1
             ? "Teilnehmer Nr. " + list + " wurde entfernt und nicht gespeichert."
             : "Die Teilnehmer Nr. " + list + " wurden entfernt und nicht gespeichert.";
}

// An empty form field counts as missing. If the query names none either, the result is empty,
// which Resolve takes as the session's own briefing.
std::string BriefingIdOf(const platform::http::Request& r) {
  std::string id = r.FormValue("briefing");
  if (id.empty()) {
    id = std::string(platform::http::ParseURLEncoded(r.rawQuery).Find("briefing").value_or(""));
  }
  return id;
}

}  // namespace server
