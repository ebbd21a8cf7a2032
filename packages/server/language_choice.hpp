// "/language/": the phone's own choice of the language its pages are in, from the languages
// whose files are present, each named in its own words.
#pragma once

#include "platform/http/http.hpp"

namespace server {

// "/language/": a post of the field "lang" naming an available language sets the choice
// and sends the phone back to "/"; otherwise the list of languages to choose from.
platform::http::Handler ChooseLanguage();

}  // namespace server
