#include "packages/server/render.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "packages/server/language.hpp"
#include "platform/http/sniff.hpp"
#include "platform/log/log.hpp"
#include "platform/template/cache.hpp"
#include "platform/text/text.hpp"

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

}  // namespace

namespace {

// Pages rendered without data are the same bytes for as long as their parsed set is the
// one kept: "/" and the page shell in each language, the sign-in view. Kept by file list
// and template with the set they came from; a set parsed anew (a file changed) renders
// them again.
class Rendered {
 public:
  std::shared_ptr<const std::string> Find(const std::string& key,
                                          const platform::tmpl::Set* set) const {
    const auto answer = FindAnswer(key, set);
    return answer ? answer->Body() : nullptr;
  }
  // The page as a whole answer: its bytes with the type they are sniffed to.
  std::shared_ptr<const platform::http::KeptAnswer> FindAnswer(
      const std::string& key, const platform::tmpl::Set* set) const {
    const std::shared_lock lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.set.get() != set) return nullptr;
    return it->second.answer;
  }
  void Keep(std::string key, std::shared_ptr<const platform::tmpl::Set> set, std::string bytes) {
    auto kept = std::make_shared<const std::string>(std::move(bytes));
    platform::http::Fields headers;
    if (!kept->empty())
      headers.emplace_back("Content-Type", platform::http::SniffContentType(*kept));
    auto answer = std::make_shared<const platform::http::KeptAnswer>(std::move(headers), kept);
    const std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::move(key), Entry{std::move(set), std::move(answer)});
  }

 private:
  struct Entry {
    std::shared_ptr<const platform::tmpl::Set> set;
    std::shared_ptr<const platform::http::KeptAnswer> answer;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

Rendered& rendered() {
  static Rendered kept;
  return kept;
}

}  // namespace

namespace {

// The paths of files below templates/, and the key of their set among the kept renderings.
std::vector<std::string> pathsOf(const std::vector<std::string>& files, std::string& key) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files) {
    paths.push_back(std::string(kTemplateDir) + f);
    key.append(paths.back()).push_back('\0');
  }
  return paths;
}

}  // namespace

bool RenderKept(platform::http::ResponseWriter& w, const std::vector<std::string>& files,
                std::string_view name) {
  std::string key;
  const auto set = templates().Kept(pathsOf(files, key));
  if (!set) return false;
  key.append(name);
  const auto answer = rendered().FindAnswer(key, set.get());
  if (!answer) return false;
  // With the type a written page is given, so that the kept bytes go out as they are kept.
  w.WriteKeptAnswer(answer);
  return true;
}

platform::Result<std::shared_ptr<const platform::tmpl::Set>> TemplateSet(
    const std::vector<std::string>& files) {
  std::string key;
  return templates().Get(pathsOf(files, key));
}

Page& Page::Add(std::vector<std::string> files, std::string_view name,
                const platform::tmpl::Value& data) {
  if (Failed()) return *this;
  std::string key;
  const auto paths = pathsOf(files, key);
  auto set = templates().Get(paths);
  if (!set) {
    failure_ = std::string(platform::text::WithoutTrailingLineFeeds(set.error().message));
    return *this;
  }
  const bool sameForEveryone = data.IsAbsent();
  if (sameForEveryone) {
    key.append(name);
    if (auto bytes = rendered().Find(key, set->get())) {
      body_.append(*bytes);
      return *this;
    }
  }
  // Rendered straight into the page: one buffer, reserved at the template's last size,
  // becomes the body. A failing template leaves nothing half-written in it.
  const std::size_t start = body_.size();
  if (auto done = platform::tmpl::Execute(**set, name, data, body_); !done) {
    body_.resize(start);
    failure_ = describe(files, name) + ": " +
               std::string(platform::text::WithoutTrailingLineFeeds(done.error().message));
    return *this;
  }
  if (sameForEveryone) rendered().Keep(std::move(key), *set, body_.substr(start));
  return *this;
}

Page& Page::Append(std::string_view bytes) {
  if (!Failed()) body_.append(bytes);
  return *this;
}

template <class AddView>
Page& Page::inShell(const std::vector<std::string>& shell, AddView addView) {
  if (Failed()) return *this;
  const std::size_t start = body_.size();
  Add(shell, "shell-top");
  if (Failed()) {
    // The view itself still works; the landing page reports the broken shell.
    failure_.clear();
    addView();
    return *this;
  }
  const std::size_t top = body_.size();
  addView();
  if (Failed()) return *this;
  const std::size_t view = body_.size();
  Add(shell, "shell-bottom");
  if (Failed()) {
    failure_.clear();
    body_.resize(view);
    body_.erase(start, top - start);
  }
  return *this;
}

Page& Page::AddInShell(const std::vector<std::string>& shell, std::vector<std::string> files,
                       std::string_view name, const platform::tmpl::Value& data) {
  return inShell(shell, [&] { Add(std::move(files), name, data); });
}

Page& Page::AppendInShell(const std::vector<std::string>& shell, std::string_view view) {
  return inShell(shell, [&] { Append(view); });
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

namespace {
// The files of the page shell a view is sent in to a whole load.
std::vector<std::string> shellFiles(const platform::http::Request& r, Viewer viewer) {
  return viewer == Viewer::Phone ? PhoneFiles(r, {"index.html", "layout.html"})
                                 : InstructorFiles({"layout.html"});
}
}  // namespace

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
  const auto files = shellFiles(r, viewer);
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

void SendRenderedView(platform::http::ResponseWriter& w, const platform::http::Request& r,
                      std::string_view view, Viewer viewer) {
  Page page;
  if (FromHtmx(r)) {
    page.Append(view);
  } else {
    page.AppendInShell(shellFiles(r, viewer), view);
  }
  page.Send(w, r);
}

void RenderView(platform::http::ResponseWriter& w, const platform::http::Request& r,
                std::vector<std::string> files, std::string_view name,
                const platform::tmpl::Value& data, Viewer viewer) {
  Page page;
  if (FromHtmx(r)) {
    page.Add(std::move(files), name, data);
  } else {
    page.AddInShell(shellFiles(r, viewer), std::move(files), name, data);
  }
  page.Send(w, r);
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
    case Refusal::kSessionEnded:
      data = platform::tmpl::Value("ended");
      break;
    case Refusal::kOtherSite:
      data = platform::tmpl::Value("other-site");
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
