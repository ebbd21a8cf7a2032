#include "packages/data/questionaires.hpp"

namespace data {

namespace {

// Every question offers the same four choices; the answer with ID 1 reads "2".
std::vector<types::Answer> fourChoices() { return {{0, "1"}, {1, "2"}, {2, "3"}, {3, "4"}}; }

}  // namespace

std::vector<types::Question> InitQuestions() {
  return {
      {"Wie viel ist 1+1?", fourChoices(), 0, 1},
      {"Wie viel ist 2+2?", fourChoices(), 0, 3},
      {"Wie viel ist 1+2?", fourChoices(), 0, 2},
  };
}

}  // namespace data
