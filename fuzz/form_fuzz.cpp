// Form reading, whatever the body and its type: it never crashes, and the fields do not
// depend on the pieces the body arrives in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/form.hpp"
#include "platform/http/http.hpp"

namespace {

using namespace platform::http;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Input: one byte choosing the method and the piece size, the Content-Type up to the
// first line feed, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const methods[] = {"POST", "PUT", "PATCH", "GET"};
  const std::string method = methods[data[0] & 3];
  const std::size_t piece = 1 + (data[0] >> 2);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto nl = rest.find('\n');
  const std::string contentType(rest.substr(0, nl));
  const std::string_view body =
      nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);

  const Request r = MakeRequest(method, "/f/?a=query", body, contentType);
  check(MakeRequest(method, "/f/", body, contentType).form == r.form);  // the query counts not
  if (method == "GET") check(r.form.empty());
  const Fields fields = r.form.All();
  check(fields.size() <= kMaxFormFields);
  if (!fields.empty()) check(r.FormValue(fields.front().first) == fields.front().second);

  FormReader reader(method, contentType);
  for (std::size_t at = 0; at < body.size(); at += piece) reader.Feed(body.substr(at, piece));
  check(reader.Finish() == r.form);
  return 0;
}
