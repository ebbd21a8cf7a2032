// Quendral's start-up: the settings, the shared state, the database, the registration
// loop, the routes, then HTTP on port 8080 (or QUENDRAL_LISTEN) until the process is killed.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "packages/data/catalogues.hpp"
#include "packages/data/db.hpp"
#include "packages/data/names_index.hpp"
#include "packages/data/number.hpp"
#include "packages/data/topic.hpp"
#include "packages/server/due.hpp"
#include "packages/server/language.hpp"
#include "packages/server/records.hpp"
#include "packages/server/server.hpp"
#include "packages/server/service.hpp"
#include "packages/server/verify.hpp"
#include "platform/http/access_log.hpp"
#include "platform/http/address.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/memory/memory.hpp"

namespace {

// The registration loop: every participant handed over by a sign-in gets a catalogue
// and its quiz routes; Receive releases the waiting sign-in once they are registered.
void waitForParticipants(server::Queue& queue, platform::http::Router& router,
                         server::State& state) {
  while (queue.Receive(
      [&](std::shared_ptr<types::Participant>& p) { server::RegisterQuiz(router, state, p); })) {
  }
}

// Forgets the participants a day after their store or withdrawal, for as long as the process
// runs, and gives the pages they held back to the kernel: the allocator keeps freed memory
// below what is still in use otherwise.
void forgetParticipants(platform::http::Router& router, server::State& state) {
  for (;;) {
    const auto due = state.forgetting.WaitDue();
    platform::memory::RunAndGiveBack([&] { server::Forget(router, state, due); });
  }
}

// A whole number from the environment, or fallback when the variable is unset. These
// settings exist so tests can shorten the time limits; a malformed one ends start-up.
std::int64_t setting(const char* name, std::int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const std::string_view s(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 0) {
    platform::log::Fatal(std::string(name) + ": not a whole number: " + std::string(s));
  }
  return value;
}

platform::http::ServerOptions serverOptions() {
  using std::chrono::milliseconds;
  platform::http::ServerOptions o;
  o.headerTimeout = milliseconds(setting("QUENDRAL_HEADER_TIMEOUT_MS", o.headerTimeout.count()));
  o.idleTimeout = milliseconds(setting("QUENDRAL_IDLE_TIMEOUT_MS", o.idleTimeout.count()));
  o.progressTimeout =
      milliseconds(setting("QUENDRAL_PROGRESS_TIMEOUT_MS", o.progressTimeout.count()));
  o.minRateWindow = milliseconds(setting("QUENDRAL_MIN_RATE_WINDOW_MS", o.minRateWindow.count()));
  o.transferDeadline =
      milliseconds(setting("QUENDRAL_TRANSFER_DEADLINE_MS", o.transferDeadline.count()));
  o.maxConnections = static_cast<std::size_t>(setting("QUENDRAL_MAX_CONNECTIONS", 0));
  o.maxConnectionsPerClient = static_cast<std::size_t>(setting(
      "QUENDRAL_MAX_CONNECTIONS_PER_CLIENT", static_cast<std::int64_t>(o.maxConnectionsPerClient)));
  if (const char* proxy = std::getenv("QUENDRAL_TRUSTED_PROXY"); proxy && *proxy) {
    if (platform::http::AddressText(proxy).empty()) {
      platform::log::Fatal(std::string("QUENDRAL_TRUSTED_PROXY: not an IP address: ") + proxy);
    }
    o.trustedProxy = proxy;
  }
  // The router declines on the loop every route not registered as answering at once.
  o.answersAtOnce = true;
  o.eventLoops = static_cast<std::size_t>(setting("QUENDRAL_EVENT_LOOPS", 0));
  return o;
}

// A start-up failure's own message, then the line saying what to do about it.
[[noreturn]] void fatal(std::string_view message, const std::string& remedy) {
  if (!remedy.empty()) platform::log::Print(message);
  platform::log::Fatal(remedy.empty() ? message : remedy);
}

void writeOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

server::SessionLifetimes sessionLifetimes() {
  server::SessionLifetimes l;
  l.idle = std::chrono::seconds(setting("QUENDRAL_SESSION_IDLE_S", l.idle.count()));
  l.whole = std::chrono::seconds(setting("QUENDRAL_SESSION_MAX_S", l.whole.count()));
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  namespace log = platform::log;

  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      writeOut(server::HelpText());
      return 0;
    }
    if (arg == "--version") {
      writeOut(server::VersionText());
      return 0;
    }
    log::Print("quendral: no option " + std::string(arg) + " (quendral --help lists them)");
    return 2;
  }
  // Settings from the file fill in what the environment leaves unset.
  if (const char* config = std::getenv("QUENDRAL_CONFIG"); config && *config) {
    if (auto applied = server::ApplySettingsFile(config); !applied) {
      log::Fatal(applied.error().message);
    }
  }
  const char* listenSetting = std::getenv("QUENDRAL_LISTEN");
  const std::string listen = listenSetting && *listenSetting ? listenSetting : ":8080";
  // Opened before QUENDRAL_HOME is entered, so a relative path means what it says.
  std::shared_ptr<platform::http::AccessLog> accessLog;
  if (const char* where = std::getenv("QUENDRAL_ACCESS_LOG"); where && *where) {
    auto opened = platform::http::AccessLog::Open(where);
    if (!opened) log::Fatal(opened.error().message);
    accessLog = std::move(*opened);
  }
  if (auto home = server::EnterHome(); !home) log::Fatal(home.error().message);

  // Every connection has a thread of its own. By default the allocator gives threads up
  // to eight arenas per core, and a thousand idle connections keep every one of them in
  // use, so each arena keeps the peak of the pages built in it: 100,000 requests grew
  // the process from 40 to 106 MiB. One arena per core bounds that, with no measurable
  // loss of speed.
  platform::memory::SetUp(std::max(1U, std::thread::hardware_concurrency()));
  // A login shell's soft limit of 1,024 files would let a thousand idle connections
  // stall the server; the caps below are taken from the raised limit.
  platform::http::RaiseOpenFileLimit();
  const platform::http::ServerOptions options = serverOptions();

  // Alive until the process ends: the handlers and the loop hold references to them.
  static server::State state;
  static platform::http::Router router;

  // Read and checked before anything asks for an account: a broken catalogue stops the
  // start with the file, line and rule it breaks.
  auto catalogues = data::Catalogues::Load("catalogues");
  if (!catalogues) log::Fatal(catalogues.error().message);
  state.catalogues = std::move(*catalogues);

  auto opened = data::OpenDB("quendral");
  if (!opened) fatal(opened.error().message, server::RemedyForOpen(opened.error()));
  // An older database without the topic table records as before, and says so once.
  if (auto found = data::FindTopicTable(**opened); !found) {
    fatal(found.error().message, "");
  } else if (!found->empty()) {
    log::Print(std::string(data::kTopicTable) + ": " + *found +
               ": briefings are recorded without their topic until the table is added "
               "(db/migrations/002-briefing-topic.sql) and Quendral is restarted");
  }
  // Likewise without the number table: the sheet then counts its rows from 1.
  if (auto found = data::FindNumberTable(**opened); !found) {
    fatal(found.error().message, "");
  } else if (!found->empty()) {
    log::Print(std::string(data::kNumberTable) + ": " + *found +
               ": briefings are recorded without their participant numbers until the table is "
               "added (db/migrations/007-briefing-number.sql) and Quendral is restarted");
  }
  const std::shared_ptr<const data::DB> db = std::move(*opened);
  if (!db->Unsealed().empty()) {
    // An older database: briefings are stored as before, without their seal.
    // Said in the log's own form, like the topic table's notice: the table may be missing or
    // the account may lack its grants, and the database's words tell which.
    log::Print("quendral.briefing_seal: " + db->Unsealed() +
               ": briefings are stored without a seal until the table is added "
               "(db/migrations/004-briefing-seal.sql) with SELECT, INSERT for the application "
               "account (scripts/db accounts-sql) and Quendral is restarted");
  }

  if (db->Names() == nullptr) {
    // An older database: names are searched by reading every row, as before.
    log::Print("quendral.briefing_name_gram: " + db->Unindexed() +
               ": names are searched by reading every row until the tables are added "
               "(db/migrations/003-briefing-names.sql and 006-briefing-names-by-name.sql) with "
               "SELECT, INSERT for the application account (scripts/db accounts-sql) and "
               "Quendral is restarted");
  }

  // The form preselects the topic taken last, while it is still a catalogue's; the sample
  // sums never count, so they are not taught by accident.
  if (auto last = data::LastTopic(*db, std::array{data::BuiltInCatalogue()->Title}); !last) {
    fatal(last.error().message, "");
  } else {
    for (const auto& c : state.catalogues.Topics()) {
      if (c->Title == *last && state.lastTopic.empty()) state.lastTopic = c->Name;
    }
  }

  auto lastID = db->GetLastID();
  if (!lastID) fatal(lastID.error().message, server::RemedyForLastID(lastID.error()));
  {
    std::lock_guard lock(state.mu);
    state.participantCounter = *lastID;
  }

  static server::Queue queue;
  std::thread(waitForParticipants, std::ref(queue), std::ref(router), std::ref(state)).detach();
  state.forgetting.after =
      std::chrono::seconds(setting("QUENDRAL_FORGET_AFTER_S", state.forgetting.after.count()));
  std::thread(forgetParticipants, std::ref(router), std::ref(state)).detach();

  auto account = server::GetInstructorAccount();
  if (!account) fatal(account.error().message, server::RemedyForInstructor());
  static server::InstructorAccess access(std::move(*account), sessionLifetimes());
  {
    std::lock_guard lock(state.mu);
    // An open briefing whose session ended can be taken up by another.
    state.briefings.sessionLive = [](const std::string& session) { return access.Live(session); };
    state.briefings.quiet =
        std::chrono::seconds(setting("QUENDRAL_BRIEFING_QUIET_S", state.briefings.quiet.count()));
    state.briefings.closedKept = state.forgetting.after;
    state.stores.wait =
        std::chrono::milliseconds(setting("QUENDRAL_STORE_WAIT_MS", state.stores.wait.count()));
  }

  // These two answer from memory on the event loop what they can (options.answersAtOnce).
  router.Handle("/static/", server::StaticFiles(), true);
  router.Handle("/", server::LandingPage(state), true);
  router.Handle("/search/", server::InstructorOnly(
                                access, server::DisplaySearchResults(db, state.stores.wait)));
  router.Handle("/new-briefing/", server::InstructorOnly(access, server::DisplayForm(state)));
  // Routes that change something refuse requests from other origins as well.
  router.Handle("/add-participant/",
                server::InstructorWrites(access, server::AddParticipant(state)));
  router.Handle("/submit-form/", server::InstructorWrites(access, server::SubmitForm(state, db)));
  router.Handle("/store-outcome/",
                server::InstructorOnly(access, server::DisplayStoreOutcome(state, db)));
  router.Handle("/keep-fields/", server::InstructorWrites(access, server::KeepFields(state)));
  router.Handle("/briefing-roster/", server::InstructorOnly(access, server::DisplayRoster(state)));
  router.Handle("/withdraw-participant/",
                server::InstructorWrites(access, server::WithdrawParticipant(state)));
  router.Handle("/new-device/", server::InstructorWrites(access, server::NewDevice(state)));
  router.Handle("/take-up-briefing/",
                server::InstructorWrites(access, server::TakeUpBriefing(state)));
  router.Handle("/open-briefings/",
                server::InstructorOnly(access, server::DisplayOpenBriefings(state)));
  router.Handle("/internal-login/", server::DisplayTable(db, access, state.stores.wait));
  router.Handle("/external-login/", server::DisplayParticipantForm(state, queue));
  router.Handle("/logout/", server::Logout(access));
  router.Handle("/language/", server::ChooseLanguage());
  router.Handle("/phone-stored/", server::PhoneStored(state));
  router.Handle("/phone-typing/", server::PhoneTyping(state));
  router.Handle("/room-join/", server::InstructorWrites(access, server::OpenRoomLink(state)));
  router.Handle("/pause-sign-in/", server::InstructorWrites(access, server::PauseSignIn(state)));
  router.Handle("/room-view/", server::InstructorOnly(access, server::ProjectRoomLink(state)));
  router.Handle(std::string(server::kJoinPrefix), server::JoinRoom(state, queue));
  router.Handle("/older-rows/",
                server::InstructorOnly(access, server::DisplayOlderRows(db, state.stores.wait)));
  router.Handle("/attendance/", server::InstructorOnly(access, server::DisplayAttendance(db)));
  router.Handle("/export/",
                server::InstructorOnly(access, server::ExportCSV(db, state.stores.wait)));
  router.Handle("/healthz", server::Health(db));
  router.Handle("/verify/", server::InstructorOnly(access, server::DisplayVerify(db)));
  router.Handle("/latest-seal/",
                server::InstructorOnly(access, server::DisplayLatestSeal(db, state.stores.wait)));
  router.Handle("/due/", server::InstructorOnly(access, server::DisplayDue(db)));

  auto listener = platform::http::Listen(listen);
  if (!listener) fatal(listener.error().message, server::RemedyForListen(listener.error(), listen));
  if (server::ServiceSettingsGiven()) {
    std::vector<std::string> topics;
    for (const auto& c : state.catalogues.Topics()) topics.push_back(c->Name);
    log::Print(server::StartupLine(listen, topics, server::AvailableLanguages()));
  }
  // Rows stored before the index, or added otherwise, are indexed while serving; until
  // they are, a search reads every row. Started only once nothing can end the start, so
  // its lines never come before a failure's.
  if (db->Names() != nullptr) {
    data::IndexNamesInBackground(*db, [](const data::Result<std::int64_t>& indexed) {
      if (!indexed) {
        log::Print("quendral.briefing_name_gram: " + indexed.error().message +
                   ": names are searched by reading every row");
      } else if (*indexed > 0) {
        log::Print("quendral.briefing_name_gram: " + std::to_string(*indexed) +
                   " rows indexed for the name search");
      }
    });
  }
  platform::http::Handler top = [](platform::http::ResponseWriter& w,
                                   const platform::http::Request& r) { router.Serve(w, r); };
  if (accessLog) top = platform::http::AccessLogged(std::move(top), accessLog);
  auto served = platform::http::Serve(std::move(*listener), std::move(top), options);
  // Serve returns only when accepting failed for good.
  log::Fatal(served ? "ListenAndServe: stopped" : served.error().message);
}
