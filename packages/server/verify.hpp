// The record's check in words: "/verify/" for the instructor, and the same text for
// scripts/verify at the terminal.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "packages/data/db.hpp"
#include "packages/data/verify.hpp"
#include "packages/server/within_wait.hpp"
#include "platform/http/http.hpp"

namespace server {

// "Der Nachweis ist unverändert: N Unterweisungen, M Einträge, letztes Siegel Nr. …" when
// the check found nothing, else how many breaks it found.
std::string CheckSummary(const data::ChainCheck& check);
// One line per break found, naming where it is and what kind of change it is; a last line
// counts those beyond the listed ones.
std::vector<std::string> CheckFindings(const data::ChainCheck& check);
// Why the check could not be made, after "Die Prüfung war nicht möglich: ".
std::string CheckFailedText(const platform::Error& e);

// "/verify/" (optionally with the field "siegel", a seal kept outside): the check of the
// whole record, its summary and every break it found.
platform::http::Handler DisplayVerify(std::shared_ptr<const data::DB> db);

// "/latest-seal/": the chain's newest seal and when it was made, for the line above the
// table (the page script loads it). Read within wait, as the table is.
platform::http::Handler DisplayLatestSeal(std::shared_ptr<const data::DB> db,
                                          std::chrono::milliseconds wait = kDatabaseWait);

}  // namespace server
