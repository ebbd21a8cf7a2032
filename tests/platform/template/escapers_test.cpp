/*
 * Runs DecodeEntities over a table of inputs and compares the UTF-8 it returns, covering
 * references that decode, ones that become U+FFFD and ones left as written.
 */
#include "platform/template/escapers.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DecodeEntities, ReadsReferencesAsAnAttributeValueIsRead) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Code points 0 and D800 and those above 10FFFF each become U+FFFD, the bytes EF BF BD, so four
  // such references give twelve bytes.
  const Case cases[] = {
      {"plain", "plain"},
      {"&quot;&#34;&#x22;&#X22;&#34", "\"\"\"\"\""},
      {"&apos;&#39;&#x27;", "'''"},
      {"&amp;&lt;&gt;&sol;&bsol;&num;&quest;&colon;", "&<>/\\#?:"},
      {"&NewLine;&Tab;", "\n\t"},
      {"&eacute;&nbsp;&euro;", "\xC3\xA9\xC2\xA0\xE2\x82\xAC"},
      {"&#233;&#x1F600;", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"& &; &#; &#x; &unknown; &", "& &; &#; &#x; &unknown; &"},
      {"&quot=1 &ampx &quot", "&quot=1 &ampx \""},  // a legacy name before = or a letter stays
      {"&notin; &not; &not &notit;", "\xE2\x88\x89 \xC2\xAC \xC2\xAC &notit;"},  // longest name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::tmpl::DecodeEntities(c.in), c.want) << c.in;
  }
}

}  // namespace
