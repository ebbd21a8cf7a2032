// Running Quendral as a service: the settings (environment, or a settings file of
// NAME=value lines), --help and --version, the health check, and the one line of remedy
// that follows a start-up failure's own message.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/data/db.hpp"
#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

namespace server {

struct Setting {
  std::string_view name;
  std::string_view fallback;  // what holds when it is unset, in words
  std::string_view meaning;
};

// Every setting Quendral or its scripts read, in the order --help lists them.
const std::vector<Setting>& Settings();

// Reads the settings file: one NAME=value per line, blank lines and lines starting with
// '#' or ';' ignored, a value in single or double quotes taken without them (as systemd's
// EnvironmentFile reads it). A name that is no setting fails with the file and line, so a
// misspelt one is not silently ignored; a name given twice takes its last value. The
// environment wins: a variable set there keeps its value.
[[nodiscard]] platform::Result<void> ApplySettingsFile(const std::string& path);

// The text of --help and of --version.
std::string HelpText();
std::string VersionText();

// Whether any setting that changes how Quendral runs as a service is given; only then
// is the start-up line written, so a start without them stays as it always was.
bool ServiceSettingsGiven();

// QUENDRAL_HOME, if set, becomes the working directory; then templates/ and static/ must
// be there. Fails with one line naming the directory and what to do.
[[nodiscard]] platform::Result<void> EnterHome();

// "Quendral listens on ..., database ..., catalogues ..., languages ..."
std::string StartupLine(std::string_view listen, const std::vector<std::string>& catalogues,
                        const std::vector<std::string>& languages);

// The line of remedy after a start-up failure's own message; empty when none is known.
std::string RemedyForOpen(const platform::Error& e);
std::string RemedyForLastID(const platform::Error& e);
std::string RemedyForInstructor();
std::string RemedyForListen(const platform::Error& e, std::string_view listen);

// Who listens on the TCP port, as "name (pid N)"; empty when it cannot be seen (another
// user's process) or nobody does.
std::string PortHolder(int port);

// GET /healthz: 200 "ok" when the database answers a trivial query within two seconds,
// 503 with the reason otherwise. One check at a time goes to the database; requests
// meanwhile wait for its answer.
platform::http::Handler Health(std::shared_ptr<const data::DB> db);

}  // namespace server
