// The participant cookie's token and what it names: one phone one participant, a new
// sign-in on the same phone replacing the earlier token, the step each was shown.
#include "packages/server/phone.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace http = platform::http;

http::Request carrying(const std::string& token) {
  auto r = http::MakeRequest("GET", "/");
  if (!token.empty()) r.headers.emplace_back("Cookie", "a=1; participant=" + token + "; b=2");
  return r;
}

TEST(PhoneToken, SixtyFourHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto token = server::NewPhoneToken();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(server::ParticipantCookie("ab"),
            "participant=ab; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax");
  EXPECT_EQ(server::ParticipantCookie("ab", true),
            "participant=ab; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax; Secure");
}

TEST(ParticipantPhones, ATokenNamesOneParticipantUntilThePhoneSignsInAgain) {
  server::ParticipantPhones phones;
  auto first = std::make_shared<types::Participant>();
  auto second = std::make_shared<types::Participant>();
  phones.Bind(carrying(""), "t1", first, 12);
  phones.Bind(carrying(""), "t2", second, 13);

  EXPECT_TRUE(phones.Holds(carrying("t1"), 12));
  EXPECT_FALSE(phones.Holds(carrying("t1"), 13));
  EXPECT_FALSE(phones.Holds(carrying(""), 12));
  EXPECT_FALSE(phones.Holds(carrying("T1"), 12)) << "compared exactly";
  EXPECT_FALSE(phones.Holder(carrying("t3")));
  auto seat = phones.Holder(carrying("t2"));
  ASSERT_TRUE(seat);
  EXPECT_EQ(seat->id, 13);
  EXPECT_EQ(seat->participant, second);
  EXPECT_EQ(seat->step.kind, server::QuizStep::Kind::Names);

  phones.SetStep(12, {server::QuizStep::Kind::Question, 2});
  EXPECT_EQ(phones.Holder(carrying("t1"))->step.question, 2u);
  EXPECT_EQ(phones.Holder(carrying("t2"))->step.kind, server::QuizStep::Kind::Names);

  // The phone holding t1 signs in as 14: t1 opens nothing any more, 12 keeps its step.
  auto third = std::make_shared<types::Participant>();
  phones.Bind(carrying("t1"), "t4", third, 14);
  EXPECT_FALSE(phones.Holder(carrying("t1")));
  EXPECT_FALSE(phones.Holds(carrying("t1"), 12));
  EXPECT_TRUE(phones.Holds(carrying("t4"), 14));
  EXPECT_TRUE(phones.Holds(carrying("t2"), 13));
  phones.SetStep(14, {server::QuizStep::Kind::Passed, 0});
  EXPECT_EQ(phones.Holder(carrying("t4"))->step.kind, server::QuizStep::Kind::Passed);
}

}  // namespace
