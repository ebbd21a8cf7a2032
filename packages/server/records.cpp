#include "packages/server/records.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "packages/data/database.hpp"
#include "packages/data/digest.hpp"
#include "packages/data/number.hpp"
#include "packages/data/seal.hpp"
#include "packages/server/codes.hpp"
#include "packages/server/number.hpp"
#include "packages/server/render.hpp"
#include "packages/server/values.hpp"
#include "packages/types/fields.hpp"
#include "platform/http/form.hpp"
#include "platform/log/log.hpp"
#include "platform/sync/within.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

constexpr std::int64_t kAboveEveryID = std::numeric_limits<std::int64_t>::max();
// Rows per read while exporting: large enough that the statements cost little, small
// enough that a batch is a megabyte or two.
constexpr std::size_t kExportBatch = 5000;
// Rows per read while gathering one briefing's rows.
constexpr std::size_t kSheetBatch = 200;

void logFailure(std::string_view format, const platform::Error& e) {
  platform::log::Print(platform::text::WithoutTrailingLineFeeds(platform::Wrap(format, e).message));
}

Value record(std::initializer_list<std::pair<std::string_view, Value>> fields) {
  Value::Record r;
  r.reserve(fields.size());
  for (const auto& [key, value] : fields) r.emplace_back(std::string(key), value);
  return Value(std::move(r));
}

std::int64_t numberOr(std::string_view text, std::int64_t fallback) {
  auto n = Atoi(text);
  return n ? *n : fallback;
}

// "500 von 123.456 Einträgen" on the first page, "Einträge 501 bis 1.000 von 123.456"
// further on; the page script writes the same as rows load.
std::string countText(std::int64_t first, std::size_t shown, std::int64_t total) {
  const auto last = first + static_cast<std::int64_t>(shown) - 1;
  if (total < last) total = last;
  if (first <= 1) {
    return GroupedNumber(static_cast<std::int64_t>(shown)) + " von " + GroupedNumber(total) +
           " Einträgen";
  }
  return "Einträge " + GroupedNumber(first) + " bis " + GroupedNumber(last) + " von " +
         GroupedNumber(total);
}

// The last row's data while older rows remain: where they start and what is searched.
Value moreValue(const TableRows& page, std::string_view search, std::int64_t total,
                std::int64_t first) {
  return record({{"Before", Value(page.LastID())},
                 {"Search", Value(search)},
                 {"Total", Value(total)},
                 {"Next", Value(first + static_cast<std::int64_t>(page.Size()))}});
}

// The data of "paged" and "paged-page". Rows absent when they could not be read.
Value pagedValue(const platform::Result<TableRows>& page, std::string_view search,
                 std::int64_t total, std::int64_t first, const Value& more) {
  return record({{"Rows", page ? page->Values() : Value()},
                 {"Search", Value(search)},
                 {"Count", Value(page ? countText(first, page->Size(), total)
                                      : std::string("Die Liste konnte nicht gelesen werden."))},
                 {"First", Value(first)},
                 {"More", more}});
}

// Two briefings alike in all their facts but the topic are two briefings.
bool sameBriefing(const types::Briefing& a, const types::Briefing& b) {
  return a.FirstName == b.FirstName && a.LastName == b.LastName && a.Date == b.Date &&
         a.Time == b.Time && a.State == b.State && a.Location == b.Location && a.Topic == b.Topic;
}

std::int64_t rowID(const types::Briefing& b) {
  return b.Participants.empty() ? 0 : b.Participants.front().ID;
}

// Puts each row's seal into the rows shown; fails (and leaves them without) when the seals
// cannot be read.
platform::Result<void> markSeals(const data::Database& db, std::vector<types::Briefing>& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& b : rows) ids.push_back(rowID(b));
  auto seals = data::SealsOf(db, ids);
  if (!seals) return std::unexpected(seals.error());
  for (auto& b : rows) {
    const auto seal = seals->find(rowID(b));
    if (seal != seals->end() && !b.Participants.empty()) {
      b.Participants.front().Seal = seal->second.Label();
    }
  }
  return {};
}

// What a page's read gave besides its rows: the oldest row read (the extra one while older
// rows remain), the digest of every row read, and whether the seals were read.
struct PageRead {
  std::int64_t oldest = 0;
  std::string rows;
  bool sealed = false;
};

// Reads one page more than it shows: the extra row tells that older ones remain. The rows
// become values straight from the result.
platform::Result<TableRows> readPage(const data::DB& db, std::string_view search,
                                     std::int64_t before, bool& more, PageRead* read = nullptr) {
  TableRows page;
  page.Reserve(kPageRows + 1);
  if (auto got = db.ReadOlderInto(search, before, kPageRows + 1, page); !got) {
    return std::unexpected(got.error());
  }
  more = page.Size() > kPageRows;
  if (read != nullptr && page.Size() > 0) {
    read->oldest = page.LastID();
    read->rows = page.Digest();
  }
  if (more) page.DropLast();
  // A page whose seals cannot be read still shows its rows.
  auto seals = data::SealsOf(db, page.IDs());
  if (seals) {
    page.Seals(*seals);
  } else {
    logFailure("SealsOf: %v\n", seals.error());
  }
  if (read != nullptr) read->sealed = seals.has_value();
  return page;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 16> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%d", &local);
  return text.data();
}

bool fromPageScript(const http::Request& r) { return r.Header("HX-Request") == "true"; }

// A field of the query string: read only by the routes a link opens.
std::string queryValue(const http::Request& r, std::string_view name) {
  return std::string(http::ParseURLEncoded(r.rawQuery).Find(name).value_or(""));
}

}  // namespace

// ---- the table in pages ----

namespace {
// The whole table page: the file's top level (or "paged-page" for view "paged"); after a
// store the same parts with the "stored" notice above the view, so the page says what was
// stored.
void sendWhole(http::ResponseWriter& w, const http::Request& r, std::string_view view,
               const Value& data, const Value& stored) {
  const auto files = TableFiles();
  if (stored.IsAbsent()) {
    Render(w, r, files, view == "content" ? "" : "paged-page", data);
    return;
  }
  Page page;
  page.Add(files, "shell-top")
      .Add(files, "stored", stored)
      .Add(files, view, data)
      .Add(files, "shell-bottom")
      .Send(w, r);
}
}  // namespace

// ---- the newest page, kept ----

namespace {

// The newest page's view without a search (the table as opened), rendered, kept while nothing it
// shows can have changed: the database gives, of every row from the page's oldest row up,
// the digest of exactly the rows the page was rendered from, and of their topics and seals
// the digest it gave both before and after the page was read; the count is the same, and
// the template files are the same parsed set. Each process keeps its own and asks the
// database every time, so rows stored by another process or server, or committed late
// under a lower id, are on the next page; so is a row changed by hand. The rows' digest is
// made of the rows read, so a server behind another in a cluster cannot leave its older
// rows kept under a newer digest.
class KeptNewest {
 public:
  struct View {
    std::int64_t total = 0;
    std::shared_ptr<const std::string> bytes;
  };

  // Where the next digest starts: the oldest row the newest page's last read gave.
  std::int64_t From() const {
    const std::lock_guard lock(mu_);
    return from_;
  }
  void ReadFrom(std::int64_t oldest) {
    const std::lock_guard lock(mu_);
    from_ = oldest;
  }

  std::optional<View> Find(std::int64_t from, const data::Digest& digest,
                           const platform::tmpl::Set* set) const {
    const std::lock_guard lock(mu_);
    if (!entry_ || entry_->from != from || entry_->digest != digest || entry_->set.get() != set) {
      return std::nullopt;
    }
    return entry_->view;
  }
  void Keep(std::int64_t from, data::Digest digest, std::shared_ptr<const platform::tmpl::Set> set,
            std::int64_t total, std::string bytes) {
    Entry entry{from, std::move(digest), std::move(set),
                View{total, std::make_shared<const std::string>(std::move(bytes))}};
    const std::lock_guard lock(mu_);
    entry_ = std::move(entry);
  }

 private:
  struct Entry {
    std::int64_t from;
    data::Digest digest;
    std::shared_ptr<const platform::tmpl::Set> set;
    View view;
  };
  mutable std::mutex mu_;
  std::int64_t from_ = 0;
  std::optional<Entry> entry_;
};

KeptNewest& keptNewest() {
  static KeptNewest kept;
  return kept;
}

// The digest taken before the newest page is read, and the set it is rendered from.
struct BeforeRead {
  std::int64_t from = 0;
  data::Digest digest;
  std::shared_ptr<const platform::tmpl::Set> set;
};

}  // namespace

bool ShowNewestRows(http::ResponseWriter& w, const http::Request& r, const data::DB& db,
                    std::string_view name, std::string_view search, const Value& stored) {
  // The table view as opened (and found by an empty search) is the page asked for most.
  const bool keepable = search.empty() && stored.IsAbsent() && name == "content";
  std::optional<BeforeRead> before;
  if (keepable) {
    if (const std::int64_t from = keptNewest().From(); from > 0) {
      auto digest = data::DigestFrom(db, from);
      auto set = TemplateSet(TableFiles());
      if (!digest) logFailure("ShowNewestRows: %v\n", digest.error());
      if (digest && set) {
        if (auto view = keptNewest().Find(from, *digest, set->get())) {
          auto total = db.CountAll();
          if (total && *total == view->total) {
            SendRenderedView(w, r, *view->bytes, Viewer::Instructor);
            return true;
          }
        }
        before = BeforeRead{from, std::move(*digest), std::move(*set)};
      }
    }
  }
  bool more = false;
  PageRead read;
  auto page = readPage(db, search, kAboveEveryID, more, &read);
  if (!page) return false;
  if (keepable) keptNewest().ReadFrom(more ? read.oldest : 0);
  if (!more) {
    // The file's top level is a whole page already; the views get the shell on whole loads.
    if (name.empty()) {
      sendWhole(w, r, "content", page->Values(), stored);
    } else {
      RenderView(w, r, TableFiles(), name, page->Values(), Viewer::Instructor);
    }
    return true;
  }
  auto total = search.empty() ? db.CountAll() : db.CountByName(search);
  if (!total) logFailure("ShowNewestRows: %v\n", total.error());
  // Without a count the page still shows its rows; the count reads as one more row.
  const std::int64_t all = total ? *total : static_cast<std::int64_t>(kPageRows) + 1;
  const Value moreRow = moreValue(*page, search, all, 1);
  if (name == "rows") {
    const auto files = TableFiles();
    Page().Add(files, "rows", page->Values()).Add(files, "more", moreRow).Send(w, r);
    return true;
  }
  if (keepable) {
    Page view;
    view.Add(TableFiles(), "paged", pagedValue(page, search, all, 1, moreRow));
    if (view.Failed()) {
      view.Send(w, r);
      return true;
    }
    // Kept under the digest of the rows read, with the topics' and seals' digest only
    // when it was the same after the page was read as before.
    if (before && total && read.sealed && read.oldest == before->from) {
      auto after = data::DigestFrom(db, before->from);
      if (after && after->sides == before->digest.sides) {
        keptNewest().Keep(before->from, data::Digest{read.rows, after->sides},
                          std::move(before->set), all, view.Body());
      }
    }
    SendRenderedView(w, r, view.Body(), Viewer::Instructor);
    return true;
  }
  if (name.empty()) {
    sendWhole(w, r, "paged", pagedValue(page, search, all, 1, moreRow), stored);
  } else {
    RenderView(w, r, TableFiles(), "paged", pagedValue(page, search, all, 1, moreRow),
               Viewer::Instructor);
  }
  return true;
}

http::Handler DisplayOlderRows(std::shared_ptr<const data::DB> db, std::chrono::milliseconds wait) {
  return [db = std::move(db), wait](http::ResponseWriter& w, const http::Request& r) {
    const std::string search = r.FormValue("search");
    const std::int64_t before = numberOr(r.FormValue("before"), kAboveEveryID);
    const std::int64_t total = numberOr(r.FormValue("total"), 0);
    // The form's numbers come back from the client: a first row number near the largest
    // there is would overflow the count and the next page's number.
    const std::int64_t first =
        std::clamp<std::int64_t>(numberOr(r.FormValue("first"), 1), 1,
                                 kAboveEveryID - 2 * static_cast<std::int64_t>(kPageRows));
    // Read within the wait, as the table is: past it the rows say that they could not be
    // read.
    struct Read {
      platform::Result<TableRows> page;
      bool more = false;
    };
    auto read =
        platform::sync::Within(std::chrono::steady_clock::now() + wait, [db, search, before] {
          Read got;
          got.page = readPage(*db, search, before, got.more);
          return got;
        });
    if (!read) read = Read{NoAnswerWithin(wait)};
    const auto& page = read->page;
    const bool more = read->more;
    if (!page) logFailure("DisplayOlderRows: %v\n", page.error());
    const Value moreRow = more ? moreValue(*page, search, total, first) : Value();
    if (fromPageScript(r)) {
      const auto files = TableFiles();
      Page p;
      p.Add(files, "rows", page ? page->Values() : Value());
      if (more) p.Add(files, "more", moreRow);
      p.Send(w, r);
      return;
    }
    Render(w, r, TableFiles(), "paged-page", pagedValue(page, search, total, first, moreRow));
  };
}

// ---- the attendance sheet ----

platform::Result<std::vector<types::Briefing>> ReadBriefingOf(const data::DB& db, std::int64_t id) {
  std::vector<types::Briefing> rows;
  if (id == kAboveEveryID) return rows;
  // Downwards from id itself: the first row read must be row id.
  auto older = db.ReadOlder("", id + 1, kSheetBatch);
  if (!older) return std::unexpected(older.error());
  if (older->empty() || rowID(older->front()) != id) return rows;
  const types::Briefing key = older->front();
  std::vector<types::Briefing> below;
  for (;;) {
    std::size_t taken = 0;
    while (taken < older->size() && sameBriefing((*older)[taken], key)) {
      below.push_back(std::move((*older)[taken]));
      ++taken;
    }
    if (taken < kSheetBatch) break;
    older = db.ReadOlder("", rowID(below.back()), kSheetBatch);
    if (!older) return std::unexpected(older.error());
  }
  rows.assign(std::make_move_iterator(below.rbegin()), std::make_move_iterator(below.rend()));
  for (std::int64_t after = id;;) {
    auto newer = db.ReadNewer(after, kSheetBatch);
    if (!newer) return std::unexpected(newer.error());
    std::size_t taken = 0;
    while (taken < newer->size() && sameBriefing((*newer)[taken], key)) {
      rows.push_back(std::move((*newer)[taken]));
      ++taken;
    }
    if (taken < kSheetBatch) break;
    after = rowID(rows.back());
  }
  return rows;
}

http::Handler DisplayAttendance(std::shared_ptr<const data::DB> db) {
  return [db = std::move(db)](http::ResponseWriter& w, const http::Request& r) {
    const std::string asked = queryValue(r, "id");
    const auto id = Atoi(asked);
    platform::Result<std::vector<types::Briefing>> rows = std::vector<types::Briefing>{};
    if (id) rows = ReadBriefingOf(*db, *id);
    if (!rows) logFailure("DisplayAttendance: %v\n", rows.error());

    Value::Record sheet;
    sheet.emplace_back("Asked", Value(asked));
    sheet.emplace_back("ReadFailed", Value(!rows));
    sheet.emplace_back("Found", Value(rows && !rows->empty()));
    if (rows && !rows->empty()) {
      const types::Briefing& b = rows->front();
      sheet.emplace_back("FirstName", Value(b.FirstName));
      sheet.emplace_back("LastName", Value(b.LastName));
      sheet.emplace_back("Date", Value(GermanDate(b.Date)));
      sheet.emplace_back("Time", Value(b.Time));
      sheet.emplace_back("State", Value(b.State));
      sheet.emplace_back("Location", Value(b.Location));
      sheet.emplace_back("Topic", Value(b.Topic));
      // Each person under the number the briefing page gave them, as on the roster; rows
      // stored without one (before the number table) are counted from 1.
      std::vector<std::int64_t> ids;
      ids.reserve(rows->size());
      for (const auto& row : *rows) ids.push_back(row.Participants.front().ID);
      auto numbers = data::ReadNumbers(*db, ids);
      if (!numbers) logFailure("DisplayAttendance: %v\n", numbers.error());
      const bool numbered = numbers && numbers->size() == ids.size();
      Value::List participants;
      participants.reserve(rows->size());
      std::int64_t nr = 0;
      for (const auto& row : *rows) {
        const types::Participant& p = row.Participants.front();
        ++nr;
        participants.push_back(record({{"Nr", Value(numbered ? numbers->at(p.ID) : nr)},
                                       {"ID", Value(p.ID)},
                                       {"FirstName", Value(p.FirstName)},
                                       {"LastName", Value(p.LastName)},
                                       {"Company", Value(p.Company)}}));
      }
      sheet.emplace_back("Participants", Value(std::move(participants)));
      // The seals of the briefing's rows, each once, in the order of the rows; whether a
      // row has none (stored before sealing began).
      if (auto marked = markSeals(*db, *rows); !marked) {
        logFailure("DisplayAttendance: %v\n", marked.error());
      }
      Value::List labels;
      std::string last;
      bool unsealed = false;
      for (const auto& row : *rows) {
        const std::string& seal = row.Participants.front().Seal;
        if (seal.empty()) {
          unsealed = true;
        } else if (seal != last) {
          last = seal;
          labels.push_back(Value(seal));
        }
      }
      sheet.emplace_back("Seals", Value(std::move(labels)));
      sheet.emplace_back("Unsealed", Value(unsealed));
    }
    Page page;
    page.Add({"attendance.html"}, "", Value(std::move(sheet)));
    // An unknown row is no failure of the server: its own page, with the status saying so.
    if (!page.Failed() && rows && rows->empty()) {
      w.WriteHeader(404);
      w.Write(page.Body());
      return;
    }
    page.Send(w, r);
  };
}

// ---- CSV ----

void AppendCSVField(std::string& out, std::string_view cell) {
  if (cell.empty()) return;
  const bool formula = std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos;
  bool quoted = false;
  for (const char c : cell) {
    if (c == ';' || c == '"' || c == '\n' || c == '\r') {
      quoted = true;
      break;
    }
  }
  if (!quoted) {
    if (formula) out.push_back('\'');
    out.append(cell);
    return;
  }
  out.push_back('"');
  if (formula) out.push_back('\'');
  for (std::size_t at = 0;;) {
    const std::size_t quote = cell.find('"', at);
    out.append(cell.substr(at, quote == std::string_view::npos ? quote : quote + 1 - at));
    if (quote == std::string_view::npos) break;
    out.push_back('"');
    at = quote + 1;
  }
  out.push_back('"');
}

void AppendCSVRow(std::string& out, const types::Briefing& b, std::string_view seal) {
  const types::Participant& p = b.Participants.front();
  out += std::to_string(p.ID);
  for (const auto& f : types::kBriefingFields) {
    out.push_back(';');
    AppendCSVField(out, b.*f.member);
  }
  for (const auto& f : types::kParticipantFields) {
    out.push_back(';');
    AppendCSVField(out, p.*f.member);
  }
  out.push_back(';');
  AppendCSVField(out, b.Topic);
  out.push_back(';');
  AppendCSVField(out, seal);
  out += "\r\n";
}

std::string CSVHeader() {
  std::string out = "\xEF\xBB\xBF";  // the byte order mark, so spreadsheets read UTF-8
  out += types::kIdColumn;
  for (const auto& f : types::kBriefingFields) (out += ';') += f.column;
  for (const auto& f : types::kParticipantFields) (out += ';') += f.column;
  out += ";thema";
  out += ";siegel";  // the row's seal, "Nr. 12 · 0123456789abcdef"
  out += "\r\n";
  return out;
}

namespace {

// Reads an export's rows ahead, newest first, on a few connections at once: the ids from
// the highest down are cut into ranges of about one batch each, read in parallel and
// handed on in order. A range that holds more than a batch (ids are not spread evenly)
// is read on in batches before the ranges below it. At most kExportAhead reads are
// pending, so memory stays flat whatever the table's size.
class ExportReader {
 public:
  using Batch = platform::Result<std::vector<types::Briefing>>;

  ExportReader(std::shared_ptr<const data::DB> db, std::string search, std::int64_t lowest,
               std::int64_t highest, std::int64_t span)
      : db_(std::move(db)),
        search_(std::move(search)),
        lowest_(lowest),
        top_(highest),
        span_(std::max<std::int64_t>(1, span)) {}
  ExportReader(const ExportReader&) = delete;
  ExportReader& operator=(const ExportReader&) = delete;
  ~ExportReader() {
    for (auto& range : ahead_) range.rows.wait();
  }

  // The next rows; an empty list once every range was read.
  Batch Next() {
    for (;;) {
      fill();
      if (ahead_.empty()) return std::vector<types::Briefing>{};
      Range range = std::move(ahead_.front());
      ahead_.pop_front();
      Batch rows = range.rows.get();
      if (!rows) return rows;
      if (rows->size() == kExportBatch) {
        ahead_.push_front(read(range.after, rowID(rows->back())));
      }
      if (!rows->empty()) return rows;
    }
  }

 private:
  static constexpr std::size_t kExportAhead = 3;

  struct Range {
    std::int64_t after;
    std::future<Batch> rows;
  };

  Range read(std::int64_t after, std::int64_t before) {
    return {after, std::async(std::launch::async, [db = db_, search = search_, after, before] {
              // The rows and their seals come as one: an export never lacks the seals of
              // rows it holds without saying so.
              auto rows = db->ReadBetween(search, after, before, kExportBatch);
              if (rows) {
                if (auto marked = markSeals(*db, *rows); !marked)
                  return Batch(std::unexpected(marked.error()));
              }
              return rows;
            })};
  }

  void fill() {
    while (ahead_.size() < kExportAhead && top_ >= lowest_) {
      const std::int64_t after = top_ - span_ < lowest_ ? lowest_ - 1 : top_ - span_;
      ahead_.push_back(read(after, top_ + 1));
      top_ = after;
    }
  }

  const std::shared_ptr<const data::DB> db_;
  const std::string search_;
  const std::int64_t lowest_;
  std::int64_t top_;  // the highest id not yet asked for
  const std::int64_t span_;
  std::deque<Range> ahead_;
};

// The rows an export starts with, and the reader of the rest.
struct ExportStart {
  std::shared_ptr<ExportReader> reader;
  ExportReader::Batch first = std::vector<types::Briefing>{};
};

// The extent of the ids and the first rows, read before anything is sent, so a failure
// can still answer 500.
ExportStart startExport(const std::shared_ptr<const data::DB>& db, const std::string& search) {
  auto highest = db->ReadOlder("", kAboveEveryID, 1);
  auto lowest = highest ? db->ReadNewer(std::numeric_limits<std::int64_t>::min(), 1) : highest;
  auto rows = lowest ? db->CountAll() : platform::Result<std::int64_t>(0);
  ExportStart start;
  if (highest && lowest && rows && !highest->empty() && !lowest->empty()) {
    const std::int64_t top = rowID(highest->front());
    const std::int64_t bottom = rowID(lowest->front());
    // About one batch per range, if the ids were spread evenly.
    const auto batches = std::max<std::int64_t>(1, *rows / static_cast<std::int64_t>(kExportBatch));
    start.reader =
        std::make_shared<ExportReader>(db, search, bottom, top, (top - bottom) / batches + 1);
    start.first = start.reader->Next();
  }
  for (const auto* failed : {&highest, &lowest}) {
    if (!*failed) start.first = std::unexpected(failed->error());
  }
  if (!rows) start.first = std::unexpected(rows.error());
  return start;
}

}  // namespace

http::Handler ExportCSV(std::shared_ptr<const data::DB> db, std::chrono::milliseconds wait) {
  return [db = std::move(db), wait](http::ResponseWriter& w, const http::Request& r) {
    const std::string search = queryValue(r, "search");
    // Waited for only until the wait is over: a database that does not answer fails the
    // export before its first byte, as one that refuses; the reads go on to their end.
    auto start = platform::sync::Within(std::chrono::steady_clock::now() + wait,
                                        [db, search] { return startExport(db, search); });
    if (!start) start = ExportStart{nullptr, NoAnswerWithin(wait)};
    std::shared_ptr<ExportReader> reader = std::move(start->reader);
    ExportReader::Batch& first = start->first;
    if (!first) {
      logFailure("ExportCSV: %v\n", first.error());
      http::Error(w,
                  "ExportCSV: " +
                      std::string(platform::text::WithoutTrailingLineFeeds(first.error().message)),
                  500);
      return;
    }
    w.SetHeader("Content-Type", "text/csv; charset=utf-8");
    w.SetHeader("Content-Disposition",
                "attachment; filename=\"unterweisungen-" + today() + ".csv\"");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("Cache-Control", "no-store");
    w.WriteHeader(200);

    auto batch = std::make_shared<std::vector<types::Briefing>>(std::move(*first));
    auto started = std::make_shared<bool>(false);
    w.Stream([reader, batch, started](std::string& out) {
      out.reserve(batch->size() * 160);
      if (!*started) {
        *started = true;
        out = CSVHeader();
      }
      for (const auto& b : *batch) AppendCSVRow(out, b, b.Participants.front().Seal);
      if (batch->empty() || !reader) return http::Piece::Last;
      auto next = reader->Next();
      if (!next) {
        logFailure("ExportCSV: %v\n", next.error());
        return http::Piece::Failed;
      }
      *batch = std::move(*next);
      return batch->empty() ? http::Piece::Last : http::Piece::More;
    });
  };
}

// ---- formats ----

std::string GermanDate(std::string_view date) {
  const auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i) {
      if (date[i] < '0' || date[i] > '9') return false;
    }
    return true;
  };
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !digits(0, 4) || !digits(5, 2) ||
      !digits(8, 2)) {
    return std::string(date);
  }
  std::string out;
  out.append(date.substr(8, 2)).push_back('.');
  out.append(date.substr(5, 2)).push_back('.');
  out.append(date.substr(0, 4));
  return out;
}

std::string GroupedNumber(std::int64_t n) {
  const std::string digits = std::to_string(n);
  const std::size_t start = digits.front() == '-' ? 1 : 0;
  std::string out = digits.substr(0, start);
  for (std::size_t i = start; i < digits.size(); ++i) {
    if (i > start && (digits.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return out;
}

namespace {

// The table view, for a signed-in instructor, read within wait: a database that does not
// answer holds neither the page nor its thread, and the page says that the list could not
// be read.
void showTable(http::ResponseWriter& w, const http::Request& r,
               const std::shared_ptr<const data::DB>& db, std::chrono::milliseconds wait) {
  const bool shown =
      SendWithin(w, r, std::chrono::steady_clock::now() + wait,
                 [db](http::ResponseWriter& out, const http::Request& in) {
                   if (!ShowNewestRows(out, in, *db, "content", "")) {
                     RenderRows(out, in, "content", db->ReadAll(), "DisplayTable: %v\n");
                   }
                 });
  if (!shown) RenderRows(w, r, "content", NoAnswerWithin(wait), "DisplayTable: %v\n");
}

}  // namespace

// Renders a template of the table page with the rows read; when reading failed, logs the
// message built from failedFormat and renders it with the list absent, which the page
// tells apart from an empty one.
void RenderRows(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                const platform::Result<std::vector<types::Briefing>>& list,
                std::string_view failedFormat, const Value& stored) {
  if (!list) {
    platform::log::Print(platform::text::WithoutTrailingLineFeeds(
        platform::Wrap(failedFormat, list.error()).message));
  }
  const Value data = list ? ToValue(*list) : Value();
  // The file's top level is a whole page already.
  if (name.empty()) {
    sendWhole(w, r, "content", data, stored);
  } else {
    RenderView(w, r, TableFiles(), name, data, Viewer::Instructor);
  }
}
http::Handler DisplayTable(std::shared_ptr<const data::DB> db, InstructorAccess& access,
                           std::chrono::milliseconds wait) {
  return [db = std::move(db), &access, wait](http::ResponseWriter& w, const http::Request& r) {
    // Credentials count only when posted; a sign-in replaces any earlier session.
    if (r.method == "POST") {
      // Another origin's page must not sign this browser in, to its account or any.
      if (!FromThisOrigin(r)) {
        RenderSignIn(w, r, Refusal::kOtherSite);
        return;
      }
      const std::string user = r.FormValue("username");
      const std::string password = r.FormValue("password");
      if (!user.empty() || !password.empty()) {
        if (!access.PasswordTries().Take(r.client)) {
          RenderTooManyTries(w, r);
          return;
        }
        if (auto id = access.SignIn(user, password)) {
          access.PasswordTries().Refund(r.client);
          access.SignOut(r);
          w.AddHeader("Set-Cookie", SessionCookie(*id, r.secure));
          showTable(w, r, db, wait);
          return;
        }
      }
    }
    if (access.SignedIn(r)) {
      showTable(w, r, db, wait);
      return;
    }
    const bool tried = r.method == "POST" && !r.FormValue("username").empty();
    RenderSignIn(w, r, tried ? Refusal::kInstructor : InstructorAccess::NotSignedIn(r));
  };
}
http::Handler DisplaySearchResults(std::shared_ptr<const data::DB> db,
                                   std::chrono::milliseconds wait) {
  return [db = std::move(db), wait](http::ResponseWriter& w, const http::Request& r) {
    const std::string search = r.FormValue("search");
    // A whole load gets the table view with the rows found, not the rows alone.
    const std::string_view view = FromHtmx(r) ? "rows" : "content";
    // Read within the wait, as the table is.
    const bool shown =
        SendWithin(w, r, std::chrono::steady_clock::now() + wait,
                   [db, search, view](http::ResponseWriter& out, const http::Request& in) {
                     if (!ShowNewestRows(out, in, *db, view, search)) {
                       RenderRows(out, in, view, db->ReadByName(search),
                                  "DisplayResults: db.ReadByName(r.PostFormValue()): %v\n");
                     }
                   });
    if (!shown) RenderRows(w, r, view, NoAnswerWithin(wait), "DisplayResults: %v\n");
  };
}

}  // namespace server
