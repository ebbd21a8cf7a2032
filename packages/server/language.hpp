// The language of the participant's pages. Every participant text lives in a file per
// language, templates/lang/<code>.html, as one named template per text ("t.<key>"):
// German (de.html) is read first and the phone's language after it, so a text the
// language lacks is shown in German. A file added there is a language offered, without
// a change to the code. The phone's language is its choice (cookie "lang"), else the
// first of its Accept-Language that has a file, else German. Instructor pages stay German.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace server {

inline constexpr std::string_view kDefaultLanguage = "de";
inline constexpr std::string_view kLanguageCookie = "lang";
// Where the language files are, below the template directory.
inline constexpr std::string_view kLanguageDir = "lang/";

// The codes of the language files present, sorted, German first.
std::vector<std::string> AvailableLanguages();

// The first language of an Accept-Language value (by weight, then by order) that is
// available, matched exactly or by its primary subtag ("pl-PL" takes "pl"); "" when none.
std::string PickLanguage(std::string_view acceptLanguage,
                         const std::vector<std::string>& available);

// The language the request's phone reads: "de", "pl", ...; always one of the available.
std::string PhoneLanguage(const platform::http::Request& r);

// The template files of a participant page in the phone's language: files, then the
// German texts, then the phone's language's.
std::vector<std::string> PhoneFiles(const platform::http::Request& r,
                                    std::vector<std::string> files);

// The template files of an instructor page, which is German: files, then the German texts.
std::vector<std::string> InstructorFiles(std::vector<std::string> files);

// The Set-Cookie value that remembers the phone's choice for a year.
std::string LanguageCookie(std::string_view code);

}  // namespace server
