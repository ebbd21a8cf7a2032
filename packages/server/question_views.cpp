#include "packages/server/question_views.hpp"

#include <string>
#include <utility>

#include "packages/server/language.hpp"
#include "packages/types/fields.hpp"
#include "platform/http/files.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;
using platform::tmpl::Value;

void TranslateQuestion(const data::Catalogue& topic, const http::Request& r, std::size_t k,
                       questionData& d) {
  const std::string language = PhoneLanguage(r);
  const bool translated = topic.Translations.contains(language);
  topic.Translate(language, k, d.Q);
  d.Topic = topic.TitleIn(language);
  d.Lang = translated ? language : "de";
  d.OnlyGerman = !translated && language != "de";
  // A choice differs from the catalogue's starting value once an answer was sent: -1 for
  // a file's questions, so their first answer (ID 0) shows as chosen too; 0 for the
  // built-in ones, whose answer ID 0 therefore never shows (it is never the right one).
  d.Picked = k < topic.Questions.size() && d.Q.Chosen != topic.Questions[k].Chosen;
}
Value ResultsView(const types::Participant& p) {
  std::string wrong;
  int count = 0;
  for (std::size_t i = 0; i < p.Questions.size(); ++i) {
    if (p.Questions[i].Chosen == p.Questions[i].Correct) continue;
    if (count++ > 0) wrong += ", ";
    wrong += std::to_string(i + 1);
  }
  return Value(Value::Record{{"Wrong", Value(std::move(wrong))},
                             {"Many", Value(count > 1)},
                             {"Waiting", Value(count == 0 && !p.Questions.empty())}});
}
}  // namespace server
