#include "packages/server/submit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/server/briefing_page.hpp"
#include "packages/server/instructor.hpp"
#include "packages/server/logline.hpp"
#include "packages/server/number.hpp"
#include "packages/server/records.hpp"
#include "packages/server/render.hpp"
#include "packages/server/within_wait.hpp"
#include "packages/types/fields.hpp"
#include "platform/http/files.hpp"
#include "platform/http/form.hpp"
#include "platform/log/log.hpp"
#include "platform/sync/within.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// The part of a storage error the instructor can act on: the database's own words,
// which the wrapping messages around them only name the calls of.
std::string storageReason(const platform::Error& error) {
  return std::string(platform::text::WithoutTrailingLineFeeds(error.Cause()));
}
// Shown after "Die Unterweisung wurde nicht gespeichert: " when nothing was stored: what
// is known of why, in plain words, then the database's own. "Abgelehnt" only when the
// database did refuse.
std::string failedStoreText(const platform::Error& error) {
  using platform::ErrorKind;
  const std::string cause = " (" + storageReason(error) + ").";
  switch (error.kind) {
    case ErrorKind::kRefused:
      return "Die Datenbank hat das Speichern abgelehnt" + cause;
    case ErrorKind::kConflict:
      return "Die Datenbank hat das Speichern abgelehnt, weil zugleich andere Änderungen "
             "liefen, auch bei mehreren neuen Versuchen" +
             cause;
    case ErrorKind::kNotReady:
      return "Der Datenbankserver nimmt gerade nichts an (er startet noch oder hat die "
             "Verbindung zu den anderen Servern des Verbunds verloren), auch bei mehreren "
             "neuen Versuchen" +
             cause;
    case ErrorKind::kConnectionLost:
      return "Die Datenbank ist nicht erreichbar" + cause;
    default:
      return "Das Speichern ist fehlgeschlagen" + cause;
  }
}
using Clock = std::chrono::steady_clock;
using Unsettled = std::vector<std::pair<std::string, OpenBriefing::Pending>>;

// Each store whose commit answer was lost, settled for the briefing that sent it; a
// database that does not answer yet leaves it as it is.
void settle(State& state, const data::DB& db, const Unsettled& pending) {
  for (const auto& [id, p] : pending) {
    auto found = db.Settle(p.store);
    if (!found) continue;
    if (*found) {
      state.phones.MarkStored(p.numbers);
      state.forgetting.Schedule(p.numbers);
    }
    std::lock_guard lock(state.mu);
    if (OpenBriefing* open = state.briefings.Find(id)) {
      open->Settled(p.id, *found);
      state.briefings.CloseIfDone(*open);
    }
    if (*found) {
      state.stores.Stored(p.ticket);
    } else {
      state.stores.NotStored(p.ticket,
                             "Die Verbindung zur Datenbank ist beim Speichern abgerissen, und "
                             "die Zeilen sind nicht angekommen.");
    }
  }
}
// Stores whose commit answer was lost are settled first, so a resend never stores their
// participants twice. The pass runs on a thread of its own, one at a time, and is waited
// for until deadline: a database that does not answer holds neither the page nor more
// than that one thread, and the numbers it holds stay held until it answers.
void settleWithin(State& state, const std::shared_ptr<const data::DB>& db,
                  Clock::time_point deadline) {
  Unsettled pending;
  {
    std::lock_guard lock(state.mu);
    for (const OpenBriefing* open : state.briefings.All()) {
      for (const auto& p : open->Unsettled()) pending.emplace_back(open->id, p);
    }
  }
  if (pending.empty()) return;
  StoreOutcomes& stores = state.stores;
  std::unique_lock lock(stores.settlingMu);
  if (!stores.settling) {
    stores.settling = true;
    std::thread([&state, db, pending = std::move(pending)] {
      settle(state, *db, pending);
      std::lock_guard done(state.stores.settlingMu);
      state.stores.settling = false;
      state.stores.settled.notify_all();
    }).detach();
  }
  stores.settled.wait_until(lock, deadline, [&] { return !stores.settling; });
}
std::string numberList(const std::vector<std::int64_t>& numbers) {
  std::string out;
  for (const std::int64_t n : numbers) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n);
  }
  return out;
}
// Why a submission that carried no open number stored nothing, shown after "Es wurde
// nichts gespeichert: ". A number still being stored is not called stored: its store may
// yet turn out to have failed, and then the same form stores it.
std::string nothingStoredText(const OpenBriefing::Taken& taken) {
  std::string out;
  if (!taken.storedElsewhere.empty()) {
    out = "Die Teilnehmer Nr. " + numberList(taken.storedElsewhere) +
          " sind bereits gespeichert, von einer anderen Seite oder einem früheren Senden.";
  }
  if (!taken.beingStored.empty()) {
    if (!out.empty()) out += ' ';
    out += "Die Teilnehmer Nr. " + numberList(taken.beingStored) +
           " werden gerade gespeichert, von einer anderen Seite oder einem früheren Senden, "
           "dessen Ausgang noch nicht feststeht. Senden Sie das Formular in einem Moment "
           "noch einmal: Was dann noch offen ist, wird gespeichert.";
  }
  if (!out.empty()) out += " Nichts wurde doppelt gespeichert.";
  // A withdrawn number is called withdrawn, never stored.
  if (!taken.withdrawn.empty()) {
    if (!out.empty()) out += ' ';
    out += WithdrawnText(taken.withdrawn);
  }
  if (out.empty()) return "Das Formular enthält keinen offenen Teilnehmer.";
  return out;
}
// The stale page's notice with the names its form carried, so the instructor can run them
// again.
Value refusedView(const Value& stale, const std::vector<types::Participant>& carried) {
  Value::List names;
  for (const auto& p : carried) {
    names.push_back(Value(Value::Record{{"Number", Value(p.ID)},
                                        {"FirstName", Value(p.FirstName)},
                                        {"LastName", Value(p.LastName)},
                                        {"Company", Value(p.Company)}}));
  }
  Value::Record r;
  for (const auto& e : stale.AsRecord()) r.emplace_back(std::string(e.name), e.value);
  r.emplace_back("Names", Value(std::move(names)));
  return Value(std::move(r));
}

// What became of a store, as the submission tells its page.
struct StoreResult {
  enum class Kind { kStored, kNotStored, kUnsettled } kind = Kind::kStored;
  std::string reason;  // shown after "Die Unterweisung wurde nicht gespeichert: "
};
// Stores b for briefing id and leaves the outcome in the shared state, whether or not the
// submission still waits for it: its numbers stored, given back, or held unsettled, and
// the ticket decided.
StoreResult storeBriefing(State& state, const data::DB& db, const std::string& id,
                          const types::Briefing& b, const std::vector<std::int64_t>& numbers,
                          std::uint64_t ticket, Clock::time_point deadline) {
  // A commit whose answer was lost is looked for until shortly before the submission must
  // answer, so the page is told of it in time rather than that it is still being stored.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now() - std::chrono::milliseconds(500));
  data::UnsettledStore unsettled;
  if (auto stored = db.WriteBriefing(b, &unsettled, std::max(left, std::chrono::milliseconds(0)));
      !stored) {
    platform::log::Print(platform::text::WithoutTrailingLineFeeds(stored.error().message));
    const bool unknown = !unsettled.ids.empty();
    StoreResult result;
    result.kind = unknown ? StoreResult::Kind::kUnsettled : StoreResult::Kind::kNotStored;
    result.reason = unknown ? std::string(
                                  "Die Verbindung zur Datenbank ist beim Speichern abgerissen, "
                                  "ob die Zeilen angekommen sind, wird geprüft, sobald sie "
                                  "wieder antwortet. Doppelt gespeichert wird nichts.")
                            : failedStoreText(stored.error());
    // Exactly these numbers go back to their briefing, whatever happened meanwhile, so
    // sending the same form again stores them; an unsettled store keeps them held until
    // it is settled. A briefing holding numbers being stored is never closed, so it is
    // still there.
    std::lock_guard lock(state.mu);
    if (OpenBriefing* open = state.briefings.Find(id)) {
      if (unknown) {
        open->HoldUnsettled(numbers, std::move(unsettled), ticket);
      } else {
        open->GiveBack(numbers);
      }
    }
    if (!unknown) state.stores.NotStored(ticket, result.reason);
    return result;
  }
  {
    std::lock_guard lock(state.mu);
    state.lastStored = b;
    state.lastStored.Participants.clear();
    if (OpenBriefing* open = state.briefings.Find(id)) {
      open->Stored(numbers);
      // Once nothing of it is open the next briefing starts with an empty form.
      state.briefings.CloseIfDone(*open);
    }
    state.stores.Stored(ticket);
  }
  state.phones.MarkStored(numbers);
  state.forgetting.Schedule(numbers);
  return {};
}
// The notice of a store that ended after its submission answered: List for people, Numbers
// (separated by spaces) for the page.
Value storedView(const std::vector<std::int64_t>& numbers) {
  std::string spaced;
  for (const std::int64_t n : numbers) spaced += (spaced.empty() ? "" : " ") + std::to_string(n);
  return Value(
      Value::Record{{"List", Value(numberList(numbers))}, {"Numbers", Value(std::move(spaced))}});
}
// The notice of a store that has not ended yet: the page asks by Ticket until it has.
Value stillStoringView(std::uint64_t ticket, const std::vector<std::int64_t>& numbers) {
  return Value(Value::Record{{"Ticket", Value(static_cast<std::int64_t>(ticket))},
                             {"Numbers", Value(numberList(numbers))}});
}
}  // namespace

http::Handler SubmitForm(State& state, std::shared_ptr<const data::DB> db) {
  return [&state, db = std::move(db)](http::ResponseWriter& w, const http::Request& r) {
    // A form beyond the caps arrives without its fields: it is no briefing, not even an
    // empty one, and is neither logged nor stored.
    if (r.form.OverCap()) {
      http::Error(w, kFormTooLarge, 413);
      return;
    }
    // Every wait on the database below ends by this time, so the page is answered within
    // it whatever the database does.
    const auto deadline = Clock::now() + state.stores.wait;
    settleWithin(state, db, deadline);
    types::Briefing b;
    for (const auto& f : types::kBriefingFields) b.*f.member = r.FormValue(f.form);
    OpenBriefing::Taken taken;
    std::string id;  // the briefing the numbers are taken from
    std::uint64_t ticket = 0;
    Value refused;
    {
      std::lock_guard lock(state.mu);
      const auto found = state.briefings.Resolve(BriefingIdOf(r), SessionOf(r));
      using S = Briefings::Standing;
      switch (found.standing) {
        case S::kOwn:
          id = found.open->id;
          taken = found.open->Take(r);
          // Every participant of the briefing took the topic its first code fixed.
          b.Topic = OpenTopicTitle(state, *found.open);
          // What the form holds is kept for the page shown if the store fails; a form that
          // carries nothing open (an old page) leaves the open briefing as it is.
          if (!taken.numbers.empty()) {
            found.open->Keep(r, false);
            ticket = state.stores.Begin(SessionOf(r), taken.numbers);
          }
          break;
        case S::kNone:
          break;
        case S::kClosed:
          // Said of this briefing's own numbers only.
          for (const auto& p : CarriedParticipants(r)) {
            if (found.closed->stored.contains(p.ID)) taken.storedElsewhere.push_back(p.ID);
            if (found.closed->withdrawn.contains(p.ID)) taken.withdrawn.push_back(p.ID);
          }
          break;
        default:
          // Another briefing's page stores nothing, not even under numbers that happen to
          // be open here: they belong to whichever briefing issued them.
          refused = refusedView(StaleBriefingView(found), CarriedParticipants(r));
          break;
      }
    }
    b.Participants = std::move(taken.participants);

    platform::log::Print(BriefingLogText(b));

    if (!refused.IsAbsent()) {
      ShowStaleBriefing(w, r, state, refused);
      return;
    }
    if (taken.numbers.empty()) {
      ShowBriefingNotice(w, r, state, "nothing-stored", Value(nothingStoredText(taken)));
      return;
    }

    // The store goes on after the wait gives up; its numbers stay held meanwhile, so a
    // resend is told they are being stored and stores nothing twice.
    const auto done = platform::sync::Within(
        deadline, [&state, db, id, b, numbers = taken.numbers, ticket, deadline] {
          return storeBriefing(state, *db, id, b, numbers, ticket, deadline);
        });
    if (!done) {
      ShowBriefingNotice(w, r, state, "still-storing", stillStoringView(ticket, taken.numbers));
      return;
    }
    {
      // This answer tells the outcome: no page asks by the ticket.
      std::lock_guard lock(state.mu);
      state.stores.Forget(ticket);
    }
    if (done->kind != StoreResult::Kind::kStored) {
      ShowBriefingNotice(w, r, state, "not-stored", Value(done->reason));
      return;
    }
    // The address follows the view: a reload shows the table, not a new briefing.
    if (FromHtmx(r)) w.SetHeader("HX-Push-Url", "/internal-login/");

    // The page says what was stored: how many, the date as shown, the place.
    const Value stored(
        Value::Record{{"Count", Value(static_cast<std::int64_t>(taken.numbers.size()))},
                      {"Date", Value(GermanDate(b.Date))},
                      {"Location", Value(b.Location)}});
    // The table is read within the same wait: a database that stops answering right after
    // the commit must not hold the page that stored.
    const bool shown = SendWithin(
        w, r, deadline, [db, stored](http::ResponseWriter& page, const http::Request& in) {
          if (!ShowNewestRows(page, in, *db, "", "", stored)) {
            RenderRows(page, in, "", db->ReadAll(), "SubmitForm: db.ReadAll(): %v\n", stored);
          }
        });
    if (!shown) {
      // Stored all the same: the page says so, and that the list cannot be read yet.
      RenderRows(w, r, "", NoAnswerWithin(state.stores.wait),
                 "SubmitForm: the table after the store: %v\n", stored);
    }
  };
}

http::Handler DisplayStoreOutcome(State& state, std::shared_ptr<const data::DB> db) {
  return [&state, db = std::move(db)](http::ResponseWriter& w, const http::Request& r) {
    // The page asking is also what settles a store whose answer was lost, once the
    // database answers again; the page is not held while it does not.
    settleWithin(state, db, Clock::now());
    std::string asked = r.FormValue("store");
    if (asked.empty()) {
      asked = std::string(http::ParseURLEncoded(r.rawQuery).Find("store").value_or(""));
    }
    const auto ticket = Atoi(asked);
    std::string notice = "store-unknown";
    Value data;
    {
      std::lock_guard lock(state.mu);
      const auto* outcome =
          ticket && *ticket > 0
              ? state.stores.Find(static_cast<std::uint64_t>(*ticket), SessionOf(r))
              : nullptr;
      if (outcome != nullptr) {
        switch (outcome->kind) {
          case StoreOutcomes::Kind::kStoring:
            notice = "still-storing";
            data = stillStoringView(static_cast<std::uint64_t>(*ticket), outcome->numbers);
            break;
          case StoreOutcomes::Kind::kStored:
            notice = "stored-late";
            data = storedView(outcome->numbers);
            break;
          case StoreOutcomes::Kind::kNotStored:
            notice = "not-stored";
            data = Value(outcome->reason);
            break;
        }
      }
    }
    // Asked every second while a store goes on: never kept by a cache.
    w.SetHeader("Cache-Control", "no-store");
    ShowBriefingNotice(w, r, state, notice, data);
  };
}
}  // namespace server
