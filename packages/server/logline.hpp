// The line the log writes for each submitted briefing.
#pragma once

#include <string>

#include "packages/types/types.hpp"

namespace server {

// The briefing as the submission's log line writes it: &{{A B} D T S L [{42 {C D} E []}]}.
// Control characters are written as \xHH so that one briefing stays one line.
std::string BriefingLogText(const types::Briefing& b);

}  // namespace server
