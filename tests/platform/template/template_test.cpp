// Parsing and rendering: every construct of the language, the rules by which several
// files make one set, and every way parsing or rendering fails.
#include "platform/template/template.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <type_traits>

namespace {

using platform::tmpl::Execute;
using platform::tmpl::ParseFiles;
using platform::tmpl::ParseText;
using platform::tmpl::Value;

// Field order matters: a record prints its values in the order given here, so the case that prints
// participant 1 expects {1 Ann A ACME []}, with the empty Questions list as [].
Value participant(std::int64_t id, const char* first, const char* last) {
  return Value::Record{{"ID", id},
                       {"FirstName", first},
                       {"LastName", last},
                       {"Company", "ACME"},
                       {"Questions", Value::List{}}};
}

// Data shared by the rendering cases and the render error cases. In a condition Zero, F, Empty and
// None are false, while N, S, T and Participants are true. Both tables spell out results that
// depend on these values, so a change here can break expectations in either.
Value briefing() {
  return Value::Record{
      {"FirstName", "Ida"},
      {"LastName", "Lehrer"},
      {"Date", "2026-12-20"},
      {"Participants", Value::List{participant(1, "Ann", "A"), participant(2, "Bob", "B")}},
      {"Empty", Value::List{}},
      {"N", 3},
      {"Zero", 0},
      {"T", true},
      {"F", false},
      {"S", "text"},
      {"None", Value()},
  };
}

// text is parsed as a file named t, and want is the whole output, compared exactly; name only
// labels a failure.
struct Case {
  const char* name;
  const char* text;
  const char* want;
};

// Parses text as t and executes the template called name, where the empty name means the top
// level. A failure comes back as a string with a prefix, so a case that should render but doesn't
// shows its cause in the comparison. Output written before a render error is dropped here; the
// tests that need it call Execute themselves.
std::string render(std::string_view text, const Value& data, std::string_view name = "") {
  auto set = ParseText("t", text);
  if (!set) return "parse error: " + set.error().message;
  std::string out;
  auto r = Execute(**set, name, data, out);
  if (!r) return "render error: " + r.error().message;
  return out;
}

// What an action prints is escaped for HTML, while the text around actions is copied as it stands:
// 3 piped into a printf with angle brackets comes out with &lt; and &gt;, and a double quote in a
// string as &#34;. Assignment with = changes the outer variable, so $x is 2 after the if, whereas
// := inside the range body declares a new $x that ends with the body and leaves the outer one at
// 1.
TEST(Template, RendersEveryConstruct) {
  // The truth case prints 256 because only .S, .Participants and the first participant are true.
  // The function and gives its first false argument or else its last, so 1 0 2 gives 0 and 1 2
  // gives 2; or gives its first true argument or else its last. With .F first, and must not
  // evaluate index .Empty 5, which would be out of range. Splitting a--b- at each dash gives a, an
  // empty string, b and an empty string, hence the length 4.
  const Case cases[] = {
      {"plain text", "hello", "hello"},
      {"dot", "{{.S}}", "text"},
      {"field chain", "{{with .Participants}}{{(index . 1).FirstName}}{{end}}", "Bob"},
      {"field of a variable", "{{$p := index .Participants 0}}{{$p.FirstName}} {{$p.ID}}", "Ann 1"},
      {"dollar is the data", "{{range .Participants}}{{$.FirstName}}-{{.FirstName}} {{end}}",
       "Ida-Ann Ida-Bob "},
      {"absent field of absent", "[{{.None.X.Y}}]", "[]"},
      {"comment", "a{{/* note {{.S}} */}}b", "ab"},
      {"trim both sides", "a  {{- .S -}}  \n b", "atextb"},
      {"trim comment", "a \n{{- /* x */ -}}\n b", "ab"},
      {"minus number is not trim", "{{-3}}", "-3"},
      {"range with index and element",
       "{{range $i, $e := .Participants}}{{$i}}:{{$e.LastName}};{{end}}", "0:A;1:B;"},
      {"range with element variable", "{{range $p := .Participants}}{{$p.ID}}{{end}}", "12"},
      {"range else on empty", "{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"nested range", "{{range .Participants}}{{range $.Participants}}.{{end}}|{{end}}", "..|..|"},
      {"if true", "{{if .T}}yes{{end}}", "yes"},
      {"if false else", "{{if .F}}yes{{else}}no{{end}}", "no"},
      {"else if chain", "{{if .F}}a{{else if .Zero}}b{{else if .N}}c{{else}}d{{end}}", "c"},
      {"truth of values",
       "{{if .Zero}}1{{end}}{{if .S}}2{{end}}{{if .Empty}}3{{end}}{{if .None}}4{{end}}"
       "{{if .Participants}}5{{end}}{{if index .Participants 0}}6{{end}}{{if \"\"}}7{{end}}",
       "256"},
      {"with sets dot", "{{with .S}}[{{.}}]{{end}}", "[text]"},
      {"with else", "{{with .None}}x{{else}}empty{{end}}", "empty"},
      {"else with", "{{with .None}}a{{else with .S}}[{{.}}]{{else}}c{{end}}", "[text]"},
      {"with declaration", "{{with $p := index .Participants 1}}{{$p.ID}}{{.ID}}{{end}}", "22"},
      {"if with declaration", "{{if $x := .N}}{{$x}}{{end}}", "3"},
      {"variable assignment", "{{$x := 1}}{{if .T}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"variable scope ends with its block",
       "{{$x := 1}}{{range .Participants}}{{$x := .ID}}{{end}}{{$x}}", "1"},
      {"define and template", "{{define \"row\"}}[{{.}}]{{end}}{{template \"row\" \"<b>\"}}",
       "[&lt;b&gt;]"},
      {"template without data", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\"}}", "[]"},
      {"nested template calls",
       "{{define \"a\"}}a{{template \"b\" .}}{{end}}{{define \"b\"}}b{{.N}}{{end}}{{template \"a\" "
       ".}}",
       "ab3"},
      {"template dollar is its data", "{{define \"x\"}}{{$}}{{end}}{{template \"x\" .N}}", "3"},
      {"block renders in place", "[{{block \"b\" .S}}{{.}}{{end}}]", "[text]"},
      {"eq and ne", "{{eq .N 3}} {{eq .S \"x\" \"text\"}} {{ne .N 3}} {{eq .T true}}",
       "true true false true"},
      {"eq nil", "{{eq .None nil}} {{eq .Empty nil}} {{eq .Zero nil}} {{eq nil nil}}",
       "true false false true"},
      {"ordering", "{{lt 1 2}} {{le 2 2}} {{gt 1 2}} {{ge .N 3}} {{lt \"a\" \"b\"}}",
       "true true false true true"},
      {"and or not", "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" .S}} {{or 0 .Zero}} {{not .F}}",
       "0 2 text 0 true"},
      {"and stops early", "{{and .F (index .Empty 5)}}", "false"},
      {"len", "{{len .Participants}} {{len .S}} {{len .Empty}} {{len .None}}", "2 4 0 0"},
      {"index list and record", "{{index .Participants 1 \"Company\"}}", "ACME"},
      {"split", "{{$n := index (split \"42-0f3a\" \"-\") 0}}{{$n}} {{len (split \"a--b-\" \"-\")}}",
       "42 4"},
      {"printf", "{{printf \"%d-%s-%v%%\" .N .S .T}}", "3-text-true%"},
      {"printf bad and missing", "{{printf \"%d %d\" .S}}", "%!d(string=text) %!d(MISSING)"},
      {"pipeline", "{{.N | printf \"<%d>\"}}", "&lt;3&gt;"},
      {"pipeline into eq", "{{if .N | eq 3}}three{{end}}", "three"},
      {"parenthesised", "{{if and (eq .N 3) (not .F)}}ok{{end}}", "ok"},
      {"strings and escapes", "{{\"a\\tb\\u00e9\\\"\"}}{{`raw\\n`}}", "a\tb\xC3\xA9&#34;raw\\n"},
      {"constants", "{{true}} {{false}} {{-7}} {{0}}", "true false -7 0"},
      {"list and record printed", "{{.Empty}} {{index .Participants 0}}", "[] {1 Ann A ACME []}"},
      {"action across lines", "{{if\n  .T\n}}y{{end}}", "y"},
  };
  // One value serves all the cases: render takes it by const reference and parses a new set for
  // each text, so no variable or definition of one case reaches the next.
  const Value data = briefing();
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.text, data), c.want) << c.name;
  }
}

// The file's own name t and the empty name both select the top-level text, from which the bodies
// of the defines are left out, so the result is top without C or R. A name that nothing defines is
// a render error, which render hands back as text; that is why the last check searches for the
// message.
TEST(Template, RendersNamedTemplateOrTopLevel) {
  const char* text = "top{{define \"content\"}}C{{.}}{{end}}{{define \"rows\"}}R{{end}}";
  EXPECT_EQ(render(text, Value(1)), "top");
  EXPECT_EQ(render(text, Value(1), "content"), "C1");
  EXPECT_EQ(render(text, Value(1), "rows"), "R");
  EXPECT_EQ(render(text, Value(1), "t"), "top");
  EXPECT_NE(render(text, Value(1), "missing").find("no template \"missing\""), std::string::npos);
}

TEST(Template, ValueIsSharedAndReadable) {
  const Value r = Value::Record{{"A", 1}, {"B", "x"}};
  const Value copy = r;
  // Field gives a null pointer when the record has no such name, so the test must stop here before
  // the next line follows the pointer.
  ASSERT_NE(copy.Field("B"), nullptr);
  EXPECT_EQ(copy.Field("B")->AsString(), "x");
  EXPECT_EQ(copy.AsRecord().data(), r.AsRecord().data());  // one node for every copy
  EXPECT_EQ(copy.Field("C"), nullptr);
  EXPECT_EQ(Value(5).Field("A"), nullptr);
  EXPECT_EQ(Value().KindOf(), Value::Kind::Absent);
  // A record is true even with no fields, unlike a list, whose truth depends on having elements.
  EXPECT_TRUE(Value(Value::Record{}).Truth());
  EXPECT_FALSE(Value(Value::List{}).Truth());
  // Reading a value as another kind doesn't convert it: a string read as an integer gives 0.
  EXPECT_EQ(Value("s").AsInt(), 0);
  EXPECT_EQ(Value(std::size_t{7}).AsInt(), 7);
  EXPECT_EQ(Value(static_cast<long long>(-3)).AsInt(), -3);
  EXPECT_EQ(Value(std::string_view("sv")).AsString(), "sv");
  EXPECT_EQ(Value(std::int64_t{5000}).AsInt(), 5000);
  // In C++ a bool converts to an integer and the pointer of a string literal converts to bool, so
  // these checks pin down that each argument reaches the kind meant for it.
  EXPECT_EQ(Value(true).KindOf(), Value::Kind::Bool);
  EXPECT_FALSE(Value("").Truth());
  EXPECT_EQ(Value("").KindOf(), Value::Kind::String);
}

// Values built in an arena live as long as any copy of them, whichever goes last: the
// arena, the value handed out, or a copy of something inside it. A value from elsewhere
// put into the arena lives as long as the arena.
TEST(Template, ArenaValuesLiveAsLongAsTheirCopies) {
  // Both are declared outside the block so that they outlive the arena. inner takes a part of held
  // before held is cleared, so at the end one copy of a single row is all that keeps the storage
  // alive.
  Value inner;
  Value held;
  {
    Value outside(std::string(40, 'o'));  // in a node of its own, not in the arena
    platform::tmpl::Arena arena;
    // Three rows are built from the function, with i as their index. Each row mixes what the arena
    // must keep: an integer, a string made in the arena, a value from outside and an empty list.
    // The result is a handle into the arena and not yet a Value.
    const platform::tmpl::ArenaValue rows = arena.List(3, [&](std::size_t i) {
      return arena.Record(
          {{"ID", Value(static_cast<std::int64_t>(i))},
           {"Name", arena.String("row " + std::to_string(i) + std::string(30, '.'))},
           {"Outside", outside},
           {"Empty", arena.List(0, [](std::size_t) { return Value(); })}});
    });
    // Must run before the block ends: Hold turns the handle into a Value that keeps the storage
    // alive once the arena object itself is gone.
    held = arena.Hold(rows);
    // Drops the outside copy, so from here on only the arena's own reference keeps the forty
    // characters alive.
    outside = Value();
  }
  inner = held.AsList()[2];  // a copy holds the whole
  // inner is now the last copy. The checks below read its name, its outside string and its empty
  // list, all of which must still be there.
  held = Value();
  ASSERT_EQ(inner.KindOf(), Value::Kind::Record);
  ASSERT_NE(inner.Field("Name"), nullptr);
  EXPECT_EQ(inner.Field("Name")->AsString(), "row 2" + std::string(30, '.'));
  EXPECT_EQ(inner.Field("Outside")->AsString(), std::string(40, 'o'));
  EXPECT_EQ(inner.Field("ID")->AsInt(), 2);
  EXPECT_FALSE(inner.Field("Empty")->Truth());
  EXPECT_EQ(inner.Field("Empty")->KindOf(), Value::Kind::List);

  // A field found through a position hint is the field of that name, wherever it is.
  const Value a = Value::Record{{"X", 1}, {"Y", 2}};
  // The same names in the opposite order. The hint carries over from one record to the next: Y is
  // found at 1 in a, which is the place of X in b, so the second lookup must compare the name,
  // find Y at 0 and store that position.
  const Value b = Value::Record{{"Y", 3}, {"X", 4}};
  std::uint32_t hint = 0;
  EXPECT_EQ(a.Field("Y", hint)->AsInt(), 2);
  EXPECT_EQ(hint, 1u);
  EXPECT_EQ(b.Field("Y", hint)->AsInt(), 3);
  EXPECT_EQ(hint, 0u);
  EXPECT_EQ(b.Field("Z", hint), nullptr);
}

// An arena's handles are a type of their own: one cannot pass for a Value that holds what it
// points into, nor a Value for a handle. An embedded record must lie inside its record:
// fields outside it do not build, and the fields inside are reachable both ways.
template <std::size_t At, std::size_t Count, std::size_t N>
constexpr bool kEmbeds = requires(platform::tmpl::Arena& a,
                                  const std::array<platform::tmpl::Arena::Field, N>& f) {
  // Never evaluated: kEmbeds tells whether this call would compile for N fields. The bounds on At
  // and Count therefore have to be constraints in Embedding's declaration, since an assertion
  // inside its body would not make the result false.
  a.Embedding<At, Count>(f);
};
static_assert(!std::is_convertible_v<platform::tmpl::ArenaValue, Value>);
static_assert(!std::is_convertible_v<Value, platform::tmpl::ArenaValue>);
// The record at position At takes the Count fields after it, so At + Count must stay below N. 1 +
// 2 is below 4 and 0 + 0 is below 1, while 1 + 3 and 4 + 0 reach 4, and 0 + 1 reaches 1.
static_assert(kEmbeds<1, 2, 4> && kEmbeds<0, 0, 1>);
static_assert(!kEmbeds<1, 3, 4> && !kEmbeds<4, 0, 4> && !kEmbeds<0, 1, 1>);

// Person starts as an absent value at position 1, and Embedding puts there a record made of the
// two fields after it. The template reads FirstName directly and through Person and must get the
// same name both ways.
TEST(Template, ArenaEmbeddingSharesTheFieldsThatFollowIt) {
  platform::tmpl::Arena arena;
  const std::array<platform::tmpl::Arena::Field, 4> fields = {{
      {"ID", Value(7)},
      {"Person", Value()},
      {"FirstName", arena.String("Ayşe")},
      {"LastName", arena.String("Yılmaz")},
  }};
  const Value held = arena.Hold(arena.Embedding<1, 2>(fields));
  std::string out;
  auto set = ParseText("t", "{{.ID}} {{.FirstName}} {{.Person.FirstName}} {{.Person.LastName}}");
  // The streamed message is evaluated only when the check fails, so error() isn't read on a set
  // that parsed.
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_TRUE(Execute(**set, "", held, out));
  EXPECT_EQ(out, "7 Ayşe Ayşe Yılmaz");
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* want;  // part of the message
};

// Lines count from 1, so two line feeds before a stray end give t:3. No data is involved: unknown
// functions and undeclared variables are found by parsing alone, whereas a missing field or an
// undefined template shows up only in Execute and belongs in the next table.
TEST(Template, ParseErrorsNameFileLineAndCause) {
  // Scope is settled while parsing: $x declared inside an if is undefined after its end, and =
  // needs an earlier := to assign to. The number that is too large has twenty digits, more than 64
  // bits can hold.
  const ErrorCase cases[] = {
      {"unclosed action", "a\n{{.S", "t:2: unclosed action"},
      {"unclosed comment", "{{/* x", "t:1: unclosed comment"},
      {"comment not closing at delimiter", "{{/* x */ .S}}",
       "comment ends before closing delimiter"},
      {"end without block", "x\n\n{{end}}", "t:3: unexpected {{end}}"},
      {"else without block", "{{else}}", "unexpected {{else}}"},
      {"if without end", "{{if .T}}x", "{{if}} without {{end}}"},
      {"range without end", "{{range .L}}", "{{range}} without {{end}}"},
      {"two elses", "{{if .T}}a{{else}}b{{else}}c{{end}}", "a second {{else}}"},
      {"define without end", "{{define \"x\"}}a", "{{define \"x\"}} without {{end}}"},
      {"define nested", "{{if .T}}{{define \"x\"}}{{end}}{{end}}", "only at the top level"},
      {"define twice in one file", "{{define \"x\"}}a{{end}}{{define \"x\"}}b{{end}}",
       "defined twice"},
      {"define without name", "{{define x}}{{end}}", "name as a quoted string"},
      {"template without name", "{{template .S}}", "name as a quoted string"},
      {"unknown function", "{{frobnicate .S}}", "function \"frobnicate\" not defined"},
      {"undefined variable", "{{$x}}", "undefined variable \"$x\""},
      {"variable out of scope", "{{if .T}}{{$x := 1}}{{end}}{{$x}}", "undefined variable"},
      {"assign undeclared", "{{$x = 1}}", "undefined variable"},
      {"empty action", "{{}}", "missing value for command"},
      {"if without condition", "{{if}}{{end}}", "missing value for {{if}}"},
      {"unterminated string", "{{\"abc}}", "unterminated quoted string"},
      {"bad escape", "{{\"\\q\"}}", "bad escape"},
      {"bad character", "{{.S ; .T}}", "unexpected character ';'"},
      {"nil as command", "{{nil}}", "nil is not a command"},
      {"argument to non-function", "{{.S 1}}", "can't give argument to non-function .S"},
      {"non-function in pipeline", "{{.S | .T}}", "non-function .T in pipeline"},
      {"unclosed paren", "{{(eq 1 1}}", "unclosed left paren"},
      {"stray paren", "{{eq 1 1)}}", "unexpected \")\""},
      {"float", "{{1.5}}", "bad number"},
      {"number too large", "{{99999999999999999999}}", "out of range"},
      {"tokens after end", "{{if .T}}{{end .X}}", "unexpected tokens after {{end}}"},
  };
  for (const ErrorCase& c : cases) {
    auto set = ParseText("t", c.text);
    // A set that did parse has no error to read, so the test stops here instead of going on to
    // error().
    ASSERT_FALSE(set.has_value()) << c.name;
    EXPECT_NE(set.error().message.find(c.want), std::string::npos)
        << c.name << ": " << set.error().message;
    // Checked for all cases, as many of the want strings hold the cause without the file.
    EXPECT_TRUE(set.error().message.starts_with("template: t:")) << set.error().message;
  }
}

// text must parse and then fail in Execute. wantOut is compared exactly, while want may be found
// anywhere in the message.
struct ExecErrorCase {
  const char* name;
  const char* text;
  const char* wantOut;  // what was written before the failing point
  const char* want;     // part of the message
};

TEST(Template, RenderErrorsKeepWhatWasWrittenAndNameTemplateLineAndField) {
  const ExecErrorCase cases[] = {
      {"field the record lacks", "a\n{{.Missing}}b", "a\n",
       "t:2: executing \"t\": can't evaluate field Missing in .Missing: the record has no field"},
      {"field of a string", "{{.S.X}}", "", "can't evaluate field X in .S.X of a string"},
      {"field in a called template", "{{define \"x\"}}\n\n{{.Nope}}{{end}}A{{template \"x\" .}}",
       "A\n\n", "t:3: executing \"x\": can't evaluate field Nope"},
      {"undefined template", "a{{template \"zz\" .}}b", "a", "no such template \"zz\""},
      {"range over an absent value", "x{{range .None}}y{{end}}", "x",
       "range can't iterate over absent value"},
      {"range over a string", "{{range .S}}y{{end}}", "", "range can't iterate over string"},
      {"range over a record", "{{range index .Participants 0}}y{{end}}", "",
       "range can't iterate over record"},
      {"incomparable", "{{eq .S 1}}", "", "incompatible types for comparison"},
      {"compare lists", "{{eq .Empty .Empty}}", "", "can't compare a list"},
      {"order mixed", "{{lt .S 1}}", "", "can't order string and integer"},
      {"wrong arity", "{{not 1 2}}", "", "wrong number of args for not: want 1 got 2"},
      {"eq needs two", "{{eq 1}}", "", "wrong number of args for eq"},
      {"index out of range", "{{index .Participants 5}}", "", "index out of range: 5"},
      {"index missing field", "{{index .Participants 0 \"Nope\"}}", "", "no field \"Nope\""},
      {"index a string", "{{index .S 0}}", "", "can't index string with integer"},
      {"len of an integer", "{{len .N}}", "", "len of integer"},
      {"printf format not a string", "{{printf 1}}", "", "printf's format must be a string"},
      {"function without arguments", "{{printf}}", "", "wrong number of args for printf"},
      {"split without a separator", "{{split .S \"\"}}", "", "non-empty separator"},
      {"recursion", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", "",
       "too deeply"},
  };
  const Value data = briefing();
  for (const ExecErrorCase& c : cases) {
    auto set = ParseText("t", c.text);
    // Every text has to parse first: argument counts, kinds of operands, missing fields and
    // undefined templates are left to Execute, even where the text alone would show them.
    ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error().message;
    std::string out;
    auto r = Execute(**set, "", data, out);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(out, c.wantOut) << c.name;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos)
        << c.name << ": " << r.error().message;
  }
}

// Eight loops inside each other over ten elements would reach the x 10^8, or 100,000,000, times.
// The nesting is shallow enough to parse, so what stops it has to be a bound on the work done and
// not on depth.
TEST(Template, LoopsNestedTooDeeplyStopWithAnError) {
  Value::List ten(10, Value(1));
  std::string text;
  // Ranges over $, which stays the whole list at each level; dot inside a loop is just the element
  // 1.
  for (int i = 0; i < 8; ++i) text += "{{range $}}";
  text += "x";
  for (int i = 0; i < 8; ++i) text += "{{end}}";
  auto set = ParseText("t", text);
  ASSERT_TRUE(set.has_value());
  std::string out;
  auto r = Execute(**set, "", Value(ten), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("too many steps"), std::string::npos);
}

// Gives each test a directory of its own under the build directory, named after the running test,
// so that different tests can write files of the same name without meeting.
class TemplateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(QUENDRAL_BINARY_DIR) / "template_test_files" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Comes before the directory is made, because a run that ended before TearDown may have left
    // files there.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // The stream is a temporary, closed and so flushed at the end of this statement, which puts
    // the text in the file before the path is returned. Opening it truncates an existing file, so
    // the cases of a table can reuse the same two names.
    std::ofstream(path) << text;
    return path.string();
  }

  std::filesystem::path dir_;
};

// A later file replaces a definition or block of an earlier one only if its own body has content;
// blanks and comments don't count. So login replaces index, but a body of blanks around a comment
// leaves index in place. The order in which the definitions appear decides, not the place of the
// call.
TEST_F(TemplateFiles, SetFromSeveralFilesFollowsTheOverrideRule) {
  struct SetCase {
    const char* name;
    const char* first;
    const char* second;
    const char* want;  // top level rendered
  };
  const SetCase cases[] = {
      {"top level from the first file, using a later file's template",
       "<main>{{template \"content\" .}}</main>", "ignored top{{define \"content\"}}login{{end}}",
       "<main>login</main>"},
      {"later definition with content replaces",
       "{{define \"content\"}}index{{end}}[{{template \"content\"}}]",
       "{{define \"content\"}}login{{end}}", "[login]"},
      {"later block definition is replaced too", "[{{block \"content\" .}}default{{end}}]",
       "{{define \"content\"}}login{{end}}", "[login]"},
      {"later empty definition does not replace",
       "{{define \"content\"}}index{{end}}[{{template \"content\"}}]",
       "{{define \"content\"}} \n {{/* nothing */}} {{end}}", "[index]"},
      {"empty first definition is replaced",
       "{{define \"content\"}} {{end}}[{{template \"content\"}}]",
       "{{define \"content\"}}login{{end}}", "[login]"},
  };
  for (const SetCase& c : cases) {
    const std::string a = write("index.html", c.first);
    const std::string b = write("login.html", c.second);
    // a has to come first, since the empty name renders the top level of the first file.
    auto set = ParseFiles({a, b});
    ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error().message;
    std::string out;
    ASSERT_TRUE(Execute(**set, "", Value(), out).has_value()) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST_F(TemplateFiles, EachFileTopLevelIsNamedByItsFile) {
  const std::string a = write("index.html", "A");
  const std::string b = write("login.html", "B");
  auto set = ParseFiles({a, b});
  ASSERT_TRUE(set.has_value());
  std::string out;
  ASSERT_TRUE(Execute(**set, "login.html", Value(), out).has_value());
  // Execute appends to out, which isn't cleared in between, so login.html followed by index.html
  // gives BA. The names are those of the files without their directories.
  ASSERT_TRUE(Execute(**set, "index.html", Value(), out).has_value());
  EXPECT_EQ(out, "BA");
}

// A good file comes first in both lists, so the message has to name the file that failed and not
// simply the first one. In bad.html the if on the second line is never closed, hence bad.html:2:.
TEST_F(TemplateFiles, ErrorsNameTheFile) {
  const std::string good = write("good.html", "ok");
  const std::string bad = write("bad.html", "x\n{{if .X}}");

  auto missing = ParseFiles({good, (dir_ / "missing.html").string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing.html"), std::string::npos);
  // The system's own text for a file that doesn't exist must reach the message, so that the cause
  // is shown along with the name.
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos)
      << missing.error().message;

  auto broken = ParseFiles({good, bad});
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message.find("bad.html:2:"), std::string::npos)
      << broken.error().message;

  // On Linux a directory can be opened for reading and fails only when it is read, so an error at
  // that later step must be reported too.
  auto directory = ParseFiles({dir_.string()});
  EXPECT_FALSE(directory.has_value());

  // With no files there is no first one to give the top level, so this is an error and not an
  // empty set.
  EXPECT_FALSE(ParseFiles({}).has_value());
}

TEST_F(TemplateFiles, ParsesTheProjectTemplates) {
  // Every page template of the project parses; the files may not exist yet.
  const std::filesystem::path dir = std::filesystem::path(QUENDRAL_SOURCE_DIR) / "templates";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no templates yet";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".html") continue;
    // Each page is parsed by itself. A call to a template that another file defines is no error
    // here, because names of templates are looked up only in Execute.
    auto set = ParseFiles({entry.path().string()});
    EXPECT_TRUE(set.has_value()) << entry.path() << ": " << set.error().message;
  }
}

}  // namespace

namespace {

// Each block opened is also closed, so depth is the only fault in these texts, and ParseText
// itself must report it before anything is rendered.
TEST(Template, NestingIsBounded) {
  const struct {
    const char* open;
    const char* close;
  } cases[] = {{"{{if 1}}", "{{end}}"}, {"{{with 1}}", "{{end}}"}};
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += c.open;
    for (int i = 0; i < 500; ++i) text += c.close;
    auto set = ParseText("t", text);
    ASSERT_FALSE(set.has_value());
    EXPECT_NE(set.error().message.find("nested too deeply"), std::string::npos);
  }
  // The same bound on parentheses inside a single action: 500 calls of not, each the argument of
  // the one around it, with all of them closed.
  std::string parens = "{{";
  for (int i = 0; i < 500; ++i) parens += "(not ";
  parens += "1";
  for (int i = 0; i < 500; ++i) parens += ")";
  parens += "}}";
  auto set = ParseText("t", parens);
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().message.find("nested too deeply"), std::string::npos);

  // Ordinary nesting must still work. Fifty levels render here and the next test parses 150, so
  // for if blocks the bound lies between 150 and 500.
  std::string fine;
  for (int i = 0; i < 50; ++i) fine += "{{if 1}}";
  fine += "x";
  for (int i = 0; i < 50; ++i) fine += "{{end}}";
  EXPECT_EQ(render(fine, Value()), "x");
}

// A template calling itself from deep inside nested blocks counts both toward one bound,
// so it ends with an error long before the stack of a connection thread runs out.
TEST(Template, RecursionInsideNestingIsBoundedTogether) {
  // One pass through r stands inside 150 blocks when it calls r again, so the second pass brings
  // the count to 300 blocks and the third to 450, and it grows until the bound ends it.
  std::string body;
  for (int i = 0; i < 150; ++i) body += "{{if 1}}";
  body += "{{template \"r\" .}}";
  for (int i = 0; i < 150; ++i) body += "{{end}}";
  auto set = ParseText("t", "{{define \"r\"}}" + body + "{{end}}{{template \"r\" .}}");
  // Parsing must succeed, since the text itself nests only 150 blocks; the recursion shows itself
  // only in Execute.
  ASSERT_TRUE(set.has_value()) << set.error().message;
  std::string out;
  auto r = Execute(**set, "", Value(), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("too deeply"), std::string::npos) << r.error().message;
}

}  // namespace
