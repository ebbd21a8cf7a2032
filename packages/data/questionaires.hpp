// The built-in quiz every participant takes.
#pragma once

#include <vector>

#include "packages/types/types.hpp"

namespace data {

// A fresh copy of the catalogue on every call.
std::vector<types::Question> InitQuestions();

}  // namespace data
