// The open briefing: every number issued since the last stored briefing, with its code,
// what the instructor has typed into the form so far, and where each participant stands
// on the phone (the roster). It lives in the shared state and is guarded by its lock, so
// a reload, a second tab or Back shows it again, and a submission stores exactly the open
// numbers its form carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/data/db.hpp"
#include "packages/server/budget.hpp"
#include "packages/types/types.hpp"
#include "platform/http/http.hpp"
#include "platform/template/template.hpp"

namespace server {

// The field of participant n in the form: the form name of one of
// types::kParticipantFields, "-", then n in decimal.
std::string ParticipantField(std::string_view form, std::int64_t n);

// The participants a form carries (any of the three fields present, even empty), in
// number order, with the form's values.
std::vector<types::Participant> CarriedParticipants(const platform::http::Request& r);

// Who put a kept field's text where it is.
enum class Source { kNobody, kPhone, kInstructor };

struct KeptText {
  std::string text;
  Source from = Source::kNobody;
};

struct OpenParticipant {
  std::int64_t number = 0;
  std::string code;
  // The long token of the code's QR link ("/join/<token>"); empty when none could be drawn.
  std::string scanToken;
  bool signedIn = false;
  bool named = false;
  types::Person phoneName;  // as typed on the phone
  std::string phoneCompany;
  bool inQuiz = false;
  std::size_t question = 0;   // the question shown last, from 0
  std::size_t questions = 0;  // how many the participant's quiz has
  int rounds = 0;             // rounds finished
  int failedRounds = 0;
  bool passed = false;
  bool withdrawn = false;
  bool storing = false;  // held by a submission being stored, or whose outcome is unsettled
  bool moving = false;   // a fresh code for another phone is out ("Neues Gerät"), not used yet
  KeptText first, last, company;  // the instructor's form fields of this number
};

class OpenBriefing {
 public:
  // Every method is called with the shared-state lock held.

  // ---- the instructor's page ----
  void Issue(std::int64_t number, std::string code, std::string scanToken);
  // Keeps the form's fields the request carries. typed: the fields come as the
  // instructor types them, one at a time, and an emptied field counts as typed; else
  // they are a whole form, whose empty fields do not clear what a phone sent.
  void Keep(const platform::http::Request& r, bool typed);
  // Withdraws an open number and returns its code; empty when the number is not open.
  std::string Withdraw(std::int64_t number);
  // Gives a signed-in number a fresh code for another phone, with the token of its QR
  // link, and returns the code it replaces; empty (nothing changed) when the number is not
  // open, not signed in, withdrawn or being stored.
  std::string Reissue(std::int64_t number, std::string code, std::string scanToken);

  // ---- the phones ----
  void SignedIn(std::int64_t number);
  // The number's participant moved to the phone that used its fresh code.
  void MovedPhone(std::int64_t number);
  // Fills the instructor's fields of the number that nobody has typed into.
  void NamesEntered(std::int64_t number, const std::string& first, const std::string& last,
                    const std::string& company);
  // Question k (from 0) of n is shown.
  void AtQuestion(std::int64_t number, std::size_t k, std::size_t n);
  void RoundFinished(std::int64_t number, bool allRight);
  bool Withdrawn(std::int64_t number) const;
  // Whether the briefing's catalogue is fixed: by its first code, for as long as one of its
  // codes is not withdrawn. A briefing whose codes were all withdrawn chooses afresh.
  bool TopicFixed() const;

  // ---- submission ----
  struct Taken {
    std::vector<types::Participant> participants;  // in number order
    std::vector<std::int64_t> numbers;
    // Carried numbers that another submission stored.
    std::vector<std::int64_t> storedElsewhere;
    // Carried numbers that were withdrawn: never stored.
    std::vector<std::int64_t> withdrawn;
    // Carried numbers that another submission is storing, or whose store is not settled
    // yet: stored or open again once it is.
    std::vector<std::int64_t> beingStored;
  };
  // Takes the open numbers the request carries (any of the three fields present, even
  // empty) with the form's values, and holds them until Stored, GiveBack or Settled.
  Taken Take(const platform::http::Request& r);
  // The numbers are stored: they leave the open briefing.
  void Stored(const std::vector<std::int64_t>& numbers);
  // Whether the briefing is done: something of it was stored, and no number of it is
  // open, being stored or waiting to be settled.
  bool Done() const;
  const std::set<std::int64_t>& StoredNumbers() const { return stored_; }
  // The store failed: the numbers are open again, whatever happened meanwhile.
  void GiveBack(const std::vector<std::int64_t>& numbers);
  // The store's outcome is not known yet: the numbers stay held until it is settled.
  // ticket: the page's to learn the outcome by (StoreOutcomes), 0 when it was told.
  void HoldUnsettled(std::vector<std::int64_t> numbers, data::UnsettledStore store,
                     std::uint64_t ticket = 0);
  struct Pending {
    std::uint64_t id = 0;
    std::vector<std::int64_t> numbers;
    data::UnsettledStore store;
    std::uint64_t ticket = 0;
  };
  const std::vector<Pending>& Unsettled() const { return unsettled_; }
  // The pending store has been settled: stored, or not (its numbers are open again).
  void Settled(std::uint64_t id, bool stored);

  const types::Briefing& Draft() const { return draft_; }
  // Once, into a form nobody has typed into: the instructor's name, the state and the
  // location of last, the briefing stored before, which the next briefing usually shares.
  void Prefill(const types::Briefing& last);
  const std::vector<OpenParticipant>& Participants() const { return participants_; }

  // The question catalogue chosen for this briefing; empty for the built-in one.
  std::string catalogue;
  // The choice the page showed when it last sent its "catalogue" field (kept like a typed
  // field, "." while it asks for a topic); unset until it sends one. Before the first code
  // the form shows it again, and a room link's phones take it.
  std::optional<std::string> shownTopic;
  // The wrong codes typed for its numbers in the last minute, and the instructor's pause.
  CodeBudget wrongCodes;

  // Who works on it: the id its form carries (unguessable), the instructor session that
  // owns it, when it was opened, when a page of that session last asked for it, and when
  // it was taken up from an ended session (zero if never).
  std::string id;
  std::string owner;
  std::chrono::system_clock::time_point opened, seen, takenUp;

 private:
  OpenParticipant* find(std::int64_t number);
  const OpenParticipant* find(std::int64_t number) const;

  types::Briefing draft_;
  bool prefilled_ = false;
  std::vector<OpenParticipant> participants_;  // in number order
  std::vector<Pending> unsettled_;
  std::set<std::int64_t> stored_;  // every number stored since the start
  std::uint64_t nextPending_ = 1;
};

// One participant of the open briefing as the block of "new" in briefing.html sees it.
platform::tmpl::Value ParticipantView(const OpenParticipant& p);

// The open briefing as the form's templates see it: Counter, Draft (the six fields),
// Participants (Number, Code, ScanPath, Stage, StageText, Phone, First, Last, Company each
// with Text and FromPhone), Passed, Total, Summary, Codes (CodeBudgetView).
platform::tmpl::Value BriefingView(const OpenBriefing& open, std::int64_t counter);

// Local wall-clock time as "09:30".
std::string ClockText(std::chrono::system_clock::time_point at);

}  // namespace server
