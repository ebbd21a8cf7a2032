// The record for audits: the table in pages of newest rows once it holds more than one
// page, the attendance sheet of one briefing for print, and the export of the rows as
// CSV for spreadsheets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/data/db.hpp"
#include "packages/server/instructor.hpp"
#include "packages/server/within_wait.hpp"
#include "packages/types/types.hpp"
#include "platform/error/error.hpp"
#include "platform/http/http.hpp"
#include "platform/template/template.hpp"

namespace server {

// Rows per page of the table, the search and the older rows.
inline constexpr std::size_t kPageRows = 500;

// Answers with template name of table.html ("" the whole page, "content" the view, "rows"
// the rows alone) for the rows search finds (every row when empty). Up to kPageRows rows
// the template gets the list, newest first, as a full read gives it; beyond that the
// newest kPageRows rows, how many there are in all and a last row that loads older
// ones ("paged-page", "paged", or "rows" followed by "more"). False when the rows could
// not be read and nothing was written: the caller then reads and answers as it would
// without pages, which reports the failure in its own words. A whole page given stored
// (what a submission stored) shows it in the notice "stored" above the table.
bool ShowNewestRows(platform::http::ResponseWriter& w, const platform::http::Request& r,
                    const data::DB& db, std::string_view name, std::string_view search,
                    const platform::tmpl::Value& stored = {});

// "/older-rows/": the kPageRows rows below the field "before" among those the field
// "search" finds; "total" and "first" (the number of the first of them) say where they
// stand. The page script gets "rows" and "more"; without it, the whole page of them. Read
// within wait as the table is.
platform::http::Handler DisplayOlderRows(std::shared_ptr<const data::DB> db,
                                         std::chrono::milliseconds wait = kDatabaseWait);

// "/attendance/?id=N": the attendance sheet of the briefing that row N belongs to, made
// for print on A4; a page that says so when there is no row N.
platform::http::Handler DisplayAttendance(std::shared_ptr<const data::DB> db);

// "/export/" (optionally "?search=..."): the rows that search finds, every row without
// one, newest first, as a CSV attachment streamed in batches, so memory stays flat. What
// goes before the first byte is read within wait; past it the export fails, as when the
// database fails the read.
platform::http::Handler ExportCSV(std::shared_ptr<const data::DB> db,
                                  std::chrono::milliseconds wait = kDatabaseWait);

// The rows of the briefing that row id belongs to, oldest first: the rows next to it by
// id that share its instructor, date, time, state and location, read in indexed ranges
// around it. Empty when there is no row id.
[[nodiscard]] platform::Result<std::vector<types::Briefing>> ReadBriefingOf(const data::DB& db,
                                                                            std::int64_t id);

// One CSV cell as German spreadsheets read it: a cell that could start a formula (=, +,
// -, @, tab, carriage return) gets a leading apostrophe; one holding a separator, quote
// or line break is quoted, its quotes doubled (RFC 4180).
void AppendCSVField(std::string& out, std::string_view cell);
// One row of the export: the ten columns, the topic ("thema") and the row's seal ("Nr. 12 ·
// 0123456789abcdef", empty for a row without one) separated by ";", ended by CRLF.
void AppendCSVRow(std::string& out, const types::Briefing& b, std::string_view seal = {});
// The export's first line: byte-order mark and the column names.
std::string CSVHeader();

// "2026-12-20" as "20.12.2026"; any other text as it stands.
std::string GermanDate(std::string_view date);
// 123456 as "123.456".
std::string GroupedNumber(std::int64_t n);

// Renders a template of the table page with the rows read; when reading failed, logs the
// message built from failedFormat and renders it with the list absent, which the page
// tells apart from an empty one. stored: as for ShowNewestRows.
void RenderRows(platform::http::ResponseWriter& w, const platform::http::Request& r,
                std::string_view name, const platform::Result<std::vector<types::Briefing>>& list,
                std::string_view failedFormat, const platform::tmpl::Value& stored = {});
// "/internal-login/": the instructor's sign-in, then the table. The table is read within
// wait; past it the page says that the list could not be read, as when the read fails.
platform::http::Handler DisplayTable(std::shared_ptr<const data::DB> db, InstructorAccess& access,
                                     std::chrono::milliseconds wait = kDatabaseWait);
// "/search/": the rows whose names contain the field "search", read within wait as the
// table is.
platform::http::Handler DisplaySearchResults(std::shared_ptr<const data::DB> db,
                                             std::chrono::milliseconds wait = kDatabaseWait);

}  // namespace server
