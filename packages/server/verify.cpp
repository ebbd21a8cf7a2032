/*
 * Puts the result of the seal chain check into German sentences and serves them as pages.
 * DisplayVerify runs the check and hands its result to CheckSummary and CheckFindings, or its
 * error to CheckFailedText, so the wording stays independent of the page. Each finding's sentence
 * comes from breakText, chosen by the break's kind. DisplayLatestSeal runs no check: it reads just
 * the newest seal, within a bounded wait, and renders a fragment from it.
 */
#include "packages/server/verify.hpp"

#include <chrono>
#include <utility>

#include "packages/server/records.hpp"
#include "packages/server/render.hpp"
#include "platform/http/form.hpp"
#include "platform/log/log.hpp"
#include "platform/sync/within.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;
using Kind = data::SealBreak::Kind;
using platform::tmpl::Value;

namespace {

// Counts, entry ids and seal numbers in the findings all pass through here, so they are grouped
// alike.
std::string n(std::int64_t value) { return GroupedNumber(value); }

std::string entries(std::int64_t count) {
  return n(count) + (count == 1 ? " Eintrag" : " Einträge");
}

std::string briefingAt(const data::SealBreak& b) {
  return "Unterweisung ab Eintrag " + n(b.first) + " (Siegel Nr. " + n(b.seq) + ")";
}

// The fields of a break change meaning with its kind: last is an entry id for RowsUncovered but a
// seal number for SealMissing, and expected is read for EarlierRows alone. A new kind needs its
// own case here.
std::string breakText(const data::SealBreak& b) {
  switch (b.kind) {
    case Kind::RowsChanged:
      return briefingAt(b) + ": Einträge wurden geändert, sie passen nicht mehr zu ihrem Siegel.";
    case Kind::RowsMissing: {
      std::string named;
      for (const std::int64_t id : b.entries) named += (named.empty() ? "" : ", ") + n(id);
      // The id list may be shorter than the count. With count 5 and ids 7, 8, 9 the text reads "5
      // Einträge fehlen (gelöscht: 7, 8, 9, …)".
      if (b.count > static_cast<std::int64_t>(b.entries.size())) named += ", …";
      return briefingAt(b) + ": " + entries(b.count) + (b.count == 1 ? " fehlt" : " fehlen") +
             " (gelöscht: " + named + ").";
    }
    case Kind::RowsUncovered:
      return (b.count == 1
                  ? "Eintrag " + n(b.first)
                  : "Einträge " + n(b.first) + " bis " + n(b.last) + " (" + n(b.count) + ")") +
             ": von keinem Siegel gedeckt, also außerhalb von Quendral gespeichert (oder "
             "ihr Siegel wurde gelöscht).";
    case Kind::SealMissing:
      return b.count == 1
                 ? "Siegel Nr. " + n(b.seq) + " fehlt: es wurde gelöscht."
                 : "Siegel Nr. " + n(b.seq) + " bis " + n(b.last) + " fehlen: sie wurden gelöscht.";
    // The mismatch shows at seal seq, but the text blames the seal before it: a break at 8 names 7
    // as changed or replaced.
    case Kind::ChainBroken:
      return "Siegel Nr. " + n(b.seq) + " (Unterweisung ab Eintrag " + n(b.first) +
             "): sein Vorgänger stimmt nicht, Siegel Nr. " + n(b.seq - 1) +
             " wurde geändert oder ersetzt.";
    case Kind::SealDamaged:
      return "Siegel Nr. " + n(b.seq) +
             ": das Siegel selbst wurde geändert, seine Angaben widersprechen sich.";
    case Kind::EarlierRows: {
      // The sign picks the wording: 12 found against 10 expected gives 2 stored outside, while 9
      // against 10 gives -1, negated to "1 Eintrag gelöscht".
      const std::int64_t more = b.count - b.expected;
      return "Vor Beginn der Versiegelung: " + entries(b.count) + " ohne Siegel, beim Beginn " +
             (b.expected == 1 ? "war es " : "waren es ") + n(b.expected) + ", also " +
             (more > 0 ? entries(more) + " außerhalb von Quendral gespeichert"
                       : entries(-more) + " gelöscht") +
             ".";
    }
    case Kind::NoChain:
      return "Noch kein Siegel: " + entries(b.count) +
             " ohne Siegel, vor der Versiegelung gespeichert oder alle Siegel wurden gelöscht.";
    case Kind::KeptDiffers:
      // A first of 0 marks a kept seal whose number the chain lacks; otherwise the number exists
      // with different content.
      return b.first == 0 ? "Siegel Nr. " + n(b.seq) +
                                ": das außen aufbewahrte Siegel gibt es in der Kette nicht, die "
                                "Kette wurde gekürzt oder neu aufgebaut."
                          : "Siegel Nr. " + n(b.seq) +
                                ": stimmt nicht mit dem außen aufbewahrten überein, die Kette "
                                "wurde neu aufgebaut.";
  }
  // Reached only by a value that matches no case; the finding would then be an empty line.
  return "";
}

}  // namespace

std::string CheckSummary(const data::ChainCheck& c) {
  if (!c.Intact()) {
    // The list of breaks may be cut short, so the unlisted ones are added: 20 listed and 5
    // unlisted read "25 Befunde".
    const std::int64_t found = static_cast<std::int64_t>(c.breaks.size()) + c.unlisted;
    return "Der Nachweis wurde verändert: " + n(found) + (found == 1 ? " Befund." : " Befunde.");
  }
  std::string out = "Der Nachweis ist unverändert: " + n(c.seals) +
                    (c.seals == 1 ? " Unterweisung, " : " Unterweisungen, ") + entries(c.rows) +
                    ", letztes Siegel " +
                    (c.last ? data::SealLabel(c.last->seq, c.last->hash) : "noch keines") + ".";
  if (c.earlierRows > 0) {
    out += " Dazu " + entries(c.earlierRows) + " von vor der Versiegelung, ohne Siegel.";
  }
  if (c.keptChecked) out += " Das außen aufbewahrte Siegel stimmt überein.";
  return out;
}

std::vector<std::string> CheckFindings(const data::ChainCheck& c) {
  std::vector<std::string> lines;
  // One more than the breaks, for the closing line that counts the unlisted ones.
  lines.reserve(c.breaks.size() + 1);
  for (const auto& b : c.breaks) lines.push_back(breakText(b));
  if (c.unlisted > 0) lines.push_back("… und " + n(c.unlisted) + " weitere Befunde.");
  return lines;
}

std::string CheckFailedText(const platform::Error& e) {
  // Only the innermost cause is shown, not the function names wrapped around it. Line feeds at its
  // end are cut so that the sentence stays on one line there.
  const std::string cause(platform::text::WithoutTrailingLineFeeds(e.Cause()));
  // Decided by the error's kind, never by its text: not found is taken to mean that the seal table
  // does not exist.
  if (e.kind == platform::ErrorKind::kNotFound) {
    return "Die Datenbank hat keine Siegel-Tabelle (eine ältere Datenbank): " + cause;
  }
  return "Die Datenbank konnte nicht gelesen werden: " + cause;
}

// The returned handler shares ownership of the database, which therefore lives at least as long as
// the handler.
http::Handler DisplayVerify(std::shared_ptr<const data::DB> db) {
  return [db = std::move(db)](http::ResponseWriter& w, const http::Request& r) {
    // The form is sent as a query (a link that can be kept); a posted field counts too.
    std::string keptText(http::ParseURLEncoded(r.rawQuery).Find("siegel").value_or(""));
    if (keptText.empty()) keptText = r.FormValue("siegel");
    const auto kept = data::ParseKeptSeal(keptText);
    Value::Record page;
    page.emplace_back("Kept", Value(keptText));
    // Set only when something was entered that did not parse. An empty field is no mistake, and in
    // both cases the check still runs, without a seal to compare.
    page.emplace_back("KeptUnreadable", Value(!keptText.empty() && !kept));
    auto checked = data::VerifyChain(*db, kept);
    // The log gets the whole message with its wrapping; the page shows just the cause.
    if (!checked) platform::log::Print("DisplayVerify: " + std::string(checked.error().message));
    Value::List findings;
    if (checked) {
      for (auto& line : CheckFindings(*checked)) findings.push_back(Value(std::move(line)));
    }
    page.emplace_back("Failed", Value(checked ? std::string() : CheckFailedText(checked.error())));
    // False for a changed record and for a failed check alike; a non-empty Failed tells the two
    // apart.
    page.emplace_back("Intact", Value(checked && checked->Intact()));
    page.emplace_back("Summary", Value(checked ? CheckSummary(*checked) : std::string()));
    page.emplace_back("Findings", Value(std::move(findings)));
    RenderView(w, r, {"verify.html"}, "content", Value(std::move(page)), Viewer::Instructor);
  };
}

http::Handler DisplayLatestSeal(std::shared_ptr<const data::DB> db,
                                std::chrono::milliseconds wait) {
  return [db = std::move(db), wait](http::ResponseWriter& w, const http::Request& r) {
    Value::Record seal;
    // Asked with every load of the table: within the wait, past which the seal could not be
    // read.
    auto asked = platform::sync::Within(std::chrono::steady_clock::now() + wait,
                                        [db] { return data::LatestSeal(*db); });
    // A timeout becomes an error of the same type a failed read has, so one path below handles
    // both. The call inside decltype is never evaluated and causes no second read.
    auto latest = asked ? std::move(*asked) : decltype(data::LatestSeal(*db))(NoAnswerWithin(wait));
    if (!latest) platform::log::Print("DisplayLatestSeal: " + latest.error().message);
    seal.emplace_back("Unsealed", Value(!db->Unsealed().empty()));
    seal.emplace_back("Failed", Value(!latest));
    // Both stay empty after a failed read and when there is no seal yet. The time is reformatted
    // only from 16 characters on, where the slice for hours and minutes (5 characters from
    // position 11) ends.
    std::string label, at;
    // Two layers: the outer says whether the read succeeded, the inner whether the chain has a
    // seal.
    if (latest && *latest) {
      const data::Seal& s = **latest;
      label = data::SealLabel(s.seq, s.hash);
      // "2026-12-21T06:40:00Z" as "21.12.2026, 06:40 UTC".
      at = s.sealedAt.size() >= 16
               ? GermanDate(s.sealedAt.substr(0, 10)) + ", " + s.sealedAt.substr(11, 5) + " UTC"
               : s.sealedAt;
    }
    seal.emplace_back("Label", Value(std::move(label)));
    seal.emplace_back("At", Value(std::move(at)));
    // Keeps the browser from storing the answer and showing an older seal as the newest.
    w.SetHeader("Cache-Control", "no-store");
    Render(w, r, {"verify.html"}, "latest-seal", Value(std::move(seal)));
  };
}

}  // namespace server
