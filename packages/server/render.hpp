// How every page handler shows a page: the template files are read and parsed again
// whenever one of them changed (edited, removed or restored templates take effect at the
// next request, without a restart), else the kept parsed set is used; the page is rendered
// into a buffer, and only a complete page is sent, with status 200 and the content type
// left to sniffing. A template that cannot be read, parsed or rendered answers 500 with
// a plain message and one log line naming the client and the failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/server/template_dir.hpp"
#include "platform/error/error.hpp"
#include "platform/http/http.hpp"
#include "platform/template/template.hpp"

namespace server {

// One response built from one or more templates, in the order they were added.
class Page {
 public:
  // Renders template name ("" for the top level) of the files (names below
  // templates/, the first file's top level being the set's) with data. After a
  // failure further additions do nothing; Send then answers 500.
  Page& Add(std::vector<std::string> files, std::string_view name,
            const platform::tmpl::Value& data = {});

  // The view (as Add) inside the page shell: "shell-top" and "shell-bottom" of the shell
  // files around it, all in the one buffer. When the shell cannot be rendered, the view
  // stands alone.
  Page& AddInShell(const std::vector<std::string>& shell, std::vector<std::string> files,
                   std::string_view name, const platform::tmpl::Value& data = {});

  // Bytes rendered earlier (a kept view), added as they stand.
  Page& Append(std::string_view bytes);

  // A view rendered earlier inside the page shell, as AddInShell.
  Page& AppendInShell(const std::vector<std::string>& shell, std::string_view view);

  // Writes status 200 and the page, or the 500 answer and its log line. The page's buffer
  // becomes the response body: Body() is empty afterwards.
  void Send(platform::http::ResponseWriter& w, const platform::http::Request& r);

  bool Failed() const { return !failure_.empty(); }
  const std::string& Body() const { return body_; }

 private:
  template <class AddView>
  Page& inShell(const std::vector<std::string>& shell, AddView addView);

  std::string body_;
  std::string failure_;
};

// Render shows one template: Page().Add(...).Send(w, r).
void Render(platform::http::ResponseWriter& w, const platform::http::Request& r,
            std::vector<std::string> files, std::string_view name,
            const platform::tmpl::Value& data = {});

// Render without data, from memory alone: when the parsed set of files is kept and unchanged
// and its rendering is kept too, sends that as Render would and answers true; otherwise
// writes nothing and answers false (Render would read, parse or render).
bool RenderKept(platform::http::ResponseWriter& w, const std::vector<std::string>& files,
                std::string_view name);

// The parsed set of the files, as Page::Add takes it: parsed again once a file changed,
// else the same set as before. Bytes rendered from it hold while it is the one given.
platform::Result<std::shared_ptr<const platform::tmpl::Set>> TemplateSet(
    const std::vector<std::string>& files);

// The files of the instructor's table page: table.html, the shell it is written in
// (layout.html) and the shell's German texts.
std::vector<std::string> TableFiles();

// Whether htmx sent the request, which swaps what it gets into the page it has.
bool FromHtmx(const platform::http::Request& r);

// Whose page a view is: a phone's shell is in the phone's language and its bar offers
// another (index.html's links); the instructor's is German with nothing beside the name,
// as the table page after a submission.
enum class Viewer { Phone, Instructor };

// Sends the page as a view: as it stands to htmx; inside the page shell ("shell-top" and
// "shell-bottom" of layout.html: head, styles, scripts, the bar) for the viewer to every
// other load (a reload, a bookmark, a new tab, a browser without scripts). When the
// shell cannot be rendered, the view is sent as it stands.
void SendView(Page& page, platform::http::ResponseWriter& w, const platform::http::Request& r,
              Viewer viewer = Viewer::Phone);
// Sends a view rendered earlier as RenderView sends one it renders.
void SendRenderedView(platform::http::ResponseWriter& w, const platform::http::Request& r,
                      std::string_view view, Viewer viewer = Viewer::Phone);
// RenderView shows one template as a view: SendView(Page().Add(...), w, r, viewer).
void RenderView(platform::http::ResponseWriter& w, const platform::http::Request& r,
                std::vector<std::string> files, std::string_view name,
                const platform::tmpl::Value& data = {}, Viewer viewer = Viewer::Phone);

// Why the sign-in area is shown again: it says so itself, with or without the page script.
// kSession: an instructor route without a session; kSessionEnded: with the cookie of a
// session that has ended (signed out, timed out, or the server restarted); kOtherSite: a
// change sent from another site, whatever the session.
enum class Refusal { kNone, kParticipant, kInstructor, kSession, kSessionEnded, kOtherSite };
// The sign-in area ("content" of login.html) as a view in the phone's language, saying
// why it is back.
void RenderSignIn(platform::http::ResponseWriter& w, const platform::http::Request& r, Refusal why);

// The answer to a page that could not be produced: a log line "http: panic serving
// <client>: <failure>" and status 500 with a plain message.
void AnswerPageFailure(platform::http::ResponseWriter& w, const platform::http::Request& r,
                       std::string_view failure);

// The message the 500 answer of a failed page carries.
inline constexpr std::string_view kPageFailureMessage = "500 Internal Server Error";

}  // namespace server
