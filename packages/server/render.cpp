#include "packages/server/render.hpp"

#include <string>
#include <utility>

#include "packages/server/language.hpp"
#include "platform/log/log.hpp"
#include "platform/template/cache.hpp"

namespace server {

namespace {
std::string describe(const std::vector<std::string>& files, std::string_view name) {
  std::string what =
      name.empty() ? std::string("top level") : "template \"" + std::string(name) + "\"";
  what += " of ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) what += " + ";
    what += kTemplateDir;
    what += files[i];
  }
  return what;
}

// The parsed sets of every page, kept while their files are unchanged.
platform::tmpl::Cache& templates() {
  static platform::tmpl::Cache cache;
  return cache;
}

// One line in the log, whatever the engine's message ends with.
std::string_view oneLine(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}
}  // namespace

Page& Page::Add(std::vector<std::string> files, std::string_view name,
                const platform::tmpl::Value& data) {
  if (Failed()) return *this;
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(std::string(kTemplateDir) + f);
  auto set = templates().Get(paths);
  if (!set) {
    failure_ = std::string(oneLine(set.error().message));
    return *this;
  }
  // Rendered apart first, so a failing template leaves nothing half-written in the page.
  std::string piece;
  if (auto done = platform::tmpl::Execute(**set, name, data, piece); !done) {
    failure_ = describe(files, name) + ": " + std::string(oneLine(done.error().message));
    return *this;
  }
  // The first piece becomes the page itself; a 1,000-row table is 700 KB to copy.
  if (body_.empty()) {
    body_ = std::move(piece);
  } else {
    body_ += piece;
  }
  return *this;
}

void Page::Send(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  if (Failed()) {
    AnswerPageFailure(w, r, failure_);
    return;
  }
  w.WriteHeader(200);
  w.WriteOwned(std::move(body_));
  body_.clear();
}

void Render(platform::http::ResponseWriter& w, const platform::http::Request& r,
            std::vector<std::string> files, std::string_view name,
            const platform::tmpl::Value& data) {
  Page().Add(std::move(files), name, data).Send(w, r);
}

std::vector<std::string> TableFiles() { return InstructorFiles({"table.html", "layout.html"}); }

bool FromHtmx(const platform::http::Request& r) {
  // Back and Forward without a history cache ask htmx for the whole page.
  return r.Header("HX-Request") == "true" && r.Header("HX-History-Restore-Request") != "true";
}

void SendView(Page& page, platform::http::ResponseWriter& w, const platform::http::Request& r,
              Viewer viewer) {
  if (page.Failed() || FromHtmx(r)) {
    page.Send(w, r);
    return;
  }
  Page shell;
  const auto files = viewer == Viewer::Phone ? PhoneFiles(r, {"index.html", "layout.html"})
                                             : InstructorFiles({"layout.html"});
  shell.Add(files, "shell-top");
  const std::size_t top = shell.Body().size();
  shell.Add(files, "shell-bottom");
  if (shell.Failed()) {
    // The view itself still works; the landing page reports the broken shell.
    page.Send(w, r);
    return;
  }
  std::string whole;
  whole.reserve(shell.Body().size() + page.Body().size());
  whole.append(shell.Body(), 0, top);
  whole.append(page.Body());
  whole.append(shell.Body(), top);
  w.WriteHeader(200);
  w.Write(whole);
}

void RenderView(platform::http::ResponseWriter& w, const platform::http::Request& r,
                std::vector<std::string> files, std::string_view name,
                const platform::tmpl::Value& data, Viewer viewer) {
  Page page;
  page.Add(std::move(files), name, data);
  SendView(page, w, r, viewer);
}

void RenderSignIn(platform::http::ResponseWriter& w, const platform::http::Request& r,
                  Refusal why) {
  platform::tmpl::Value data;
  switch (why) {
    case Refusal::kNone:
      break;
    case Refusal::kParticipant:
      data = platform::tmpl::Value("participant");
      break;
    case Refusal::kInstructor:
      data = platform::tmpl::Value("instructor");
      break;
    case Refusal::kSession:
      data = platform::tmpl::Value("session");
      break;
  }
  RenderView(w, r, PhoneFiles(r, {"login.html"}), "content", data);
}

void AnswerPageFailure(platform::http::ResponseWriter& w, const platform::http::Request& r,
                       std::string_view failure) {
  platform::log::Print("http: panic serving " + r.remoteAddr + ": " + std::string(failure));
  platform::http::Error(w, kPageFailureMessage, 500);
}

}  // namespace server
