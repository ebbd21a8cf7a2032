#include "packages/data/questionaires.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

// What the built-in quiz must keep whatever its questions are: each asks for a sum, offers
// distinct answers numbered from 0, starts with nothing chosen, and marks as right the
// answer whose text is the sum asked for.
TEST(InitQuestions, EveryQuestionMarksItsSumAsTheRightAnswer) {
  const auto questions = data::InitQuestions();
  ASSERT_FALSE(questions.empty());
  static const std::regex sum(R"re(Wie viel ist ([0-9]+)\+([0-9]+)\?)re");
  std::set<std::string> texts;
  for (const types::Question& q : questions) {
    SCOPED_TRACE(q.Text);
    EXPECT_TRUE(texts.insert(q.Text).second) << "asked twice";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(q.Text, m, sum));
    EXPECT_EQ(q.Chosen, 0);
    ASSERT_GE(q.Answers.size(), 2u);
    std::set<std::string> answers;
    for (std::size_t a = 0; a < q.Answers.size(); ++a) {
      EXPECT_EQ(q.Answers[a].ID, static_cast<std::int64_t>(a));
      EXPECT_TRUE(answers.insert(q.Answers[a].Text).second) << "answer offered twice";
    }
    ASSERT_GE(q.Correct, 0);
    ASSERT_LT(q.Correct, static_cast<std::int64_t>(q.Answers.size()));
    EXPECT_EQ(q.Answers[q.Correct].Text, std::to_string(std::stoi(m[1]) + std::stoi(m[2])));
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
