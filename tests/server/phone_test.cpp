// The participant cookie's token and what it names: one phone one participant, a new
// sign-in on the same phone replacing the earlier token, the step each was shown.
#include "packages/server/phone.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

// A sweep that frees most seats gives back the buckets the maps grew to; the seats left keep
// their tokens, and a phone moved away is still told so.
TEST(ParticipantPhones, ForgettingMostSeatsGivesBackTheirBuckets) {
  server::ParticipantPhones phones;
  std::vector<std::int64_t> gone;
  for (std::int64_t id = 1; id <= 3000; ++id) {
    phones.Bind(carrying(""), "t" + std::to_string(id), std::make_shared<types::Participant>(), id);
    if (id > 4) gone.push_back(id);
  }
  ASSERT_TRUE(phones.Move(carrying(""), "m2", 2));
  const std::size_t full = phones.Buckets();
  ASSERT_GT(full, 6000u);
  EXPECT_EQ(phones.Forget(gone).size(), gone.size());
  EXPECT_LT(phones.Buckets(), 100u) << "of " << full;
  for (const std::int64_t id : {1, 3, 4}) {
    EXPECT_TRUE(phones.Holds(carrying("t" + std::to_string(id)), id)) << id;
  }
  EXPECT_TRUE(phones.Holds(carrying("m2"), 2));
  EXPECT_TRUE(phones.Moved(carrying("t2")));
  EXPECT_FALSE(phones.Holder(carrying("t5")));
  // Forgetting a few of many keeps the room: the maps are not rebuilt for every sweep.
  phones.Forget({1});
  const std::size_t kept = phones.Buckets();
  for (std::int64_t id = 5; id <= 400; ++id) {
    phones.Bind(carrying(""), "u" + std::to_string(id), std::make_shared<types::Participant>(), id);
  }
  const std::size_t refilled = phones.Buckets();
  EXPECT_GT(refilled, kept);
  phones.Forget({5});
  EXPECT_EQ(phones.Buckets(), refilled);
}

}  // namespace
