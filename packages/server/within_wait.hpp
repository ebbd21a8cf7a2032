// The instructor's pages wait for the database only so long: a database that stops
// answering (stopped, overloaded) must not hold a page, nor the thread that serves it,
// for as long as it stays so. The wait is the submission's (QUENDRAL_STORE_WAIT_MS).
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

namespace server {

// How long a request waits for the database before it answers without it.
inline constexpr std::chrono::milliseconds kDatabaseWait = std::chrono::seconds(10);

// The failure of a read the database did not answer within wait, as pages and the log
// report it: "the database did not answer within N ms".
std::unexpected<platform::Error> NoAnswerWithin(std::chrono::milliseconds wait);

// Builds the answer on a thread of its own into memory, from a copy of r, and sends it
// through w when it is done by deadline. False when it is not: nothing was written, and
// the caller answers without the database. build must own or outlive what it touches,
// as it runs to its end after the request has been answered.
bool SendWithin(
    platform::http::ResponseWriter& w, const platform::http::Request& r,
    std::chrono::steady_clock::time_point deadline,
    std::function<void(platform::http::ResponseWriter&, const platform::http::Request&)> build);

}  // namespace server
