#include "packages/server/submit.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "packages/server/briefing_page.hpp"
#include "packages/server/instructor.hpp"
#include "packages/server/logline.hpp"
#include "packages/server/records.hpp"
#include "packages/server/render.hpp"
#include "packages/types/fields.hpp"
#include "platform/http/files.hpp"
#include "platform/log/log.hpp"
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
// Stores whose commit answer was lost are settled first, so a resend never stores their
// participants twice; each is settled for the briefing that sent it. A database that
// does not answer yet leaves them as they are.
void settleUnsettled(State& state, const data::DB& db) {
  std::vector<std::pair<std::string, OpenBriefing::Pending>> pending;
  {
    std::lock_guard lock(state.mu);
    for (const OpenBriefing* open : state.briefings.All()) {
      for (const auto& p : open->Unsettled()) pending.emplace_back(open->id, p);
    }
  }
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
  }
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
  if (out.empty()) return "Das Formular enthält keinen offenen Teilnehmer.";
  return out + " Nichts wurde doppelt gespeichert.";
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

}  // namespace

http::Handler SubmitForm(State& state, std::shared_ptr<const data::DB> db) {
  return [&state, db = std::move(db)](http::ResponseWriter& w, const http::Request& r) {
    // A form beyond the caps arrives without its fields: it is no briefing, not even an
    // empty one, and is neither logged nor stored.
    if (r.form.OverCap()) {
      http::Error(w, kFormTooLarge, 413);
      return;
    }
    settleUnsettled(state, *db);
    types::Briefing b;
    for (const auto& f : types::kBriefingFields) b.*f.member = r.FormValue(f.form);
    OpenBriefing::Taken taken;
    std::string id;  // the briefing the numbers are taken from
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
          if (!taken.numbers.empty()) found.open->Keep(r, false);
          break;
        case S::kNone:
          break;
        case S::kClosed:
          // Said of this briefing's own numbers only.
          for (const auto& p : CarriedParticipants(r)) {
            if (found.closed->stored.contains(p.ID)) taken.storedElsewhere.push_back(p.ID);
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

    data::UnsettledStore unsettled;
    if (auto stored = db->WriteBriefing(b, &unsettled); !stored) {
      platform::log::Print(platform::text::WithoutTrailingLineFeeds(stored.error().message));
      const bool unknown = !unsettled.ids.empty();
      {
        // Exactly these numbers go back to their briefing, whatever happened meanwhile, so
        // sending the same form again stores them; an unsettled store keeps them held
        // until it is settled. A briefing holding numbers being stored is never closed,
        // so it is still there.
        std::lock_guard lock(state.mu);
        if (OpenBriefing* open = state.briefings.Find(id)) {
          if (unknown) {
            open->HoldUnsettled(taken.numbers, std::move(unsettled));
          } else {
            open->GiveBack(taken.numbers);
          }
        }
      }
      // Shown after "Die Unterweisung wurde nicht gespeichert: ".
      const std::string reason =
          unknown ? std::string(
                        "Die Verbindung zur Datenbank ist beim Speichern abgerissen, "
                        "ob die Zeilen angekommen sind, wird geprüft, sobald sie "
                        "wieder antwortet. Doppelt gespeichert wird nichts.")
                  : failedStoreText(stored.error());
      ShowBriefingNotice(w, r, state, "not-stored", Value(reason));
      return;
    }
    {
      std::lock_guard lock(state.mu);
      state.lastStored = b;
      state.lastStored.Participants.clear();
      if (OpenBriefing* open = state.briefings.Find(id)) {
        open->Stored(taken.numbers);
        // Once nothing of it is open the next briefing starts with an empty form.
        state.briefings.CloseIfDone(*open);
      }
    }
    state.phones.MarkStored(taken.numbers);
    state.forgetting.Schedule(taken.numbers);
    // The address follows the view: a reload shows the table, not a new briefing.
    if (FromHtmx(r)) w.SetHeader("HX-Push-Url", "/internal-login/");

    // The page says what was stored: how many, the date as shown, the place.
    const Value stored(
        Value::Record{{"Count", Value(static_cast<std::int64_t>(taken.numbers.size()))},
                      {"Date", Value(GermanDate(b.Date))},
                      {"Location", Value(b.Location)}});
    if (!ShowNewestRows(w, r, *db, "", "", stored)) {
      RenderRows(w, r, "", db->ReadAll(), "SubmitForm: db.ReadAll(): %v\n", stored);
    }
  };
}
}  // namespace server
