#include "packages/data/verify.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "packages/types/fields.hpp"
#include "platform/mysql/mysql.hpp"

namespace data {

using platform::Fail;
using platform::FailWrap;
using platform::Result;
using Kind = SealBreak::Kind;

namespace {

constexpr std::int64_t kBelowAll = std::numeric_limits<std::int64_t>::min();
// How many missing rows a break names one by one.
constexpr std::size_t kNamedEntries = 5;

// The breaks found, the first kListedBreaks of them listed, the rest only counted.
class Findings {
 public:
  explicit Findings(ChainCheck& check) : check_(check) {}
  struct Where {
    std::int64_t seq = 0, first = 0, last = 0, count = 0, expected = 0;
  };
  void Add(Kind kind, Where w, std::vector<std::int64_t> entries = {}) {
    SealBreak b;
    b.kind = kind;
    b.seq = w.seq;
    b.first = w.first;
    b.last = w.last;
    b.count = w.count;
    b.expected = w.expected;
    b.entries = std::move(entries);
    if (check_.breaks.size() < kListedBreaks) {
      check_.breaks.push_back(std::move(b));
    } else {
      ++check_.unlisted;
    }
  }

 private:
  ChainCheck& check_;
};

// Rows in a row that no seal covers are one break, not one each.
class UncoveredRun {
 public:
  explicit UncoveredRun(Findings& findings) : findings_(findings) {}
  void Add(std::int64_t id) {
    if (count_ == 0) first_ = id;
    last_ = id;
    ++count_;
  }
  void End() {
    if (count_ == 0) return;
    findings_.Add(Kind::RowsUncovered, {.first = first_, .last = last_, .count = count_});
    count_ = 0;
  }

 private:
  Findings& findings_;
  std::int64_t first_ = 0, last_ = 0, count_ = 0;
};

struct ChainStart {
  bool found = false;        // seal 1 is there
  std::int64_t firstID = 0;  // its first row: rows below it that no seal covers are earlier
  std::int64_t earlierRows = 0;
};

Result<platform::mysql::Rows> query(platform::mysql::Connection& conn, const std::string& sql) {
  auto rows = conn.Query(sql);
  if (!rows) return FailWrap("VerifyChain: %v", rows.error());
  return rows;
}

// The chain by sequence number: no number missing, each seal naming the one before.
Result<ChainStart> walkChain(platform::mysql::Connection& conn, std::size_t page,
                             const std::optional<KeptSeal>& kept, ChainCheck& check,
                             Findings& findings) {
  ChainStart start;
  std::int64_t after = kBelowAll;
  std::int64_t expected = 1;
  std::string prevHash(kGenesisHash);
  bool keptSeen = false;
  for (;;) {
    auto rows = query(conn, "SELECT seq, first_id, prev_hash, hash, sealed_at, earlier_rows FROM " +
                                std::string(kSealTable) + " WHERE seq > " + std::to_string(after) +
                                " ORDER BY seq LIMIT " + std::to_string(page));
    if (!rows) return std::unexpected(rows.error());
    std::size_t read = 0;
    for (;; ++read) {
      auto next = rows->Next();
      if (!next) return FailWrap("VerifyChain: %v", next.error());
      if (!*next) break;
      const auto seq = ParseNumber(rows->Text(0));
      const auto firstID = ParseNumber(rows->Text(1));
      if (!seq) return Fail("VerifyChain: a seal without a number");
      after = *seq;
      ++check.seals;
      if (!firstID || *seq < 1) {
        findings.Add(Kind::SealDamaged, {.seq = *seq});
        continue;
      }
      if (*seq > expected) {
        findings.Add(
            Kind::SealMissing,
            {.seq = expected, .first = *firstID, .last = *seq - 1, .count = *seq - expected});
      } else if (rows->Text(2) != prevHash) {
        findings.Add(Kind::ChainBroken, {.seq = *seq, .first = *firstID});
      }
      if (*seq == 1) {
        start.found = true;
        start.firstID = *firstID;
        start.earlierRows = ParseNumber(rows->Text(5)).value_or(0);
      }
      prevHash = rows->Text(3);
      expected = *seq + 1;
      Seal last;
      last.seq = *seq;
      last.prevHash = rows->Text(2);
      last.hash = rows->Text(3);
      last.sealedAt = rows->Text(4);
      if (kept && kept->seq == *seq) {
        keptSeen = true;
        if (!last.hash.starts_with(kept->prefix)) {
          findings.Add(Kind::KeptDiffers, {.seq = *seq, .first = *firstID});
        } else {
          check.keptChecked = true;
        }
      }
      check.last = std::move(last);
    }
    if (read < page) break;
  }
  if (kept && !keptSeen) findings.Add(Kind::KeptDiffers, {.seq = kept->seq});
  return start;
}

// A seal whose rows are being met in the walk.
struct OpenSeal {
  Seal seal;
  std::size_t next = 0;  // the first of its rows not yet met
  SealHasher hasher;
  std::int64_t missing = 0;
  std::vector<std::int64_t> missingNamed;
};

// The rows by id beside the seals by their first row: every row is met once, each seal is
// hashed as its rows come by and judged when its last row has been passed. Only the seals
// whose rows are being passed are held, a handful even when briefings interleave.
class RowWalk {
 public:
  RowWalk(platform::mysql::Connection& conn, std::string table, std::size_t page,
          const ChainStart& start, ChainCheck& check, Findings& findings)
      : conn_(conn),
        table_(std::move(table)),
        page_(page),
        start_(start),
        check_(check),
        findings_(findings),
        uncovered_(findings) {}

  Result<void> Run() {
    std::int64_t after = kBelowAll;
    for (;;) {
      auto rows =
          query(conn_, "SELECT " + SealedColumns() + " FROM " + table_ + " WHERE id > " +
                           std::to_string(after) + " ORDER BY id LIMIT " + std::to_string(page_));
      if (!rows) return std::unexpected(rows.error());
      std::size_t read = 0;
      for (;; ++read) {
        auto next = rows->Next();
        if (!next) return FailWrap("VerifyChain: %v", next.error());
        if (!*next) break;
        std::int64_t id = 0;
        std::array<std::string_view, types::kStoredFields> fields;
        if (!ReadSealedRow(*rows, id, fields)) return Fail("VerifyChain: a row cannot be read");
        if (auto met = meet(id, fields); !met) return met;
        after = id;
      }
      // Every row up to after has been met: what a seal still waits for below it is gone.
      passed(after);
      if (read < page_) break;
    }
    // Seals whose rows lie above the last row (or are all gone) are judged as well.
    if (auto opened = openUpTo(std::numeric_limits<std::int64_t>::max()); !opened) return opened;
    passed(std::numeric_limits<std::int64_t>::max());
    uncovered_.End();
    if (start_.found && earlierSeen_ != start_.earlierRows) {
      findings_.Add(Kind::EarlierRows, {.first = earlierFirst_,
                                        .last = earlierLast_,
                                        .count = earlierSeen_,
                                        .expected = start_.earlierRows});
    }
    check_.earlierRows = start_.found ? std::min(earlierSeen_, start_.earlierRows) : 0;
    return {};
  }

  // Rows before any seal exists: none is protected, and there is no chain to say so.
  std::int64_t Unsealed() const { return unsealedSeen_; }

 private:
  Result<void> meet(std::int64_t id, SealedFields fields) {
    if (auto opened = openUpTo(id); !opened) return opened;
    const auto claim = claims_.find(id);
    if (claim == claims_.end()) {
      if (check_.seals == 0) {
        ++unsealedSeen_;
      } else if (start_.found && id < start_.firstID) {
        if (earlierSeen_++ == 0) earlierFirst_ = id;
        earlierLast_ = id;
      } else {
        uncovered_.Add(id);
      }
      return {};
    }
    uncovered_.End();
    const std::int64_t seq = claim->second;
    claims_.erase(claim);
    OpenSeal& o = open_.at(seq);
    skipBelow(o, id);
    o.hasher.AddRow(id, fields);
    ++o.next;
    ++check_.rows;
    if (o.next == o.seal.rowIDs.size()) close(seq);
    return {};
  }

  // Brings in every seal whose first row is at or below id.
  Result<void> openUpTo(std::int64_t id) {
    for (;;) {
      if (at_ == buffered_.size()) {
        if (sealsDone_) return {};
        if (auto read = readSeals(); !read) return read;
        if (buffered_.empty()) return {};
      }
      if (firstIDs_[at_] > id) return {};
      open(std::move(buffered_[at_]));
      ++at_;
    }
  }

  Result<void> readSeals() {
    buffered_.clear();
    firstIDs_.clear();
    at_ = 0;
    std::string where = lastFirst_ == kBelowAll
                            ? std::string()
                            : " WHERE first_id > " + std::to_string(lastFirst_) +
                                  " OR (first_id = " + std::to_string(lastFirst_) + " AND seq > " +
                                  std::to_string(lastSeq_) + ")";
    auto rows = query(conn_,
                      "SELECT seq, first_id, last_id, row_ids, earlier_rows, prev_hash, hash, "
                      "sealed_at FROM " +
                          std::string(kSealTable) + where + " ORDER BY first_id, seq LIMIT " +
                          std::to_string(page_));
    if (!rows) return std::unexpected(rows.error());
    for (;;) {
      auto next = rows->Next();
      if (!next) return FailWrap("VerifyChain: %v", next.error());
      if (!*next) break;
      const auto seq = ParseNumber(rows->Text(0));
      const auto firstID = ParseNumber(rows->Text(1));
      const auto lastID = ParseNumber(rows->Text(2));
      if (!seq || !firstID) return Fail("VerifyChain: a seal without a number");
      lastFirst_ = *firstID;
      lastSeq_ = *seq;
      auto ids = ParseRowIDs(rows->Text(3));
      const auto earlier = ParseNumber(rows->Text(4));
      // A seal whose own columns disagree covers nothing: its rows show as uncovered.
      if (!ids || !lastID || !earlier || ids->front() != *firstID || ids->back() != *lastID) {
        findings_.Add(Kind::SealDamaged, {.seq = *seq, .first = *firstID});
        continue;
      }
      Seal s;
      s.seq = *seq;
      s.rowIDs = std::move(*ids);
      s.earlierRows = *earlier;
      s.prevHash = rows->Text(5);
      s.hash = rows->Text(6);
      s.sealedAt = rows->Text(7);
      firstIDs_.push_back(*firstID);
      buffered_.push_back(std::move(s));
    }
    sealsDone_ = buffered_.size() < page_;
    return {};
  }

  void open(Seal s) {
    for (const std::int64_t id : s.rowIDs) {
      // Two seals cannot cover one row: the later one was not made by a store.
      if (claims_.contains(id)) {
        findings_.Add(Kind::SealDamaged, {.seq = s.seq, .first = s.rowIDs.front()});
        return;
      }
    }
    for (const std::int64_t id : s.rowIDs) claims_.emplace(id, s.seq);
    const std::int64_t seq = s.seq;
    SealHasher hasher(s.prevHash, s.seq, s.sealedAt, s.earlierRows, s.rowIDs.size());
    open_.emplace(seq, OpenSeal{std::move(s), 0, std::move(hasher), 0, {}});
  }

  // The rows of o below id were passed without being met: they are missing.
  void skipBelow(OpenSeal& o, std::int64_t id) {
    while (o.next < o.seal.rowIDs.size() && o.seal.rowIDs[o.next] < id) {
      const std::int64_t gone = o.seal.rowIDs[o.next++];
      claims_.erase(gone);
      if (o.missingNamed.size() < kNamedEntries) o.missingNamed.push_back(gone);
      ++o.missing;
    }
  }

  // Every row up to upTo has been met: a seal's rows at or below it that were not met
  // are gone, and a seal with no row left to meet is judged.
  void passed(std::int64_t upTo) {
    const std::int64_t beyond = upTo == std::numeric_limits<std::int64_t>::max() ? upTo : upTo + 1;
    std::vector<std::int64_t> done;
    for (auto& [seq, o] : open_) {
      skipBelow(o, beyond);
      if (o.next == o.seal.rowIDs.size()) done.push_back(seq);
    }
    for (const std::int64_t seq : done) close(seq);
  }

  void close(std::int64_t seq) {
    auto node = open_.extract(seq);
    OpenSeal& o = node.mapped();
    if (o.missing > 0) {
      findings_.Add(Kind::RowsMissing,
                    {.seq = seq, .first = o.seal.rowIDs.front(), .count = o.missing},
                    std::move(o.missingNamed));
      return;
    }
    if (o.hasher.Finish() != o.seal.hash) {
      findings_.Add(Kind::RowsChanged, {.seq = seq, .first = o.seal.rowIDs.front()});
    }
  }

  platform::mysql::Connection& conn_;
  const std::string table_;
  const std::size_t page_;
  const ChainStart& start_;
  ChainCheck& check_;
  Findings& findings_;
  UncoveredRun uncovered_;

  std::vector<Seal> buffered_;  // the page of seals being opened, by first row
  std::vector<std::int64_t> firstIDs_;
  std::size_t at_ = 0;
  bool sealsDone_ = false;
  std::int64_t lastFirst_ = kBelowAll, lastSeq_ = 0;

  std::map<std::int64_t, OpenSeal> open_;                  // by sequence number
  std::unordered_map<std::int64_t, std::int64_t> claims_;  // row id -> its open seal
  std::int64_t earlierSeen_ = 0, earlierFirst_ = 0, earlierLast_ = 0;
  std::int64_t unsealedSeen_ = 0;
};

}  // namespace

std::optional<KeptSeal> ParseKeptSeal(std::string_view text) {
  std::size_t at = text.find_first_of("0123456789");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const auto seq = ParseNumber(text.substr(at, end - at));
  if (!seq || *seq < 1) return std::nullopt;
  KeptSeal kept{*seq, ""};
  for (at = end; at < text.size(); ++at) {
    char c = text[at];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hex) {
      kept.prefix.push_back(c);
    } else if (!kept.prefix.empty()) {
      break;
    }
  }
  if (kept.prefix.size() < 8 || kept.prefix.size() > 64) return std::nullopt;
  return kept;
}

Result<ChainCheck> VerifyChain(const Database& db, const std::optional<KeptSeal>& kept,
                               std::size_t pageRows) {
  if (!db.Unsealed().empty()) {
    return Fail("VerifyChain: the database has no seal table (" + db.Unsealed() + ")",
                platform::ErrorKind::kNotFound);
  }
  pageRows = std::max<std::size_t>(pageRows, 1);
  auto lease = db.ConnectionPool().Acquire();
  if (!lease) return FailWrap("VerifyChain: %v", lease.error());
  platform::mysql::Connection& conn = **lease;
  // One snapshot for both walks: a briefing stored meanwhile is either wholly in it, with
  // its seal, or not at all.
  if (auto began = conn.Execute("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"); !began) {
    return FailWrap("VerifyChain: %v", began.error());
  }
  ChainCheck check;
  Findings findings(check);
  auto start = walkChain(conn, pageRows, kept, check, findings);
  if (!start) return std::unexpected(start.error());
  RowWalk walk(conn, db.Name(), pageRows, *start, check, findings);
  if (auto walked = walk.Run(); !walked) return std::unexpected(walked.error());
  if (walk.Unsealed() > 0) {
    findings.Add(Kind::NoChain, {.count = walk.Unsealed()});
  }
  (void)conn.Execute("COMMIT");
  return check;
}

}  // namespace data
