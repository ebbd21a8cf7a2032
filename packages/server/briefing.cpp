/*
 * Keeps one briefing's participants and form text in memory and turns them into values for the
 * templates. Form fields arrive as "name-number" and are parsed back to a participant; phone
 * events set flags on the same entry, from which the shown stage is worked out. A submission runs
 * in two steps: Take marks numbers as being stored, then Stored removes them, GiveBack reopens
 * them, or HoldUnsettled parks them until Settled picks one of the two. While that mark is set, a
 * number can be neither withdrawn nor given a new code. Nothing here locks; callers must hold the
 * shared-state lock.
 */
#include "packages/server/briefing.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <unordered_map>
#include <utility>

#include "packages/server/number.hpp"
#include "packages/server/room.hpp"
#include "packages/types/fields.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

using types::kBriefingFields;
using types::kParticipantFields;

// The first value of every field of the form: a field sent twice counts once.
std::unordered_map<std::string, std::string> firstValues(const http::Request& r) {
  std::unordered_map<std::string, std::string> out;
  // try_emplace leaves an existing key alone, which is what makes the first value win over later
  // ones.
  for (auto& [name, value] : r.form.All()) out.try_emplace(std::move(name), std::move(value));
  return out;
}

// "participant-first-42" → part 0 of number 42 (the place in kParticipantFields). Only
// the number as the form writes it counts, so "participant-first-042" names no one.
bool participantFieldOf(std::string_view name, std::size_t& part, std::int64_t& number) {
  for (std::size_t i = 0; i < std::size(kParticipantFields); ++i) {
    const std::string_view form = kParticipantFields[i].form;
    // The length test needs at least one character behind the dash and also keeps the index in
    // range: "participant-first" and "participant-first-" both fall through to the next field.
    if (!name.starts_with(form) || name.size() <= form.size() + 1 || name[form.size()] != '-') {
      continue;
    }
    const std::string_view digits = name.substr(form.size() + 1);
    auto n = Atoi(digits);
    // Comparing with the printed number allows one spelling per number. CarriedParticipants
    // depends on this: it rebuilds the field name from the number and looks that name up again. On
    // false, part and number stay as the caller set them.
    if (!n || *n <= 0 || std::to_string(*n) != digits) return false;
    part = i;
    number = *n;
    return true;
  }
  return false;
}

// The numbering follows the order of kParticipantFields and of the array in NamesEntered; change
// one and the others must follow. The reference points into the participant, so writing through it
// changes the open briefing.
KeptText& keptPart(OpenParticipant& p, std::size_t part) {
  return part == 0 ? p.first : part == 1 ? p.last : p.company;
}

std::string rounds(int n) { return std::to_string(n) + (n == 1 ? " Runde" : " Runden"); }

// Where the participant stands, as a word for styles and scripts and as text.
std::pair<std::string, std::string> stage(const OpenParticipant& p) {
  // The order of the tests is the precedence: a withdrawn number shows as removed even if it had
  // passed, and one being stored hides its result until the store ends.
  if (p.withdrawn) return {"removed", "Entfernt"};
  if (p.storing) return {"storing", "Wird gespeichert …"};
  if (p.passed) return {"passed", "Bestanden nach " + rounds(p.rounds)};
  // The question is counted from 0, so question 2 of 10 reads "bei Frage 3 von 10". With one
  // failed round before it, the text becomes "Noch nicht bestanden (1 Runde mit Fehlern), jetzt
  // bei Frage 3 von 10".
  const std::string at = p.inQuiz ? "bei Frage " + std::to_string(p.question + 1) + " von " +
                                        std::to_string(p.questions)
                                  : "";
  if (p.failedRounds > 0) {
    return {"not-passed", "Noch nicht bestanden (" + rounds(p.failedRounds) + " mit Fehlern)" +
                              (at.empty() ? "" : ", jetzt " + at)};
  }
  if (p.inQuiz) {
    std::string text = at;
    // Here the phrase stands alone, so its first letter is raised: "Bei Frage 3 von 10".
    text[0] = 'B';
    return {"question", text};
  }
  if (p.named) return {"named", "Name eingegeben"};
  if (p.signedIn) return {"signed-in", "Angemeldet"};
  return {"issued", "Code ausgegeben, noch nicht angemeldet"};
}

// For text from nobody both flags are false; otherwise exactly one is true.
Value keptValue(const KeptText& k) {
  Value::Record r;
  r.emplace_back("Text", Value(k.text));
  r.emplace_back("FromPhone", Value(k.from == Source::kPhone));
  r.emplace_back("Typed", Value(k.from == Source::kInstructor));
  return Value(std::move(r));
}

Value participantView(const OpenParticipant& p) {
  auto [key, text] = stage(p);
  Value::Record phone;
  phone.emplace_back("FirstName", Value(p.phoneName.FirstName));
  phone.emplace_back("LastName", Value(p.phoneName.LastName));
  phone.emplace_back("Company", Value(p.phoneCompany));
  Value::Record r;
  r.emplace_back("Number", Value(p.number));
  r.emplace_back("Code", Value(p.code));
  // Without a token the path stays empty, so the page never gets a link made of the bare prefix.
  r.emplace_back("ScanPath", Value(p.scanToken.empty() ? std::string()
                                                       : std::string(kJoinPrefix) + p.scanToken));
  r.emplace_back("Stage", Value(std::move(key)));
  r.emplace_back("StageText", Value(std::move(text)));
  r.emplace_back("Named", Value(p.named));
  r.emplace_back("Passed", Value(p.passed));
  r.emplace_back("Open", Value(!p.withdrawn));
  r.emplace_back("SignedIn", Value(p.signedIn));
  r.emplace_back("Moving", Value(p.moving));
  r.emplace_back("Phone", Value(std::move(phone)));
  r.emplace_back("First", keptValue(p.first));
  r.emplace_back("Last", keptValue(p.last));
  r.emplace_back("Company", keptValue(p.company));
  return Value(std::move(r));
}

}  // namespace

// The inverse of participantFieldOf: "participant-first" and 42 give "participant-first-42".
std::string ParticipantField(std::string_view form, std::int64_t n) {
  std::string out(form);
  out += '-';
  out += std::to_string(n);
  return out;
}

// ---- the open briefing ----

OpenParticipant* OpenBriefing::find(std::int64_t number) {
  // The pointer leads into the vector, so it must not be kept across Issue or Stored, which may
  // move or remove entries. A stored number is no longer found; a withdrawn one still is.
  for (auto& p : participants_) {
    if (p.number == number) return &p;
  }
  return nullptr;
}

const OpenParticipant* OpenBriefing::find(std::int64_t number) const {
  // Casting const away is sound because the other overload changes nothing, and the result is
  // const again for the caller.
  return const_cast<OpenBriefing*>(this)->find(number);
}

void OpenBriefing::Issue(std::int64_t number, std::string code, std::string scanToken) {
  OpenParticipant p;
  p.number = number;
  p.code = std::move(code);
  p.scanToken = std::move(scanToken);
  // Numbers rise, so appending keeps the list in number order.
  participants_.push_back(std::move(p));
}

void OpenBriefing::Prefill(const types::Briefing& last) {
  if (prefilled_) return;
  // Set before the checks, so the first call uses up the only chance: a form that had text then is
  // not filled later, even once it has been emptied.
  prefilled_ = true;
  for (const auto& f : kBriefingFields) {
    if (!(draft_.*f.member).empty()) return;
  }
  if (!participants_.empty()) return;
  draft_.FirstName = last.FirstName;
  draft_.LastName = last.LastName;
  draft_.State = last.State;
  draft_.Location = last.Location;
}

// Each name goes to one target: the topic, a briefing field or a participant's field; other names
// are ignored. The map's order is arbitrary, which does no harm since no two names write the same
// text.
void OpenBriefing::Keep(const http::Request& r, bool typed) {
  for (const auto& [name, value] : firstValues(r)) {
    if (name == "catalogue") {
      shownTopic = std::string(value);
      continue;
    }
    bool briefingField = false;
    for (const auto& f : kBriefingFields) {
      if (name == f.form) {
        draft_.*f.member = std::string(value);
        briefingField = true;
      }
    }
    if (briefingField) continue;
    std::size_t part = 0;
    std::int64_t number = 0;
    if (!participantFieldOf(name, part, number)) continue;
    OpenParticipant* p = find(number);
    if (p == nullptr || p->withdrawn) continue;
    KeptText& k = keptPart(*p, part);
    // Unchanged text keeps its source. If a whole form sending back the phone's "Anna" marked it
    // as the instructor's, a later correction from the phone would no longer reach the field.
    if (value == k.text) continue;
    // A whole form may be older than what a phone sent since: its empty fields are no
    // clearing of that.
    if (!typed && value.empty() && k.from == Source::kPhone) continue;
    // An emptied field that gets this far also becomes the instructor's, so NamesEntered will not
    // fill it again.
    k.text = std::string(value);
    k.from = Source::kInstructor;
  }
}

// The entry stays in the list with its flag set, so that Take can report the number as withdrawn
// and late calls from its phone can still be recognised.
std::string OpenBriefing::Withdraw(std::int64_t number) {
  OpenParticipant* p = find(number);
  if (p == nullptr || p->withdrawn || p->storing) return "";
  p->withdrawn = true;
  return p->code;
}

std::string OpenBriefing::Reissue(std::int64_t number, std::string code, std::string scanToken) {
  OpenParticipant* p = find(number);
  if (p == nullptr || !p->signedIn || p->withdrawn || p->storing) return "";
  p->moving = true;
  p->scanToken = std::move(scanToken);
  // Puts the new code in place and hands back the old one in one step. The moving flag stays up
  // until MovedPhone; progress and names are untouched.
  return std::exchange(p->code, std::move(code));
}

void OpenBriefing::SignedIn(std::int64_t number) {
  if (auto* p = find(number)) p->signedIn = true;
}

void OpenBriefing::MovedPhone(std::int64_t number) {
  if (auto* p = find(number)) p->moving = false;
}

void OpenBriefing::NamesEntered(std::int64_t number, const std::string& first,
                                const std::string& last, const std::string& company) {
  OpenParticipant* p = find(number);
  if (p == nullptr) return;
  p->signedIn = true;
  p->named = true;
  p->phoneName.FirstName = first;
  p->phoneName.LastName = last;
  p->phoneCompany = company;
  const std::string* typed[3] = {&first, &last, &company};
  // The phone's own version is kept above in any case; this loop only decides what the form shows.
  // A field the phone left empty goes back to belonging to nobody.
  for (std::size_t part = 0; part < 3; ++part) {
    KeptText& k = keptPart(*p, part);
    if (k.from == Source::kInstructor) continue;
    k.text = *typed[part];
    k.from = k.text.empty() ? Source::kNobody : Source::kPhone;
  }
}

void OpenBriefing::AtQuestion(std::int64_t number, std::size_t k, std::size_t n) {
  OpenParticipant* p = find(number);
  if (p == nullptr) return;
  p->signedIn = true;
  p->inQuiz = true;
  p->question = k;
  p->questions = n;
}

// A pass is final: a later round with mistakes raises the round count but neither clears the pass
// nor counts as failed.
void OpenBriefing::RoundFinished(std::int64_t number, bool allRight) {
  OpenParticipant* p = find(number);
  if (p == nullptr) return;
  ++p->rounds;
  if (allRight) {
    p->passed = true;
  } else if (!p->passed) {
    ++p->failedRounds;
  }
}

bool OpenBriefing::Withdrawn(std::int64_t number) const {
  const OpenParticipant* p = find(number);
  return p != nullptr && p->withdrawn;
}

bool OpenBriefing::TopicFixed() const {
  return std::any_of(participants_.begin(), participants_.end(),
                     [](const OpenParticipant& p) { return !p.withdrawn; });
}

std::vector<types::Participant> CarriedParticipants(const http::Request& r) {
  const auto fields = firstValues(r);
  // The set removes repeats and sorts: fields for 12, 5 and 12 again yield participants 5, then
  // 12. A field the form lacks leaves its member at the default.
  std::set<std::int64_t> carried;
  for (const auto& [name, value] : fields) {
    std::size_t part = 0;
    std::int64_t number = 0;
    if (participantFieldOf(name, part, number)) carried.insert(number);
  }
  std::vector<types::Participant> out;
  for (const std::int64_t n : carried) {
    types::Participant p;
    p.ID = n;
    for (const auto& f : kParticipantFields) {
      const auto at = fields.find(ParticipantField(f.form, n));
      if (at != fields.end()) p.*f.member = at->second;
    }
    out.push_back(std::move(p));
  }
  return out;
}

OpenBriefing::Taken OpenBriefing::Take(const http::Request& r) {
  Taken taken;
  for (auto& carried : CarriedParticipants(r)) {
    const std::int64_t n = carried.ID;
    OpenParticipant* p = find(n);
    if (p == nullptr) {
      // A number that is neither open nor stored by this briefing is dropped without being
      // reported.
      if (stored_.contains(n)) taken.storedElsewhere.push_back(n);
      continue;
    }
    if (p->storing) {
      taken.beingStored.push_back(n);
      continue;
    }
    if (p->withdrawn) {
      taken.withdrawn.push_back(n);
      continue;
    }
    // The mark makes a second submission of the same form find the number under beingStored
    // instead of storing it twice. Numbers and participants are appended together, so equal
    // positions belong together.
    p->storing = true;
    taken.numbers.push_back(n);
    taken.participants.push_back(std::move(carried));
  }
  return taken;
}

void OpenBriefing::Stored(const std::vector<std::int64_t>& numbers) {
  for (const std::int64_t n : numbers) {
    stored_.insert(n);
    std::erase_if(participants_, [n](const OpenParticipant& p) { return p.number == n; });
  }
}

// TopicFixed is true while any number is not withdrawn, which includes those being stored. A
// briefing whose numbers were all withdrawn is not done, as nothing of it was stored.
bool OpenBriefing::Done() const { return !stored_.empty() && !TopicFixed() && unsettled_.empty(); }

void OpenBriefing::GiveBack(const std::vector<std::int64_t>& numbers) {
  for (const std::int64_t n : numbers) {
    if (auto* p = find(n)) p->storing = false;
  }
}

// Does not set the storing mark itself; it relies on Take having done so. The id given here is
// what Settled later looks for.
void OpenBriefing::HoldUnsettled(std::vector<std::int64_t> numbers, data::UnsettledStore store,
                                 std::uint64_t ticket) {
  unsettled_.push_back({nextPending_++, std::move(numbers), std::move(store), ticket});
}

void OpenBriefing::Settled(std::uint64_t id, bool stored) {
  const auto at = std::find_if(unsettled_.begin(), unsettled_.end(),
                               [id](const Pending& p) { return p.id == id; });
  // Another request settled it first.
  if (at == unsettled_.end()) return;
  // The numbers are moved out first because erasing destroys the entry that holds them.
  const auto numbers = std::move(at->numbers);
  unsettled_.erase(at);
  if (stored) {
    Stored(numbers);
  } else {
    GiveBack(numbers);
  }
}

Value ParticipantView(const OpenParticipant& p) { return participantView(p); }

Value BriefingView(const OpenBriefing& open, std::int64_t counter) {
  Value::Record draft;
  for (const auto& f : kBriefingFields) {
    draft.emplace_back(std::string(f.name), Value(open.Draft().*f.member));
  }
  Value::List participants;
  std::int64_t passed = 0;
  std::int64_t total = 0;
  std::int64_t testing = 0;
  std::int64_t waiting = 0;
  for (const auto& p : open.Participants()) {
    participants.push_back(participantView(p));
    // Withdrawn participants stay in the list but out of the counts. The rest fall into exactly
    // one of three groups, passed being tested first, so the groups add up to the total.
    if (p.withdrawn) continue;
    ++total;
    if (p.passed) {
      ++passed;
    } else if (p.signedIn) {
      ++testing;
    } else {
      ++waiting;
    }
  }
  // "7 von 12 bestanden, 3 im Test, 2 noch nicht angemeldet": the parts that are zero are
  // left out, so one glance says who is still missing.
  std::string summary =
      total == 0 ? std::string("Noch keine Teilnehmer")
                 : std::to_string(passed) + " von " + std::to_string(total) + " bestanden";
  if (testing > 0) summary += ", " + std::to_string(testing) + " im Test";
  if (waiting > 0) summary += ", " + std::to_string(waiting) + " noch nicht angemeldet";
  // The six fields by form name, for the pages of the briefing to follow each other.
  Value::List fields;
  for (const auto& f : kBriefingFields) {
    fields.push_back(Value(Value::Record{{"Form", Value(std::string(f.form))},
                                         {"Text", Value(open.Draft().*f.member)}}));
  }
  Value::Record r;
  r.emplace_back("Counter", Value(counter));
  r.emplace_back("Briefing", Value(open.id));
  r.emplace_back("Draft", Value(std::move(draft)));
  r.emplace_back("DraftFields", Value(std::move(fields)));
  r.emplace_back("Participants", Value(std::move(participants)));
  r.emplace_back("Passed", Value(passed));
  r.emplace_back("Total", Value(total));
  r.emplace_back("Summary", Value(std::move(summary)));
  r.emplace_back("Catalogue", Value(open.catalogue));
  r.emplace_back("Codes", CodeBudgetView(open.wrongCodes, CodeBudget::Clock::now()));
  return Value(std::move(r));
}

std::string ClockText(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // localtime_r writes into the caller's own struct, whereas localtime shares one buffer between
  // threads.
  localtime_r(&t, &local);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%H:%M", &local);
  return text.data();
}

}  // namespace server
