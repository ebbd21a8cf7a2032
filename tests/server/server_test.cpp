/*
 * Tests the life of a login code and the helpers around it. Adding a participant raises the
 * counter, joins the new number to a random suffix and puts the code on the pending list;
 * loginIsCorrect later takes it off that list, and newParticipant reads the number back out of it.
 * The handler tests share a State whose counter starts at a known value, so the expected numbers
 * can be written out. The remaining tests cover number parsing, the log text of a briefing, and
 * room links.
 */
#include "packages/server/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <set>
#include <thread>

#include "packages/server/random.hpp"
#include "tests/server/fixture.hpp"

namespace {

using servertest::Do;

// Every test gets fresh templates and a State of its own. The counter holds the last number
// issued, so starting at 41 makes the first code 42.
class Codes : public ::testing::Test {
 protected:
  void SetUp() override {
    servertest::UseTemplates();
    state.participantCounter = 41;
  }
  server::State state;
};

TEST_F(Codes, IssuesTheNextNumbersWithARandomSuffix) {
  const auto add = server::AddParticipant(state);
  const std::regex code(R"(NEW (\d+)-[0-9a-f]{4})");
  std::vector<std::string> issued;
  for (const std::string want : {"42", "43"}) {
    const auto w = servertest::DoHtmx(add, "POST", "/add-participant/");
    EXPECT_EQ(w.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(w.body, m, code)) << w.body;
    EXPECT_EQ(m[1], want);
    // Cuts off "NEW " (four characters), leaving the bare code as it must stand in pendingLogins.
    issued.push_back(w.body.substr(4));
  }
  EXPECT_EQ(state.pendingLogins, issued);
  EXPECT_EQ(state.participantCounter, 43);
}

// Without htmx (no scripts) the button posts the whole form: what was typed is kept, and
// the answer is the whole form again, by a redirect, so reloading it issues no code.
TEST_F(Codes, AWholeLoadKeepsTheFormAndGoesBackToIt) {
  const auto add = server::AddParticipant(state);
  const auto w = Do(add, "POST", "/add-participant/", "instructor-first=Ina&location=Halle");
  EXPECT_EQ(w.status, 303);
  EXPECT_EQ(w.Header("Location"), "/new-briefing/#participant-42");
  EXPECT_EQ(state.participantCounter, 42);
  std::lock_guard lock(state.mu);
  EXPECT_EQ(state.briefings.OfSession("")->Draft().FirstName, "Ina");
  EXPECT_EQ(state.briefings.OfSession("")->Draft().Location, "Halle");
  ASSERT_EQ(state.briefings.OfSession("")->Participants().size(), 1u);
  // The briefing's participant and the pending list must carry the same code, otherwise the code
  // shown in the form would not admit anybody.
  EXPECT_EQ(state.briefings.OfSession("")->Participants()[0].code, state.pendingLogins.at(0));
}

TEST_F(Codes, FormShowsTheCounterAndLeavesIt) {
  const auto form = server::DisplayForm(state);
  // The number is the counter as it stands, not the next one to be issued: showing the form by GET
  // or POST reserves nothing.
  EXPECT_EQ(Do(form).body, "FORM 41");
  EXPECT_EQ(Do(form, "POST", "/new-briefing/").body, "FORM 41");
  EXPECT_EQ(state.participantCounter, 41);
  EXPECT_TRUE(state.pendingLogins.empty());
  const auto add = server::AddParticipant(state);
  (void)servertest::DoHtmx(add);
  (void)servertest::DoHtmx(add);
  // The open briefing's participants come along.
  EXPECT_EQ(Do(form).body, "FORM 43 42 43");
}

TEST_F(Codes, ParallelAdditionsGetDistinctConsecutiveNumbers) {
  const auto add = server::AddParticipant(state);
  constexpr int kAdditions = 200;
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates; the test needs no lock for it.
  std::vector<std::string> bodies(kAdditions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdditions; ++i) {
    threads.emplace_back(
        [&, i] { bodies[i] = servertest::DoHtmx(add, "POST", "/add-participant/").body; });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates. 200 different numbers with 42 as the smallest and 241 as the largest
  // leave no room for a gap, so the numbers are consecutive as well as distinct.
  std::set<long long> numbers;
  for (const auto& b : bodies) numbers.insert(std::stoll(b.substr(4)));
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kAdditions));
  EXPECT_EQ(*numbers.begin(), 42);
  EXPECT_EQ(*numbers.rbegin(), 41 + kAdditions);
  EXPECT_EQ(state.participantCounter, 41 + kAdditions);
  EXPECT_EQ(state.pendingLogins.size(), static_cast<std::size_t>(kAdditions));
}

TEST(GenerateUUID, FourLowercaseHexDigits) {
  const std::regex suffix("[0-9a-f]{4}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string s = server::generateUUID();
    EXPECT_TRUE(std::regex_match(s, suffix)) << s;
    seen.insert(s);
  }
  // Distinct values are not demanded: with 65536 possible suffixes, 50 draws contain a repeat in
  // roughly 2 of 100 runs. Fifty equal ones would mean the source is stuck.
  EXPECT_GT(seen.size(), 1u);
}

TEST_F(Codes, FailingRandomSourceGivesAnEmptySuffixAndALogLine) {
  // The briefing is open already, as after "/new-briefing/".
  (void)servertest::Do(server::DisplayForm(state));
  // The random source is a replaceable global, so the real one is put back before the checks;
  // otherwise later tests in this process would draw from the failing one.
  const auto saved = server::detail::randomSource;
  // Fails the way a system call does, with -1 and errno set. EIO is what becomes "Input/output
  // error" in the expected log line.
  server::detail::randomSource = [](void*, std::size_t, unsigned) -> long {
    errno = EIO;
    return -1;
  };
  std::string body;
  std::string log;
  {
    servertest::CaptureLog capture;
    body = servertest::DoHtmx(server::AddParticipant(state)).body;
    log = capture.Text();
  }
  server::detail::randomSource = saved;
  // The failure costs the suffix, not the number: the code "42-" is issued and pending like any
  // other, and loginIsCorrect accepts it in the cases below.
  EXPECT_EQ(body, "NEW 42-");
  EXPECT_EQ(servertest::WithoutLogPrefix(log), "GenerateUUID: rand.Read(bs): Input/output error\n");
  EXPECT_EQ(state.pendingLogins, std::vector<std::string>{"42-"});
}

TEST(LoginIsCorrect, ConsumesTheFirstEqualEntryKeepingTheOrder) {
  struct Case {
    std::vector<std::string> logins;
    std::string l;
    std::vector<bool> want;  // each try of l in turn
    std::vector<std::string> left;
  };
  // Codes are compared exactly, so a different case or a leading blank does not match. Of two
  // equal entries one is used up per login, and an empty input matches neither an empty list nor a
  // filled one.
  const Case cases[] = {
      {{"5-aaaa", "6-bbbb", "7-cccc"}, "6-bbbb", {true}, {"5-aaaa", "7-cccc"}},
      {{"5-aaaa", "6-bbbb", "7-cccc"}, "5-AAAA", {false}, {"5-aaaa", "6-bbbb", "7-cccc"}},
      {{"5-aaaa", "6-bbbb"}, " 5-aaaa", {false}, {"5-aaaa", "6-bbbb"}},
      {{"5-aaaa", "5-aaaa"}, "5-aaaa", {true}, {"5-aaaa"}},
      {{}, "", {false}, {}},
      {{"5-aaaa"}, "", {false}, {"5-aaaa"}},
      {{"42-"}, "42-", {true}, {}},
      // A code admits once.
      {{"5-aaaa"}, "5-aaaa", {true, false}, {}},
  };
  for (const auto& c : cases) {
    // loginIsCorrect removes the match from the list it is given, so it works on a copy that lives
    // through all tries of a case.
    auto logins = c.logins;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(server::loginIsCorrect(c.l, logins), c.want[i]) << c.l << ", try " << i + 1;
    }
    EXPECT_EQ(logins, c.left) << c.l;
  }
}

TEST(NewParticipant, TakesTheNumberBeforeTheFirstHyphen) {
  struct Case {
    std::string l;
    long long id;
    std::string err;  // empty when the code parses
  };
  // Without a hyphen the whole text is the number. A minus sign is itself the first hyphen: "-3-x"
  // leaves nothing in front of it, so the error names an empty string and a negative number can't
  // come out.
  const Case cases[] = {
      {"12-0f3a", 12, ""},
      {"+12-x", 12, ""},
      {"12", 12, ""},
      {"0-", 0, ""},
      {"12-4-5", 12, ""},
      {"-3-x", 0,
       "newParticipant: strconv.Atoi(idString): strconv.Atoi: parsing \"\": invalid syntax\n"},
      {"abc", 0,
       "newParticipant: strconv.Atoi(idString): strconv.Atoi: parsing \"abc\": invalid syntax\n"},
      {"", 0,
       "newParticipant: strconv.Atoi(idString): strconv.Atoi: parsing \"\": invalid syntax\n"},
      {"1 2-x", 0,
       "newParticipant: strconv.Atoi(idString): strconv.Atoi: parsing \"1 2\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    const auto p = server::newParticipant(c.l);
    if (c.err.empty()) {
      ASSERT_TRUE(p.has_value()) << c.l << ": " << p.error().message;
      EXPECT_EQ(p->ID, c.id) << c.l;
      EXPECT_EQ(p->FirstName, "");
      EXPECT_EQ(p->Company, "");
      EXPECT_TRUE(p->Questions.empty());
    } else {
      ASSERT_FALSE(p.has_value()) << c.l;
      // These messages end in a line feed, unlike those of Atoi that they wrap.
      EXPECT_EQ(p.error().message, c.err) << c.l;
    }
  }
}

TEST(Atoi, DecimalWithOptionalSign) {
  struct Case {
    std::string in;
    long long want;
    std::string err;
  };
  // Both ends of the 64-bit range are covered, and one step above the top is an error, not a
  // wrapped value. The minimum is written as a subtraction because 9223372036854775808 does not
  // fit a long long literal. In the last case the quote and the line feed come back escaped, which
  // keeps the message on one line.
  const Case cases[] = {
      {"7", 7, ""},
      {"+12", 12, ""},
      {"-3", -3, ""},
      {"007", 7, ""},
      {"9223372036854775807", 9223372036854775807LL, ""},
      {"-9223372036854775808", -9223372036854775807LL - 1, ""},
      {"9223372036854775808", 0,
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"+", 0, "strconv.Atoi: parsing \"+\": invalid syntax"},
      {"+-1", 0, "strconv.Atoi: parsing \"+-1\": invalid syntax"},
      {" 1", 0, "strconv.Atoi: parsing \" 1\": invalid syntax"},
      {"1.5", 0, "strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {"0x1f", 0, "strconv.Atoi: parsing \"0x1f\": invalid syntax"},
      {"a\"b\n", 0, "strconv.Atoi: parsing \"a\\\"b\\x0a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    const auto got = server::Atoi(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message, c.err) << c.in;
    }
  }
}

TEST(BriefingLogText, NestedBracesToTheLetter) {
  types::Briefing example;
  example.FirstName = "A";
  example.LastName = "B";
  example.Date = "D";
  example.Time = "T";
  example.State = "S";
  example.Location = "L";
  types::Participant p;
  p.ID = 42;
  p.FirstName = "C";
  p.LastName = "D";
  p.Company = "E";
  example.Participants.push_back(p);

  types::Briefing two = example;
  types::Participant empty;
  empty.ID = 43;
  two.Participants.push_back(empty);

  types::Briefing none = example;
  none.Participants.clear();

  types::Briefing blank;

  types::Briefing control = example;
  // A line feed typed into a field would otherwise start a new log line with text of the sender's
  // choosing; it is written as \x0a.
  control.Location = "L\nforged line";

  struct Case {
    // A reference, not a copy: the briefings above must be complete before the table is used and
    // must outlive it.
    const types::Briefing& b;
    std::string want;
  };
  // Empty fields keep their separating blanks. The blank briefing therefore shows five in a row
  // between the name and the list, around four empty fields.
  const Case cases[] = {
      {example, "&{{A B} D T S L [{42 {C D} E []}]}"},
      {two, "&{{A B} D T S L [{42 {C D} E []} {43 { }  []}]}"},
      {none, "&{{A B} D T S L []}"},
      {blank, "&{{ }     []}"},
      {control, "&{{A B} D T S L\\x0aforged line [{42 {C D} E []}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::BriefingLogText(c.b), c.want);
}

// The room link's path names its token alone: nothing after it, no other segment.
TEST(JoinToken, TakesTheOneSegmentAfterThePrefix) {
  struct Case {
    std::string_view path, want;
  };
  // One slash after the token is tolerated, two are not. A path that doesn't fit yields an empty
  // result, the same as a missing token.
  const Case cases[] = {
      {"/join/ab12", "ab12"}, {"/join/ab12/", "ab12"}, {"/join/", ""},
      {"/join/a/b", ""},      {"/joint/ab12", ""},     {"/join/ab12//", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server::JoinToken(c.path), c.want) << c.path;
}

// A room link opened again keeps its token, and never has fewer places than it gave out.
TEST(RoomLinks, ReopenKeepsTheTokenAndThePlacesGiven) {
  server::RoomLinks rooms;
  // Open hands back a reference to the stored link, so the joined count set here is what the
  // second Open sees.
  server::RoomLink& link = rooms.Open("b1", 3, "t1");
  link.joined = 3;
  rooms.Close("b1");
  EXPECT_FALSE(rooms.OfToken("t1")->open);
  // Asks for one place where three are taken: the limit becomes 3, not 1. The token offered, "t2",
  // is dropped in favour of "t1", so looking it up finds nothing.
  server::RoomLink& again = rooms.Open("b1", 1, "t2");
  EXPECT_EQ(again.token, "t1");
  EXPECT_EQ(again.limit, 3);
  EXPECT_TRUE(again.open);
  EXPECT_EQ(rooms.OfToken("t2"), nullptr);
  EXPECT_EQ(rooms.OfBriefing("b2"), nullptr);
}

}  // namespace
