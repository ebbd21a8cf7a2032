#include "packages/data/questionaires.hpp"

#include <gtest/gtest.h>

namespace {

TEST(InitQuestions, HoldsTheCatalogue) {
  const auto questions = data::InitQuestions();
  struct Case {
    const char* text;
    std::int64_t correct;
  } want[] = {
      {"Wie viel ist 1+1?", 1},
      {"Wie viel ist 2+2?", 3},
      {"Wie viel ist 1+2?", 2},
  };
  ASSERT_EQ(questions.size(), std::size(want));
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const types::Question& q = questions[i];
    EXPECT_EQ(q.Text, want[i].text);
    EXPECT_EQ(q.Correct, want[i].correct) << q.Text;
    EXPECT_EQ(q.Chosen, 0) << q.Text;
    ASSERT_EQ(q.Answers.size(), 4u) << q.Text;
    for (std::size_t a = 0; a < q.Answers.size(); ++a) {
      EXPECT_EQ(q.Answers[a].ID, static_cast<std::int64_t>(a));
      EXPECT_EQ(q.Answers[a].Text, std::to_string(a + 1));
    }
    // The right answer's text is the sum asked for.
    EXPECT_EQ(q.Answers[q.Correct].Text, std::string(1, "243"[i]));
  }
}

TEST(InitQuestions, EveryCallIsIndependent) {
  auto first = data::InitQuestions();
  const auto second = data::InitQuestions();
  for (auto& q : first) {
    q.Chosen = q.Correct;
    q.Answers[0].Text = "changed";
  }
  for (const auto& q : second) {
    EXPECT_EQ(q.Chosen, 0);
    EXPECT_EQ(q.Answers[0].Text, "1");
  }
  EXPECT_EQ(data::InitQuestions()[0].Chosen, 0);
}

}  // namespace
