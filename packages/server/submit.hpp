// "/submit-form/": the open participants a form carries stored as one briefing, the log line,
// and what the instructor is told when nothing or not everything was stored.
#pragma once

#include <memory>
#include <string_view>

#include "packages/data/db.hpp"
#include "packages/server/state.hpp"
#include "platform/http/http.hpp"

namespace server {

// "/submit-form/": reads the briefing and the open participants the form carries, logs,
// stores, shows the table; a failed store gives its participants back to the open briefing.
// A form beyond the caps of fields or bytes answers 413 with kFormTooLarge. A store that has
// not ended after state.stores.wait is answered "wird noch gespeichert" with a ticket and
// goes on; its numbers stay held until it ends.
platform::http::Handler SubmitForm(State& state, std::shared_ptr<const data::DB> db);
// "/store-outcome/": what became of the store the field "store" names (its ticket), as a
// notice: still being stored, stored, or not stored and why.
platform::http::Handler DisplayStoreOutcome(State& state, std::shared_ptr<const data::DB> db);
// The plain answer to a briefing form beyond the caps.
inline constexpr std::string_view kFormTooLarge =
    "413: Das Formular ist zu groß (mehr als 10.000 Felder oder 10 MiB) und wurde nicht "
    "gespeichert.";

}  // namespace server
