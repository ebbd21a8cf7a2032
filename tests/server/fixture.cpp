/*
 * Gives handler tests a private working directory with small templates, a capture of standard
 * error, and helpers that run a handler on a made-up request. Whichever template function runs
 * first creates the directory and makes it the process's current one, so the relative path
 * templates/ resolves there from then on. Its path sits in one static that a global test
 * environment reads to remove the directory after the last test. The request helpers all end in
 * DoWith, which returns the recorder the handler wrote to.
 */
#include "tests/server/fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace servertest {

namespace fs = std::filesystem;

namespace {

fs::path& workDir() {
  // Made on the first call, so it does not depend on the order of static initialisation; an empty
  // path means no directory has been entered yet.
  static fs::path dir;
  return dir;
}

class WorkDirEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (workDir().empty()) return;
    std::error_code ec;
    // Step out before removing, or the process would be left in a directory that no longer exists.
    // The error code keeps a failed cleanup from throwing.
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(workDir(), ec);
  }
};

// Runs during static initialisation, because googletest wants environments added before the tests
// run. It also takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new WorkDirEnvironment);

// Does its work once; later calls stop at the path check. mkdtemp overwrites the X's in place, so
// afterwards pattern holds the real name. Failure aborts, as templates would otherwise land in the
// directory the tests were started from.
void enterWorkDir() {
  if (!workDir().empty()) return;
  std::string pattern = (fs::temp_directory_path() / "quendral-server-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  workDir() = pattern;
  fs::current_path(workDir());
  fs::create_directories("templates");
}

}  // namespace

void WriteTemplate(std::string_view name, std::string_view text) {
  enterWorkDir();
  // A stream creates no directories, so a name such as lang/de.html needs templates/lang to exist
  // already.
  std::ofstream out(fs::path("templates") / name, std::ios::binary | std::ios::trunc);
  out << text;
}

void RemoveTemplate(std::string_view name) {
  enterWorkDir();
  fs::remove(fs::path("templates") / name);
}

void UseTemplates() {
  enterWorkDir();
  // A few languages for the phones, each naming only itself.
  fs::create_directories(fs::path("templates") / "lang");
  // Only the first entry spells out std::pair; the list's element type follows from it. The entry
  // ar gives lang/ar.html with rtl and Name-ar.
  for (const auto& [code, dir] :
       {std::pair{"de", "ltr"}, {"pl", "ltr"}, {"tr", "ltr"}, {"ar", "rtl"}}) {
    WriteTemplate(std::string("lang/") + code + ".html",
                  std::string("{{define \"t.lang.code\"}}") + code + "{{end}}" +
                      "{{define \"t.lang.dir\"}}" + dir + "{{end}}" +
                      "{{define \"t.lang.name\"}}Name-" + code + "{{end}}");
  }
  WriteTemplate("index.html",
                "<!DOCTYPE html><html><body>INDEX {{template \"content\" .}}</body></html>");
  // Whole loads of the views are wrapped in the shell; empty, so a test sees the view
  // itself.
  WriteTemplate("layout.html", "{{define \"shell-top\"}}{{end}}{{define \"shell-bottom\"}}{{end}}");
  WriteTemplate("login.html", "{{define \"content\"}}SIGN-IN{{end}}");
  WriteTemplate("briefing.html",
                "{{define \"content\"}}FORM {{.Counter}}{{range .Participants}} {{.Number}}"
                "{{end}}{{end}}{{define \"new\"}}NEW {{.Code}}{{end}}"
                "{{define \"roster\"}}ROSTER {{.Summary}}{{range .Participants}} "
                "{{.Number}}:{{.Stage}}{{end}}{{end}}");
  WriteTemplate("removed.html", "{{define \"content\"}}REMOVED{{end}}");
  WriteTemplate("participant.html",
                "{{define \"content\"}}PARTICIPANT {{.}}{{end}}"
                "{{define \"names\"}}NAMES {{.}}{{end}}");
  WriteTemplate("question.html",
                "{{define \"content\"}}{{template \"question\" .}}{{end}}"
                "{{define \"question\"}}QUESTION id={{.ID}} i={{.I}} j={{.J}} "
                "chosen={{.Q.Chosen}};{{end}}");
  WriteTemplate(
      "results.html",
      "{{define \"content\"}}RESULTS{{end}}{{define \"results\"}}RESULTS{{end}}"
      "{{define \"stored\"}}STORED{{end}}{{define \"stored-notice\"}}STORED-NOTICE{{end}}");
  // The step a phone is at, by the same names the real page uses.
  WriteTemplate("phone.html",
                "{{define \"content\"}}{{if eq .Step \"names\"}}{{template \"names\" .ID}}"
                "{{else if eq .Step \"question\"}}{{template \"question\" .Question}}"
                "{{else if eq .Step \"retry\"}}{{template \"question\" .Question}}"
                "{{template \"results\"}}{{else if eq .Step \"stored\"}}{{template \"stored\"}}"
                "{{else}}{{template \"results\"}}{{end}}{{end}}");
  // Like the real page, every view tells an unread list (absent) from an empty one.
  WriteTemplate("table.html",
                "TABLE{{if eq . nil}} unread{{else}}{{range .}} {{.FirstName}}{{end}}{{end}}"
                "{{define \"content\"}}CONTENT{{if eq . nil}} unread{{else}}{{range .}} "
                "{{.FirstName}}{{end}}{{end}}{{end}}"
                "{{define \"rows\"}}ROWS{{if eq . nil}} unread{{else}}{{range .}} "
                "{{.FirstName}}{{end}}{{end}}{{end}}"
                "{{define \"stored\"}}STORED {{.Count}} {{.Date}} {{.Location}}|{{end}}"
                "{{define \"not-stored\"}}NOT-STORED {{.}}{{end}}"
                "{{define \"nothing-stored\"}}NOTHING-STORED {{.}}{{end}}");
}

CaptureLog::CaptureLog() {
  // Text buffered earlier still belongs to the real standard error, so it must leave before the
  // switch.
  std::fflush(stderr);
  std::string name = (fs::temp_directory_path() / "quendral-log-XXXXXX").string();
  // The name is unlinked at once; the file lives on through file_ and vanishes when the last
  // descriptor closes.
  file_ = ::mkstemp(name.data());
  ::unlink(name.c_str());
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

CaptureLog::~CaptureLog() {
  // Flush while descriptor 2 still points at the file, or buffered text would spill onto the
  // restored standard error.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
}

// pread takes its own offset. The file's offset is shared with standard error through dup2, so
// moving it here would misplace the next log write.
std::string CaptureLog::Text() const {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::string WithoutLogPrefix(std::string_view text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // One line without the prefix empties the whole result, so a comparison with the expected text
    // fails instead of passing on part of the log.
    if (!std::regex_search(line, m, prefix)) return "";
    out += line.substr(m.length(0));
    out += '\n';
  }
  return out;
}

platform::http::ResponseRecorder Do(const platform::http::Handler& handler, std::string method,
                                    std::string target, std::string_view body) {
  return DoWith(handler, {}, std::move(method), std::move(target), body);
}

platform::http::ResponseRecorder DoHtmx(const platform::http::Handler& handler, std::string method,
                                        std::string target, std::string_view body) {
  return DoWith(handler, {{"HX-Request", "true"}}, std::move(method), std::move(target), body);
}

platform::http::ResponseRecorder DoWith(const platform::http::Handler& handler,
                                        const platform::http::Fields& headers, std::string method,
                                        std::string target, std::string_view body) {
  auto r = platform::http::MakeRequest(std::move(method), std::move(target), body);
  r.remoteAddr = "192.0.2.7:40000";
  // Appended, not replaced: headers the request already has stay in front.
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  platform::http::ResponseRecorder w;
  handler(w, r);
  return w;
}

}  // namespace servertest
