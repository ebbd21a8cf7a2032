// Each value is escaped for the place it lands in the page: one row per case, the
// template and data in, the exact output out.
#include "platform/template/template.hpp"

#include <gtest/gtest.h>

namespace {

using platform::tmpl::Value;

// The rows are filled by position, so the order of the fields matters. Because render returns
// failures as text too, a row that does not parse or run shows up as a mismatch with its want.
struct Case {
  // Printed only when the row fails, and the only thing that points to the row, so it should stay
  // distinct within its table.
  const char* name;
  // Parsed into a set of its own for each row, so a define named "x" in one row cannot clash with
  // the "x" of another.
  const char* text;
  // What the dot stands for at the top level. A default Value() is an absent value, which prints
  // nothing in HTML text but comes out as null in a script.
  Value data;
  // Compared from first to last byte as a C string, so it cannot hold a NUL itself. The NUL row
  // gives its input an explicit length of 3 and wants the bytes EF BF BD in its place; its literal
  // is split before the b because the hex escape would otherwise take that letter as another
  // digit.
  const char* want;
};

// Parses the text and runs its top level; a define contributes output only where the text calls
// it. Errors come back as strings with a prefix, so the comparison in the caller prints the reason
// and the remaining rows still run.
std::string render(const char* text, const Value& data) {
  // The contexts are worked out here, before there is any data: the refused templates further down
  // fail in this same call. The name "t" is what their error positions begin with.
  auto set = platform::tmpl::ParseText("t", text);
  // Must come before the set is dereferenced below, since a failed parse holds an error and no
  // set.
  if (!set) return "parse error: " + set.error().message;
  std::string out;
  // Whatever was written to out before a failure is dropped, so a row sees either a whole page or
  // an error, never half a page.
  auto r = platform::tmpl::Execute(**set, "", data, out);
  if (!r) return "render error: " + r.error().message;
  return out;
}

const Value evil = Value("<a href=\"x\">O'Neil & co+1</a>");

// For URLs the position of the value decides. At the start its scheme is checked, and javascript:
// is replaced by #ZgotmplZ, a mere fragment. After "/x/" the same text can no longer be a scheme,
// so it stays and only its parentheses are encoded. After "?q=" it is a query part, where "a&b"
// becomes a%26b so that it cannot begin another parameter. ZgotmplZ also replaces values a style
// or a name position does not accept: "red;background:url(x)" is replaced, "#fa0" is kept.
TEST(Escape, ValuesAreEscapedForTheirContext) {
  // In scripts, numbers and null are written with a space on both sides, so f({{.}}) with 7 gives
  // f( 7 ) and the digits cannot join a neighbouring token. The slash rows check that a regular
  // expression and a division are told apart: if the first slash in /"/ were read as a division,
  // the quote would open a string and the later value a would lose the quotes the row wants.
  // Values in comments are dropped, but a script comment keeps its markers while an HTML comment
  // goes altogether.
  const Case cases[] = {
      {"text", "<p>{{.}}</p>", evil,
       "<p>&lt;a href=&#34;x&#34;&gt;O&#39;Neil &amp; co&#43;1&lt;/a&gt;</p>"},
      {"absent prints nothing", "<p>{{.}}</p>", Value(), "<p></p>"},
      {"integer", "<b>{{.}}</b>", Value(42), "<b>42</b>"},
      {"quoted attribute", "<p title=\"{{.}}\">", evil,
       "<p title=\"&lt;a href=&#34;x&#34;&gt;O&#39;Neil &amp; co&#43;1&lt;/a&gt;\">"},
      {"single quoted attribute", "<p title='{{.}}'>", Value("a'b"), "<p title='a&#39;b'>"},
      {"unquoted attribute", "<p title={{.}}>", Value("a b=c`d"), "<p title=a&#32;b&#61;c&#96;d>"},
      {"unquoted attribute empty", "<p title={{.}}>", Value(""), "<p title=ZgotmplZ>"},
      {"attribute after branches", "<input {{if .}}checked{{end}} value=\"{{.}}\">", Value("x"),
       "<input checked value=\"x\">"},
      {"URL with javascript scheme", "<a href=\"{{.}}\">", Value("javascript:alert(1)"),
       "<a href=\"#ZgotmplZ\">"},
      {"URL with scheme in capitals", "<a href=\"{{.}}\">", Value("JavaScript:alert(1)"),
       "<a href=\"#ZgotmplZ\">"},
      {"URL with data scheme in src", "<img src={{.}}>", Value("data:text/html,x"),
       "<img src=#ZgotmplZ>"},
      {"URL http allowed", "<a href=\"{{.}}\">", Value("https://example.org/a b?q=1&r=2"),
       "<a href=\"https://example.org/a%20b?q=1&amp;r=2\">"},
      {"URL mailto allowed", "<a href=\"{{.}}\">", Value("mailto:a@b.org"),
       "<a href=\"mailto:a@b.org\">"},
      {"path that looks like a scheme", "<a href=\"{{.}}\">", Value("/javascript:80/x"),
       "<a href=\"/javascript:80/x\">"},
      {"URL leading space is still the start", "<a href=\" {{.}}\">", Value("javascript:x"),
       "<a href=\" #ZgotmplZ\">"},
      {"URL path part normalised", "<a href=\"/display-question-{{.}}/\">", Value("4 2\"<"),
       "<a href=\"/display-question-4%202%22%3C/\">"},
      {"URL path part keeps its scheme-like text", "<a href=\"/x/{{.}}\">",
       Value("javascript:alert(1)"), "<a href=\"/x/javascript:alert%281%29\">"},
      {"URL query part percent-encoded", "<a href=\"/search/?q={{.}}\">", Value("a&b=c d/é"),
       "<a href=\"/search/?q=a%26b%3Dc%20d%2F%C3%A9\">"},
      {"URL fragment percent-encoded", "<a href=\"#{{.}}\">", Value("x y"), "<a href=\"#x%20y\">"},
      {"htmx request attribute is a URL", "<button hx-post=\"{{.}}\">", Value("javascript:x"),
       "<button hx-post=\"#ZgotmplZ\">"},
      {"onclick string as JSON", "<button onclick=\"f({{.}})\">", Value("a\"b<c"),
       "<button onclick=\"f(&#34;a\\&#34;b\\u003cc&#34;)\">"},
      {"onclick integer", "<button onclick=\"f({{.}})\">", Value(7), "<button onclick=\"f( 7 )\">"},
      {"script string value", "<script>var s = {{.}};</script>", evil,
       "<script>var s = \"\\u003ca href=\\\"x\\\"\\u003eO'Neil \\u0026 co+1\\u003c/a\\u003e\";"
       "</script>"},
      {"script cannot be closed by a value", "<script>{{.}}</script>", Value("</script><b>"),
       "<script>\"\\u003c/script\\u003e\\u003cb\\u003e\"</script>"},
      {"script line separators", "<script>x={{.}}</script>", Value("a\xE2\x80\xA8z"),
       "<script>x=\"a\\u2028z\"</script>"},
      {"script record and list", "<script>x={{.}}</script>",
       Value(Value::Record{{"A", 1}, {"B", Value::List{true, Value()}}}),
       "<script>x={\"A\":1,\"B\":[true,null]}</script>"},
      {"script absent is null", "<script>x={{.}}</script>", Value(), "<script>x= null </script>"},
      {"inside a script string", "<script>var s = \"{{.}}\";</script>", Value("a\"b'c\\</script>"),
       "<script>var s = \"a\\u0022b\\u0027c\\\\\\u003c\\/script\\u003e\";</script>"},
      {"inside a single quoted script string", "<script>var s = '{{.}}';</script>", Value("x'\n"),
       "<script>var s = 'x\\u0027\\n';</script>"},
      {"script text after a string", "<script>var a = \"x\"; var b = {{.}};</script>", Value(1),
       "<script>var a = \"x\"; var b =  1 ;</script>"},
      {"value in script comment dropped", "<script>// {{.}}\nx = 1; /* {{.}} */</script>",
       Value("secret"), "<script>// \nx = 1; /*  */</script>"},
      {"after a regular expression", "<script>var r = /\"/; var x = {{.}};</script>", Value("a"),
       "<script>var r = /\"/; var x = \"a\";</script>"},
      {"regular expression with a class", "<script>r = /[/]'/.test(s) && {{.}}</script>", Value(1),
       "<script>r = /[/]'/.test(s) &&  1 </script>"},
      {"after a division", "<script>var d = a / 2; var s = \"{{.}}\";</script>", Value("\""),
       "<script>var d = a / 2; var s = \"\\u0022\";</script>"},
      {"division after a value", "<script>x = {{.}} / 2</script>", Value(4),
       "<script>x =  4  / 2</script>"},
      {"regexp after return", "<script>function f(){return /{{.}}/}</script>", Value("a.b("),
       "<script>function f(){return /a\\.b\\(/}</script>"},
      {"empty value in a regexp", "<script>r = /{{.}}/</script>", Value(""),
       "<script>r = /(?:)/</script>"},
      {"range in a script", "<script>{{range .}}f({{.}});{{end}}g({{.}})</script>",
       Value(Value::List{1, 2}), "<script>f( 1 );f( 2 );g([1,2])</script>"},
      {"range in a script ending after an expression",
       "<script>{{range .}}a+f({{.}}){{end}}</script>", Value(Value::List{1}),
       "<script>a+f( 1 )</script>"},
      {"style attribute", "<p style=\"color: {{.}}\">", Value("red;background:url(x)"),
       "<p style=\"color: ZgotmplZ\">"},
      {"style attribute plain value kept", "<p style=\"color: {{.}}\">", Value("#fa0"),
       "<p style=\"color: #fa0\">"},
      {"style element", "<style>p { color: {{.}} }</style>", Value("expression(alert(1))"),
       "<style>p { color: ZgotmplZ }</style>"},
      {"HTML comment dropped with its values", "a<!-- {{.}} -->b", Value("x"), "ab"},
      {"HTML comment with branch dropped", "a<!-- {{if .}}{{.}}{{end}} -->b", Value("x"), "ab"},
      {"doctype is text", "<!DOCTYPE html><p>{{.}}</p>", Value("<"), "<!DOCTYPE html><p>&lt;</p>"},
      {"title is RCDATA", "<title>{{.}}</title>", Value("</title><script>"),
       "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"textarea is RCDATA", "<textarea>{{.}}</textarea>", Value("<b>&"),
       "<textarea>&lt;b&gt;&amp;</textarea>"},
      {"title text with a tag is not a tag", "<title>a<b>{{.}}</title><p title={{.}}>",
       Value("c d"), "<title>a<b>c d</title><p title=c&#32;d>"},
      {"dynamic attribute name", "<p {{.}}=\"x\">", Value("onclick"), "<p ZgotmplZ=\"x\">"},
      {"dynamic attribute name after another", "<p class=a {{.}}>", Value("title"),
       "<p class=a ZgotmplZ>"},
      {"dynamic tag name", "<{{.}}>", Value("b"), "<ZgotmplZ>"},
      {"dynamic end tag name", "</{{.}}>", Value("script"), "</ZgotmplZ>"},
      {"attribute name split by a comment is one name", "<a hr{{/* x */}}ef=\"{{.}}\">",
       Value("javascript:x"), "<a href=\"#ZgotmplZ\">"},
      {"optional attribute", "<a href=\"/x\"{{if .}} title=\"{{.}}\"{{end}}>", Value("a b"),
       "<a href=\"/x\" title=\"a b\">"},
      {"a less-than before text is text", "1 < 2 {{.}}", Value("<"), "1 < 2 &lt;"},
      {"event attribute from htmx", "<div hx-on:click=\"f({{.}})\">", Value(1),
       "<div hx-on:click=\"f( 1 )\">"},
      {"value after end of script is text", "<script>x=1</script>{{.}}", Value("<"),
       "<script>x=1</script>&lt;"},
      {"end tag in capitals", "<SCRIPT>x=1</SCRIPT>{{.}}", Value("<"), "<SCRIPT>x=1</SCRIPT>&lt;"},
      {"nul byte replaced", "{{.}}", Value(std::string("a\0b", 3)),
       "a\xEF\xBF\xBD"
       "b"},
  };
  // Taken by reference, as a row holds a Value that may be a whole list or record.
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one run reports each failing row and not just the first.
    EXPECT_EQ(render(c.text, c.data), c.want) << c.name;
  }
}

// The browser decodes character references in an attribute's value before it reads the
// script, URL or style inside, so the escaper reads the value decoded as well.
TEST(Escape, AttributeValuesAreReadWithTheirCharacterReferencesDecoded) {
  // Decoding serves only to find the context; the template's own references are written out as
  // they stood. In f(&quot;a&quot;, {{.}}) the first reference opens a string and the second
  // closes it, so b is an expression and gets quotes of its own, written &#34; because they land
  // in an attribute. The last two rows turn on a missing semicolon: before an equals sign &quot
  // stays plain text, so b is quoted, while before a space it opens a string and b is written
  // bare.
  const Case cases[] = {
      {"&#34; opens a script string", "<button onclick=\"var s=&#34;{{.}}&#34;\">",
       Value("+alert(1)+"), "<button onclick=\"var s=&#34;\\u002balert(1)\\u002b&#34;\">"},
      {"&quot; opens a script string", "<a onclick=\"alert(&quot;{{.}}&quot;)\">", Value("<x>\""),
       "<a onclick=\"alert(&quot;\\u003cx\\u003e\\u0022&quot;)\">"},
      {"&#x27; opens a single quoted string", "<a onclick='f(&#x27;{{.}}&#x27;)'>", Value("a'b"),
       "<a onclick='f(&#x27;a\\u0027b&#x27;)'>"},
      {"&apos; opens a single quoted string", "<a onclick=\"f(&apos;{{.}}&apos;)\">", Value("x"),
       "<a onclick=\"f(&apos;x&apos;)\">"},
      {"&#X22; in capitals, no semicolon", "<a onclick=\"f(&#X22{{.}}&#X22)\">", Value("y"),
       "<a onclick=\"f(&#X22y&#X22)\">"},
      {"unquoted value", "<a onclick=f(&quot;{{.}}&quot;)>", Value("a b"),
       "<a onclick=f(&quot;a&#32;b&quot;)>"},
      {"&#47;&#47; starts a script comment", "<a onclick=\"x=1&#47;&#47;{{.}}\">", Value("secret"),
       "<a onclick=\"x=1&#47;&#47;\">"},
      {"&sol; after a value divides", "<a onclick=\"x={{.}}&sol;2\">", Value(4),
       "<a onclick=\"x= 4 &sol;2\">"},
      {"a string closed by &quot; is code again", "<a onclick=\"f(&quot;a&quot;, {{.}})\">",
       Value("b"), "<a onclick=\"f(&quot;a&quot;, &#34;b&#34;)\">"},
      {"&#63; starts the query", "<a href=\"/search&#63;q={{.}}\">", Value("a&b/c"),
       "<a href=\"/search&#63;q=a%26b%2Fc\">"},
      {"&num; starts the fragment", "<a href=\"&num;{{.}}\">", Value("a/b"),
       "<a href=\"&num;a%2Fb\">"},
      {"&#32; before the URL is still its start", "<a href=\"&#32;{{.}}\">",
       Value("javascript:alert(1)"), "<a href=\"&#32;#ZgotmplZ\">"},
      {"&NewLine; before the URL is still its start", "<a href=\"&NewLine;{{.}}\">",
       Value("javascript:alert(1)"), "<a href=\"&NewLine;#ZgotmplZ\">"},
      {"&amp; keeps the path", "<a href=\"/a&amp;b/{{.}}\">", Value("c d"),
       "<a href=\"/a&amp;b/c%20d\">"},
      {"&quot; in style", "<p style=\"font-family: &quot;{{.}}&quot;\">", Value("a);x:url(y"),
       "<p style=\"font-family: &quot;ZgotmplZ&quot;\">"},
      {"&#58; in style", "<p style=\"color&#58; {{.}}\">", Value("#fa0"),
       "<p style=\"color&#58; #fa0\">"},
      {"a legacy name before '=' is not decoded", "<a onclick=\"f(&quot=1, {{.}})\">", Value("b"),
       "<a onclick=\"f(&quot=1, &#34;b&#34;)\">"},
      {"a legacy name elsewhere is", "<a onclick=\"f(&quot {{.}})\">", Value("b"),
       "<a onclick=\"f(&quot b)\">"},
  };
  for (const Case& c : cases) {
    // An expected &quot; must not be tidied into &#34; or the other way round: the first comes
    // from the template's text, the second from the escaper.
    EXPECT_EQ(render(c.text, c.data), c.want) << c.name;
  }
}

// Has no data, because these templates are refused while parsing, whatever they would be run with.
struct ErrorCase {
  const char* name;
  const char* text;
  // Only a fragment, so the rest of the wording may change without breaking the row.
  const char* want;  // part of the message
};

// A template is refused when the context at some point depends on the data. In href="{{if
// .}}?{{end}}{{.}}" the value is in the query when the branch is taken and at the start of the URL
// when it is not, and no single escaping fits both. A range body that opens an attribute fails
// likewise, as its second pass would start inside what the first left open.
TEST(Escape, RefusesTemplatesWithoutOneClearContext) {
  // The recursive row passes its context on to the inner call but then writes a quote that closes
  // the attribute, so it ends in the tag and contradicts what the inner call was taken to do.
  const ErrorCase cases[] = {
      {"branches end apart", "<a {{if .}}href=\"{{end}}\">", "different contexts"},
      {"branch ends inside a tag", "{{if .}}<a{{end}}", "different contexts"},
      {"template ends inside a tag", "<a href=\"x", "ends in URL"},
      {"template ends in a comment", "<!-- x", "ends in HTML comment"},
      {"template ends in a script", "<script>x", "ends in script"},
      {"define ends in an attribute", "{{define \"x\"}}<p title=\"{{end}}", "escaping \"x\""},
      {"range body changes context", "{{range .}}<p title=\"{{end}}\">", "{{range}} body"},
      {"URL part depends on a branch", "<a href=\"{{if .}}?{{end}}{{.}}\">", "URL whose part"},
      {"called template changes the context it was called in",
       "{{define \"q\"}}a\" b{{end}}<p title=\"{{template \"q\"}}\">", "in attribute name"},
      {"recursive template leaves its context",
       "{{define \"r\"}}{{if .}}{{template \"r\" false}}{{end}}x\"{{end}}"
       "<p title=\"{{template \"r\" true}}\">",
       "calls itself and ends in tag"},
      {"value in a template literal", "<script>var s = `${ {{.}} }`;</script>",
       "script template literal"},
      {"slash after branches that disagree", "<script>{{if .}}x{{else}}({{end}}/{{.}}</script>",
       "could start a division or a regular expression"},
      {"quote in an attribute name", "<p a\"b=1>", "in attribute name"},
      {"attribute name split by a branch", "<a hr{{if .}}ef{{end}}=\"{{.}}\">",
       "attribute name continues after an action"},
      {"tag name split by a branch", "<scr{{if .}}ipt{{end}}>", "tag name continues"},
      {"tag name after a lone less-than", "<{{if .}}script{{end}}>", "tag name continues"},
      {"equals sign where a name belongs", "<p =x>", "expected an attribute name"},
  };
  for (const ErrorCase& c : cases) {
    // Execute is not called: the error has to be there before any data is.
    auto set = platform::tmpl::ParseText("t", c.text);
    // ASSERT, because a set that parsed has no error to read below. It ends the whole test, so
    // rows after an accepted template are not tried.
    ASSERT_FALSE(set.has_value()) << c.name;
    // find returns npos when the fragment is nowhere in the message, hence the check for
    // inequality.
    EXPECT_NE(set.error().message.find(c.want), std::string::npos)
        << c.name << ": " << set.error().message;
    // The message must also name the template and the line: "t" is the name given to ParseText.
    EXPECT_NE(set.error().message.find("t:1:"), std::string::npos) << c.name;
  }
}

// A define has no escaping of its own; it takes that of each place it is called from. With
// javascript:x the same "v" prints the value unchanged in text and #ZgotmplZ in the href, so one
// escaped form cannot be shared between the two calls.
TEST(Escape, CalledTemplatesAreEscapedForTheCallersContext) {
  // The context also passes through nested calls: "a" is called in a query and calls "b", which
  // therefore writes x&y as x%26y. The recursive row ends because its inner call gets false: true
  // is printed, then false, and the branch is not taken again, giving "truefalse".
  const Case cases[] = {
      {"in an attribute", "{{define \"x\"}}{{.}}{{end}}<p title=\"{{template \"x\" .}}\">",
       Value("a b\""), "<p title=\"a b&#34;\">"},
      {"in a script", "{{define \"x\"}}{{.}}{{end}}<script>var v = {{template \"x\" .}};</script>",
       Value("</script>"), "<script>var v = \"\\u003c/script\\u003e\";</script>"},
      {"one template in text and in a URL",
       "{{define \"v\"}}{{.}}{{end}}{{template \"v\" .}} <a href=\"{{template \"v\" .}}\">",
       Value("javascript:x"), "javascript:x <a href=\"#ZgotmplZ\">"},
      {"nested calls in a URL query",
       "{{define \"a\"}}{{template \"b\" .}}{{end}}{{define \"b\"}}{{.}}{{end}}"
       "<a href=\"/s?q={{template \"a\" .}}\">",
       Value("x&y"), "<a href=\"/s?q=x%26y\">"},
      {"block in the title", "<title>{{block \"title\" .}}Q {{.}}{{end}}</title>", Value("<b>"),
       "<title>Q &lt;b&gt;</title>"},
      {"attributes from a template",
       "{{define \"attrs\"}} title=\"{{.}}\"{{end}}<p{{template \"attrs\" .}}>", Value("\"x"),
       "<p title=\"&#34;x\">"},
      {"recursion that keeps its context",
       "{{define \"r\"}}{{.}}{{if .}}{{template \"r\" false}}{{end}}{{end}}"
       "<p title=\"{{template \"r\" true}}\">",
       Value(), "<p title=\"truefalse\">"},
  };
  for (const Case& c : cases) {
    // An error text from render would differ from want as well, so a refused call fails its row
    // with the reason shown.
    EXPECT_EQ(render(c.text, c.data), c.want) << c.name;
  }
}

// Dropping the call must not affect the define: the same "x" is called again after the comment and
// still prints, so the output is a, b and then a single X.
TEST(Escape, TemplateCallInsideCommentIsDropped) {
  EXPECT_EQ(
      render("{{define \"x\"}}X{{end}}a<!-- {{template \"x\"}} -->b{{template \"x\"}}", Value()),
      "abX");
}

}  // namespace
