// What the handler tests share: a working directory of their own holding small page
// templates (so the tests do not depend on the real pages' wording), and a way to see
// what a handler wrote to the standard log.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace servertest {

// Writes the standard fixture templates into templates/ of the tests' working directory
// (created and entered on first use), replacing whatever a test left there; languages
// de, pl, tr and ar in templates/lang/, each defining only its code, direction and name.
void UseTemplates();
// Replaces one template file.
void WriteTemplate(std::string_view name, std::string_view text);
void RemoveTemplate(std::string_view name);

// Collects what is written to standard error while it lives.
class CaptureLog {
 public:
  CaptureLog();
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;
  // Everything written so far.
  std::string Text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

// Drops the "YYYY/MM/DD HH:MM:SS " prefix of every line; empty when a line lacks it.
std::string WithoutLogPrefix(std::string_view text);

// Runs handler on a request built like the server builds one.
platform::http::ResponseRecorder Do(const platform::http::Handler& handler,
                                    std::string method = "GET", std::string target = "/",
                                    std::string_view body = {});
// The same as htmx sends it (the header "HX-Request: true"), which gets views as fragments.
platform::http::ResponseRecorder DoHtmx(const platform::http::Handler& handler,
                                        std::string method = "GET", std::string target = "/",
                                        std::string_view body = {});
// The same with extra request headers.
platform::http::ResponseRecorder DoWith(const platform::http::Handler& handler,
                                        const platform::http::Fields& headers,
                                        std::string method = "GET", std::string target = "/",
                                        std::string_view body = {});

}  // namespace servertest
