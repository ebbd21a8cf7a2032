/*
 * Checks how form fields are read from a request body, in the URL-encoded and the multipart
 * format. Most tests hand MakeRequest a whole body and look at the form of the request it returns;
 * one feeds a FormReader the same body in pieces and expects the same fields. The multipart bodies
 * are put together from part, filePart and kEnd, which share one boundary with kMultipart. The
 * limits are tried at their exact value and just past it, where the whole form is dropped and not
 * merely its excess.
 */
#include "platform/http/form.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/http.hpp"

namespace platform::http {
namespace {

constexpr const char* kURLEncoded = "application/x-www-form-urlencoded";
// The boundary has to stay the one that part, filePart and kEnd write out. With another one here
// the multipart bodies would hold no delimiter the reader knows, and fields would read empty as in
// the row with the wrong boundary.
constexpr const char* kMultipart = "multipart/form-data; boundary=XyZ";

// One field of a multipart body. The last line break belongs to the delimiter that follows and not
// to the value, so a value of "l1\r\nl2\r\n" comes back with both its own line breaks. The name
// goes in unescaped.
std::string part(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// Like part, but the non-empty filename makes it a file, which yields no field even when its name
// is the one asked for.
std::string filePart(std::string_view name, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n" + std::string(content) +
         "\r\n";
}

// The closing delimiter. Bodies that leave it out stand for ones cut off: a part counts only once
// the delimiter after it has arrived, so in part("a", "1") + part("b", "2") alone, a is read and b
// is dropped.
const std::string kEnd = "--XyZ--\r\n";

TEST(FormInput, FollowsTheFormRule) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string contentType;
    std::string field;
    // FormValue gives an empty string for an absent field as well as for an empty one, so an empty
    // value here does not tell the two apart.
    std::string want;
  };
  // Two multipart rules are easy to break. Text that only begins like a delimiter stays in the
  // value, as "\r\n--XyZabc" does. A real delimiter followed by garbage ends the reading: a,
  // finished before it, keeps its "1", while b after it is never seen.
  const Case cases[] = {
      {"post", "POST", "/f/", "a=1", kURLEncoded, "a", "1"},
      {"put", "PUT", "/f/", "a=1", kURLEncoded, "a", "1"},
      {"patch", "PATCH", "/f/", "a=1", kURLEncoded, "a", "1"},
      {"get reads nothing", "GET", "/f/", "a=1", kURLEncoded, "a", ""},
      {"delete reads nothing", "DELETE", "/f/", "a=1", kURLEncoded, "a", ""},
      {"lower-case method is no POST", "post", "/f/", "a=1", kURLEncoded, "a", ""},
      {"query ignored on GET", "GET", "/f/?a=q", "", kURLEncoded, "a", ""},
      {"query ignored on POST", "POST", "/f/?a=q", "b=1", kURLEncoded, "a", ""},
      {"body wins over query", "POST", "/f/?a=q", "a=body", kURLEncoded, "a", "body"},
      {"first value wins", "POST", "/f/", "a=1&a=2", kURLEncoded, "a", "1"},
      {"absent reads empty", "POST", "/f/", "a=1", kURLEncoded, "b", ""},
      {"name without value", "POST", "/f/", "a&b=2", kURLEncoded, "a", ""},
      {"plus is space", "POST", "/f/", "a=x+y%21%C3%A9", kURLEncoded, "a", "x y!\xC3\xA9"},
      {"encoded name", "POST", "/f/", "first%2Dname=Ann", kURLEncoded, "first-name", "Ann"},
      {"bad escape skips its pair", "POST", "/f/", "a=%zz&b=2", kURLEncoded, "b", "2"},
      {"bad escape pair reads empty", "POST", "/f/", "a=%zz&b=2", kURLEncoded, "a", ""},
      {"bad escape does not hide later value", "POST", "/f/", "a=%&a=ok", kURLEncoded, "a", "ok"},
      {"empty pairs", "POST", "/f/", "&&a=1&&", kURLEncoded, "a", "1"},
      {"type with charset", "POST", "/f/", "a=1",
       "application/x-www-form-urlencoded; charset=UTF-8", "a", "1"},
      {"type letter case", "POST", "/f/", "a=1", "Application/X-WWW-Form-URLEncoded", "a", "1"},
      {"no type", "POST", "/f/", "a=1", "", "a", ""},
      {"other type", "POST", "/f/", "a=1", "text/plain", "a", ""},
      {"json", "POST", "/f/", "{\"a\":1}", "application/json", "a", ""},
      // multipart
      {"multipart", "POST", "/f/", part("a", "x y") + kEnd, kMultipart, "a", "x y"},
      {"multipart first value", "POST", "/f/", part("a", "1") + part("a", "2") + kEnd, kMultipart,
       "a", "1"},
      {"multipart on GET", "GET", "/f/", part("a", "1") + kEnd, kMultipart, "a", ""},
      {"multipart keeps line breaks", "POST", "/f/", part("a", "l1\r\nl2\r\n") + kEnd, kMultipart,
       "a", "l1\r\nl2\r\n"},
      {"multipart empty value", "POST", "/f/", part("a", "") + part("b", "2") + kEnd, kMultipart,
       "b", "2"},
      {"multipart file is no field", "POST", "/f/", filePart("a", "data") + kEnd, kMultipart, "a",
       ""},
      {"multipart field after file", "POST", "/f/",
       filePart("up", "file\r\n--Xy-ish") + part("b", "2") + kEnd, kMultipart, "b", "2"},
      {"multipart preamble", "POST", "/f/", "preamble\r\n" + part("a", "1") + kEnd, kMultipart, "a",
       "1"},
      {"multipart quoted boundary", "POST", "/f/", part("a", "1") + kEnd,
       "multipart/form-data; boundary=\"XyZ\"", "a", "1"},
      {"multipart without boundary", "POST", "/f/", part("a", "1") + kEnd, "multipart/form-data",
       "a", ""},
      {"multipart wrong boundary", "POST", "/f/", part("a", "1") + kEnd,
       "multipart/form-data; boundary=other", "a", ""},
      {"multipart cut off keeps finished parts", "POST", "/f/", part("a", "1") + "--XyZ\r\nCont",
       kMultipart, "a", "1"},
      {"multipart unfinished part is dropped", "POST", "/f/", part("a", "1") + part("b", "2"),
       kMultipart, "b", ""},
      {"multipart boundary text inside a value", "POST", "/f/",
       part("a", "x\r\n--XyZabc\r\n--XyZ-y") + kEnd, kMultipart, "a", "x\r\n--XyZabc\r\n--XyZ-y"},
      {"multipart garbage after delimiter", "POST", "/f/",
       part("a", "1") + "--XyZ\tgarbage\r\n" + part("b", "2") + kEnd, kMultipart, "b", ""},
      {"multipart garbage keeps what came before", "POST", "/f/",
       part("a", "1") + "--XyZ\tgarbage\r\n" + part("b", "2") + kEnd, kMultipart, "a", "1"},
      {"multipart name with semicolon", "POST", "/f/",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a;b\"\r\n\r\nv\r\n" + kEnd, kMultipart,
       "a;b", "v"},
      {"multipart unquoted name", "POST", "/f/",
       "--XyZ\r\ncontent-disposition: form-data; name=plain\r\n\r\nv\r\n" + kEnd, kMultipart,
       "plain", "v"},
      {"multipart empty filename is a field", "POST", "/f/",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"\"\r\n\r\nv\r\n" + kEnd,
       kMultipart, "a", "v"},
      {"multipart garbage", "POST", "/f/", "\x01\xff--", kMultipart, "a", ""},
  };
  for (const auto& c : cases) {
    const Request r = MakeRequest(c.method, c.target, c.body, c.contentType);
    EXPECT_EQ(r.FormValue(c.field), c.want) << c.name;
  }
}

// The limit counts the whole URL-encoded body, names and separators included, and a body of
// exactly kMaxFormBytes still passes.
TEST(FormInput, URLEncodedBodyOverTenMiBYieldsNoFields) {
  const std::string head = "a=1&b=";
  // The head is 6 bytes long, so 6 + (kMaxFormBytes - 6) lands exactly on the limit.
  std::string exact = head + std::string(kMaxFormBytes - head.size(), 'x');
  EXPECT_EQ(MakeRequest("POST", "/", exact, kURLEncoded).FormValue("a"), "1");
  exact.push_back('x');
  const Request over = MakeRequest("POST", "/", exact, kURLEncoded);
  // Field a was complete long before the limit, yet it goes too: a form over the limit is emptied,
  // not cut.
  EXPECT_TRUE(over.form.empty());
}

TEST(FormInput, MultipartFieldsOverTenMiBYieldNoFieldsButFilesDoNotCount) {
  const std::string big(kMaxFormBytes, 'x');
  // The value of b alone is as long as the limit, so the one byte of a takes the fields over it.
  const Request tooMuch =
      MakeRequest("POST", "/", part("a", "1") + part("b", big) + kEnd, kMultipart);
  EXPECT_TRUE(tooMuch.form.empty());

  // The file is twice the limit. Reading c, which comes after it, shows that the file's bytes are
  // passed over without ending the form.
  const Request withFile = MakeRequest(
      "POST", "/", part("a", "1") + filePart("up", big + big) + part("c", "3") + kEnd, kMultipart);
  EXPECT_EQ(withFile.FormValue("a"), "1");
  EXPECT_EQ(withFile.FormValue("c"), "3");
}

TEST(FormInput, MoreThanTenThousandFieldsYieldNone) {
  struct Case {
    std::string name;
    std::size_t fields;
    bool multipart;
    bool want;  // whether the fields are there
  };
  const Case cases[] = {
      {"URL-encoded at the limit", kMaxFormFields, false, true},
      {"URL-encoded one over", kMaxFormFields + 1, false, false},
      {"multipart at the limit", kMaxFormFields, true, true},
      {"multipart one over", kMaxFormFields + 1, true, false},
  };
  for (const auto& tc : cases) {
    std::string body = tc.multipart ? "" : "first=1";
    if (tc.multipart) body = part("first", "1");
    // Counting starts at 1 because the field "first" is already in the body, which makes tc.fields
    // in all. "&=" is a pair with an empty name and an empty value and counts as a field, as does
    // a multipart part with neither.
    for (std::size_t i = 1; i < tc.fields; ++i) body += tc.multipart ? part("", "") : "&=";
    if (tc.multipart) body += kEnd;
    const Request r = MakeRequest("POST", "/", body, tc.multipart ? kMultipart : kURLEncoded);
    EXPECT_EQ(r.FormValue("first"), tc.want ? "1" : "") << tc.name;
    EXPECT_EQ(r.form.size(), tc.want ? tc.fields : 0) << tc.name;
  }
  // Empty pairs are no fields at all: five million "&" cost nothing to count.
  EXPECT_EQ(
      MakeRequest("POST", "/", "a=1" + std::string(5'000'000, '&'), kURLEncoded).FormValue("a"),
      "1");
}

TEST(FormReader, SameFieldsWhateverThePiecesTheBodyArrivesIn) {
  // The file's content is the text of the closing delimiter, and the value of second holds the
  // beginning of one after a line break. Neither may end a part early, and the repeated name must
  // be kept twice.
  const std::string body = "pre\r\n" + part("first", "Ann") + filePart("f", "--XyZ--") +
                           part("second", "l1\r\n--Xy\r\n") + part("first", "again") + kEnd;
  const Fields whole = MakeRequest("POST", "/", body, kMultipart).form.All();
  // Stops the test before whole[1] could reach past the end, and before a wrong reference is
  // compared with the pieces.
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[1].second, "l1\r\n--Xy\r\n");
  // In pieces of one byte every delimiter and header line is split at each possible place; the
  // larger sizes split them elsewhere.
  for (const std::size_t piece : {1u, 2u, 3u, 7u, 64u}) {
    FormReader reader("POST", kMultipart);
    for (std::size_t at = 0; at < body.size(); at += piece) {
      // substr shortens the last piece, so the body's length need not be a multiple of the piece.
      reader.Feed(std::string_view(body).substr(at, piece));
    }
    EXPECT_EQ(reader.Finish().All(), whole) << "pieces of " << piece;
  }
}

// The media type comes back trimmed, in lower case and without parameters. Parameter names match
// in any letter case, quoted values lose their quotes and backslashes, and a missing parameter is
// nullopt.
TEST(FormReader, HeaderParamsAndMediaType) {
  EXPECT_EQ(MediaType(" Multipart/Form-Data ; boundary=x"), "multipart/form-data");
  EXPECT_EQ(HeaderParam("form-data; name=\"a\\\"b\"; filename=x.txt", "name"), "a\"b");
  EXPECT_EQ(HeaderParam("form-data; name=\"a\"; filename=x.txt", "FILENAME"), "x.txt");
  // The semicolon stands inside quotes, so what follows it is still the filename's value and must
  // not pass for a name.
  EXPECT_EQ(HeaderParam("form-data; filename=\"n; name=evil\"", "name"), std::nullopt);
  EXPECT_EQ(HeaderParam("form-data", "name"), std::nullopt);
}

}  // namespace
}  // namespace platform::http
