/*
 * Turns environment variables and an optional settings file into a running configuration, words
 * start-up failures as advice, and answers health checks. One table of settings drives both the
 * help text and the names a settings file may use; the chosen values live in the process
 * environment, which the other functions read afresh at each call. So the settings file has to be
 * applied before anything reads a setting, and the home directory entered before relative paths
 * are used or the start-up line is built. The remedy functions map an error to a hint and give an
 * empty string when they have none.
 */
#include "packages/server/service.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "platform/mysql/mysql.hpp"
#include "platform/text/text.hpp"
#include "quendral_version.hpp"

namespace server {

namespace http = platform::http;

namespace {

// The database server's own error numbers that have a remedy of their own.
constexpr unsigned kAccessDenied = 1045;
constexpr unsigned kUnknownDatabase = 1049;
constexpr unsigned kCommandDenied = 1142;
constexpr unsigned kNoSuchTable = 1146;

// The fallback is applied here; the same address in the Settings table is only shown in the help,
// so the two must be changed together.
std::string databaseAddresses() {
  const std::string list = platform::text::Getenv("QUENDRAL_DB_ADDRS");
  return list.empty() ? std::string("127.0.0.1:3306") : list;
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

// Keeps a database error on one line of the health answer. Each line break becomes a space and
// trailing spaces go, so "lost\r\n" gives "lost".
std::string oneLine(std::string_view text) {
  std::string out;
  for (const char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Removes one pair of equal quotes around the value and nothing else: no escapes are read, and a
// lone or unmatched quote stays part of the value. The size test keeps a single quote character
// from counting as both ends.
std::string unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

bool known(std::string_view name) {
  for (const auto& s : Settings()) {
    if (s.name == name) return true;
  }
  return false;
}

}  // namespace

// A name missing from this table is refused in a settings file. The second column is text for the
// help and sets no value, so a changed default must be changed where it is applied as well.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> all = {
      {"QUENDRAL_CONFIG", "none", "a settings file of NAME=value lines; the environment wins"},
      {"QUENDRAL_LISTEN", ":8080",
       "address:port to serve HTTP on (\"127.0.0.1:8080\", \"[::1]:80\")"},
      {"QUENDRAL_HOME", "the working directory",
       "the directory holding templates/, static/ and catalogues/"},
      {"QUENDRAL_ACCESS_LOG", "none",
       "access log in the combined format: a file, or - for standard error"},
      {"QUENDRAL_DB_ADDRS", "127.0.0.1:3306",
       "database servers host:port,... in order of preference"},
      {"DB_USER", "asked at the terminal", "the database account"},
      {"DB_PASS", "asked at the terminal", "its password"},
      {"DB_ADMIN_USER", "none", "an administrative account, for scripts/backup and restore only"},
      {"DB_ADMIN_PASS", "none", "its password"},
      {"INSTRUCTOR_USER", "asked at the terminal", "the instructor's account"},
      {"INSTRUCTOR_PASS", "asked at the terminal", "its password"},
      {"QUENDRAL_TRUSTED_PROXY", "none", "the IP address of a TLS proxy in front (nginx)"},
      {"QUENDRAL_HEADER_TIMEOUT_MS", "30000", "a request header must be complete within this"},
      {"QUENDRAL_IDLE_TIMEOUT_MS", "120000", "an idle connection is closed after this"},
      {"QUENDRAL_PROGRESS_TIMEOUT_MS", "60000", "a body or answer moving no byte ends after this"},
      {"QUENDRAL_MAX_CONNECTIONS", "from the open-file limit", "connections open at once"},
      {"QUENDRAL_MAX_CONNECTIONS_PER_CLIENT", "256", "connections from one address; 0: no cap"},
      {"QUENDRAL_EVENT_LOOPS", "one per core", "threads that wait on the connections"},
      {"QUENDRAL_SESSION_IDLE_S", "43200", "an instructor session ends after this long unused"},
      {"QUENDRAL_SESSION_MAX_S", "86400", "and this long after signing in"},
      {"QUENDRAL_FORGET_AFTER_S", "86400",
       "a participant stored or withdrawn is forgotten this long after"},
  };
  return all;
}

// Works in two passes: all lines are read and checked first, and the environment is touched only
// when none failed, so a bad line never leaves half a file applied. Since setenv may not run
// beside a getenv in another thread, call this before threads start.
platform::Result<void> ApplySettingsFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return platform::Fail("QUENDRAL_CONFIG: cannot read " + path +
                          ": check the path and that this user may read it");
  }
  // A name given twice takes its last value, as systemd reads such a file.
  std::vector<std::pair<std::string, std::string>> values;
  std::string line;
  // Blank and comment lines are counted too, so the number in a message is the one an editor
  // shows.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string_view text = platform::text::TrimSpace(line);
    // A comment needs a line of its own: a # after a value belongs to the value.
    if (text.empty() || text.front() == '#' || text.front() == ';') continue;
    // The first = divides the line, so a value may hold more of them: DB_PASS=a=b gives "a=b".
    const auto eq = text.find('=');
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (eq == std::string_view::npos) {
      return platform::Fail(where + "a setting is NAME=value");
    }
    const std::string name(platform::text::TrimSpace(text.substr(0, eq)));
    if (!known(name)) {
      return platform::Fail(where + "no setting is called " + name +
                            " (quendral --help lists them)");
    }
    std::erase_if(values, [&](const auto& v) { return v.first == name; });
    // Trimming comes before unquoting, so quotes protect spaces at the ends of a value: " x " in
    // quotes keeps both.
    values.emplace_back(name, unquoted(platform::text::TrimSpace(text.substr(eq + 1))));
  }
  for (const auto& [name, value] : values) {
    // The environment wins; a variable set empty counts as unset, as everywhere else.
    if (platform::text::Getenv(name.c_str()).empty()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  return {};
}

std::string HelpText() {
  std::ostringstream out;
  out << "usage: quendral [--help | --version]\n\n"
         "Serves the briefing pages until it is stopped. Every setting is an environment\n"
         "variable, or a NAME=value line of the file QUENDRAL_CONFIG names:\n\n";
  for (const auto& s : Settings()) {
    out << "  " << s.name << "\n      " << s.meaning << " (default: " << s.fallback << ")\n";
  }
  return out.str();
}

std::string VersionText() {
  return std::string("quendral ") + kQuendralVersion + " (commit " + kQuendralCommit + ")\n";
}

// True when one of these four is set and not empty. Database or instructor accounts alone do not
// count.
bool ServiceSettingsGiven() {
  for (const char* name :
       {"QUENDRAL_CONFIG", "QUENDRAL_LISTEN", "QUENDRAL_HOME", "QUENDRAL_ACCESS_LOG"}) {
    if (!platform::text::Getenv(name).empty()) return true;
  }
  return false;
}

// Changes the working directory of the whole process. A relative QUENDRAL_HOME is taken from the
// current directory, so a second call would resolve it again from the new one.
platform::Result<void> EnterHome() {
  const std::string home = platform::text::Getenv("QUENDRAL_HOME");
  if (!home.empty() && ::chdir(home.c_str()) != 0) {
    return platform::Fail("QUENDRAL_HOME=" + home +
                          " is not a directory this user may enter: set it to the directory "
                          "holding templates/, static/ and catalogues/");
  }
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  // The error_code overloads turn an unreadable path into false instead of an exception, so it
  // ends in the message below.
  const bool there = std::filesystem::is_regular_file("templates/index.html", ec) &&
                     std::filesystem::is_directory("static", ec);
  if (there) return {};
  return platform::Fail("no templates/index.html and static/ in " + here.string() +
                        ": start Quendral in the directory that holds them (the repository, "
                        "or where scripts/install put them), or set QUENDRAL_HOME to it");
}

// Reports the current directory as home, so it is right only after EnterHome. An empty list is
// shown as "none".
std::string StartupLine(std::string_view listen, const std::vector<std::string>& catalogues,
                        const std::vector<std::string>& languages) {
  const auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
    return out.empty() ? std::string("none") : out;
  };
  std::error_code ec;
  return "Quendral listens on " + std::string(listen) + ", database quendral at " +
         databaseAddresses() + ", home " + std::filesystem::current_path(ec).string() +
         ", catalogues: " + join(catalogues) + "; languages: " + join(languages);
}

// The message texts are tested before the codes and the kind. The text tests depend on the wording
// of the errors, so rewording those messages silently loses the remedy.
std::string RemedyForOpen(const platform::Error& e) {
  const std::string_view m = e.message;
  if (m.find("getCredentials()") != std::string_view::npos) {
    if (!stdinIsTerminal()) {
      return "no database account: standard input is no terminal to ask at; set DB_USER and "
             "DB_PASS in the environment or in the settings file QUENDRAL_CONFIG names";
    }
    return "no database account: type it at the prompts, or set DB_USER and DB_PASS";
  }
  if (m.find("QUENDRAL_DB_ADDRS") != std::string_view::npos) {
    return "QUENDRAL_DB_ADDRS lists servers as host:port,host:port (for example "
           "127.0.0.1:3306)";
  }
  if (e.code == kAccessDenied) {
    return "the database at " + databaseAddresses() + " refused the account \"" +
           std::string(platform::text::TrimSpace(platform::text::Getenv("DB_USER"))) +
           "\": check DB_USER and DB_PASS (scripts/db accounts-sql prints the statements "
           "that make the account)";
  }
  if (e.code == kUnknownDatabase) {
    return "the database server at " + databaseAddresses() +
           " has no database quendral: load db/schema.sql there, then run scripts/db migrate";
  }
  if (e.kind == platform::ErrorKind::kConnectionLost) {
    return "no database at " + databaseAddresses() +
           ": start it with scripts/db start, or set QUENDRAL_DB_ADDRS to where it runs";
  }
  return "";
}

std::string RemedyForLastID(const platform::Error& e) {
  if (e.code == kNoSuchTable) {
    return "the database quendral has no table quendral: load db/schema.sql, then run "
           "scripts/db migrate";
  }
  if (e.code == kCommandDenied) {
    return "the account may not read the table quendral.quendral: grant it SELECT and INSERT "
           "(scripts/db accounts-sql prints the grants)";
  }
  return "";
}

std::string RemedyForInstructor() {
  if (stdinIsTerminal()) return "";
  return "no instructor account: standard input is no terminal to ask at; set INSTRUCTOR_USER "
         "and INSTRUCTOR_PASS in the environment or in the settings file QUENDRAL_CONFIG names";
}

std::string RemedyForListen(const platform::Error& e, std::string_view listen) {
  // The last colon is used because an IPv6 address has colons of its own: "[::1]:80" gives port
  // 80. Without a colon the port stays empty and no holder is looked up.
  const auto colon = listen.rfind(':');
  const std::string port(colon == std::string_view::npos ? "" : listen.substr(colon + 1));
  if (e.kind == platform::ErrorKind::kAddressInUse) {
    const std::string holder = port.empty() ? "" : PortHolder(std::atoi(port.c_str()));
    // Relies on the form PortHolder returns. From "quendral (pid 42)" the cut leaves "pid 42)",
    // whose bracket closes the one opened in the message.
    if (holder.starts_with("quendral (")) {
      return "Quendral already runs there (" + holder.substr(std::string("quendral (").size()) +
             ": use that one, or stop it before starting another, or set QUENDRAL_LISTEN to "
             "another address";
    }
    return "port " + port + " is taken by " +
           (holder.empty()
                ? std::string("another program (ss -ltnp 'sport = :" + port + "' names it)")
                : holder) +
           ": stop it, or set QUENDRAL_LISTEN to another address (for example :8081)";
  }
  if (e.message.find("permission denied") != std::string::npos) {
    return "ports below 1024 need privileges: use a port above 1024 in QUENDRAL_LISTEN, or "
           "the unit file's AmbientCapabilities=CAP_NET_BIND_SERVICE";
  }
  // Has to follow the address-in-use case, since a text like "address already in use" also
  // contains "address ".
  if (e.message.find("address ") != std::string::npos ||
      e.message.find("lookup ") != std::string::npos) {
    return "QUENDRAL_LISTEN is host:port, for example :8080 or 127.0.0.1:8080";
  }
  return "";
}

// Gives "name (pid N)", or an empty string when no listener is found or its process cannot be seen
// by this user.
std::string PortHolder(int port) {
  // The listening socket's inode from the kernel's tables, then the process holding it.
  std::string inode;
  // Both tables are needed: a socket listening on IPv6 that also accepts IPv4 is listed only in
  // tcp6. The first match ends the search.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (inode.empty() && std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> node;
      const auto colon = local.rfind(':');
      // State 0A is a listening socket; connections that merely use the same local port are passed
      // over.
      if (state != "0A" || colon == std::string::npos) continue;
      // The port is in hexadecimal: a local field ending in ":1F90" is port 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inode = node;
    }
  }
  if (inode.empty()) return "";
  const std::string socket = "socket:[" + inode + "]";
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return "";
  while (const dirent* e = ::readdir(proc.get())) {
    const std::string pid = e->d_name;
    // Only the all-digit entries of /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The descriptors of another user's process usually cannot be opened; the error goes to ec and
    // the range is empty, so the search moves on.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
      std::error_code readError;
      // A descriptor closed meanwhile gives an empty path, which never equals the socket's name.
      if (std::filesystem::read_symlink(fd.path(), readError).string() != socket) continue;
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      std::getline(comm, name);
      return name + " (pid " + pid + ")";
    }
  }
  return "";
}

// Requests share one database check through the Check object, held by pointer because a mutex
// cannot be copied along with the handler.
http::Handler Health(std::shared_ptr<const data::DB> db) {
  struct Check {
    std::mutex mu;
    std::shared_future<std::string> inFlight;
  };
  auto check = std::make_shared<Check>();
  return [db = std::move(db), check](http::ResponseWriter& w, const http::Request&) {
    std::shared_future<std::string> answer;
    {
      // The lock covers only choosing or starting a check. The waiting happens after it is
      // released, so a slow database does not queue requests on the mutex.
      std::lock_guard lock(check->mu);
      // A check still waiting on a database that does not answer is not doubled.
      if (!check->inFlight.valid() ||
          check->inFlight.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // An empty string means success. The async policy is needed: a deferred task would never
        // report ready to wait_for. The task holds its own reference to db.
        check->inFlight = std::async(std::launch::async, [db]() -> std::string {
                            auto lease = db->ConnectionPool().Acquire();
                            if (!lease) return oneLine(lease.error().message);
                            auto rows = (*lease)->Query("SELECT 1");
                            if (!rows) return oneLine(rows.error().message);
                            return "";
                          }).share();
      }
      answer = check->inFlight;
    }
    w.SetHeader("Cache-Control", "no-store");
    // A request that gives up leaves the check running. If a check takes 5 s, requests at 0 s and
    // 1 s get 503 at 2 s and 3 s, and one at 6 s starts a new check. The future kept in Check also
    // spares this thread the wait that dropping the last reference to an async result brings.
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      http::Error(w, "database: no answer within 2 s", 503);
      return;
    }
    if (const std::string& failure = answer.get(); !failure.empty()) {
      http::Error(w, "database: " + failure, 503);
      return;
    }
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write("ok\n");
  };
}

}  // namespace server
