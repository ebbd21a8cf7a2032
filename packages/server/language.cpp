/*
 * Turns a request into the list of template files that gives a page its texts. The path runs from
 * the codes found in the language folder, through the choice between cookie, header and German, to
 * text files appended behind the page's own. The folder listing is kept between calls behind a
 * mutex and handed out as a copy, so callers work on it without a lock. Codes are compared in
 * lower case: file names that are not are left out, and what the phone sends is lowered first.
 */
#include "packages/server/language.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "packages/server/template_dir.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace http = platform::http;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// A language code as files are named: "de", "pt-br"; lower case letters and digits.
bool isLanguageCode(std::string_view s) {
  // Limits the whole code and its first part separately: "pt-br" passes with "pt" as first part,
  // while "x-de" fails because "x" is too short, and "de-" fails at the last check.
  if (s.size() < 2 || s.size() > 16) return false;
  const auto primary = s.substr(0, s.find('-'));
  if (primary.size() < 2 || primary.size() > 3) return false;
  for (const char c : primary) {
    if (c < 'a' || c > 'z') return false;
  }
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return s.back() != '-';
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The weight of one Accept-Language entry's parameters, 1 when none is given; -1 when
// malformed, which drops the entry.
double weightOf(std::string_view params) {
  double q = 1.0;
  while (!params.empty()) {
    const auto semi = params.find(';');
    const auto param = platform::text::TrimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Other parameters are skipped, not treated as malformed, and a later q replaces an earlier
    // one. "q=0.5" gives 0.5; "q=1.5", "q=" and "q=0.5x" each give -1.
    if (param.size() < 2 || lower(param[0]) != 'q' || param[1] != '=') continue;
    const auto value = param.substr(2);
    double parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec != std::errc() || end != value.data() + value.size() || parsed < 0 || parsed > 1) {
      return -1;
    }
    q = parsed;
  }
  return q;
}

std::vector<std::string> scanLanguages(const std::filesystem::path& dir) {
  std::vector<std::string> codes;
  std::error_code ec;
  // The error_code forms do not throw: a folder that cannot be opened gives an empty list, and a
  // failing step ends the loop with the codes gathered so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".html") continue;
    const std::string code = path.stem().string();
    if (isLanguageCode(code)) codes.push_back(code);
  }
  std::sort(codes.begin(), codes.end(), [](const std::string& a, const std::string& b) {
    // Decides only when exactly one side is German; otherwise the order is alphabetical. "ar",
    // "pl", "de" become "de", "ar", "pl".
    if ((a == kDefaultLanguage) != (b == kDefaultLanguage)) return a == kDefaultLanguage;
    return a < b;
  });
  return codes;
}
}  // namespace

std::vector<std::string> AvailableLanguages() {
  // Every participant page asks; the folder is read again only when it has changed (a file
  // added or removed changes its time), or changed so lately that the time may not tell.
  static std::mutex mu;
  static std::optional<struct timespec> seen;
  static std::vector<std::string> codes;
  const std::string dir = std::string(kTemplateDir) + std::string(kLanguageDir);
  struct stat st {};
  // Without the folder the answer is empty and the kept list stays untouched.
  if (::stat(dir.c_str(), &st) != 0) return {};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Counted in whole seconds: a change at second 100 is still rescanned at 102 and trusted from
  // 103 on.
  const bool settled = now.tv_sec - st.st_mtim.tv_sec > 2;
  std::lock_guard lock(mu);
  if (!settled || !seen || seen->tv_sec != st.st_mtim.tv_sec ||
      seen->tv_nsec != st.st_mtim.tv_nsec) {
    codes = scanLanguages(dir);
    // The time was taken before the scan, so a file added in between gives the folder a newer time
    // than the one kept, and the next call scans again.
    seen = st.st_mtim;
  }
  return codes;
}

std::string PickLanguage(std::string_view acceptLanguage,
                         const std::vector<std::string>& available) {
  struct Entry {
    std::string tag;
    double q;
  };
  std::vector<Entry> entries;
  while (!acceptLanguage.empty()) {
    const auto comma = acceptLanguage.find(',');
    const auto item = acceptLanguage.substr(0, comma);
    acceptLanguage =
        comma == std::string_view::npos ? std::string_view() : acceptLanguage.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string tag = lowered(platform::text::TrimBlanks(item.substr(0, semi)));
    const double q = semi == std::string_view::npos ? 1.0 : weightOf(item.substr(semi + 1));
    // Drops malformed entries (-1) together with q=0, which refuses a language. "*" names no file,
    // so it is left to the caller's fallback.
    if (tag.empty() || tag == "*" || q <= 0) continue;
    entries.push_back({tag, q});
  }
  // Stable, so entries of equal weight keep the order in which the phone sent them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.q > b.q; });
  // An entry's first part is tried before the next entry. With "de" and "pl" available, "fr-CH,
  // pl;q=0.8, de;q=0.9" is tried as fr-ch, fr, de and gives "de".
  for (const auto& e : entries) {
    if (contains(available, e.tag)) return e.tag;
    const std::string primary = e.tag.substr(0, e.tag.find('-'));
    if (contains(available, primary)) return primary;
  }
  return "";
}

namespace {
// The cookie counts only while its language is available, which also keeps arbitrary cookie text
// out of the file names built from the result. German is the answer even when the list is empty.
std::string phoneLanguage(const http::Request& r, const std::vector<std::string>& available) {
  const std::string chosen = lowered(r.Cookie(kLanguageCookie));
  if (!chosen.empty() && contains(available, chosen)) return chosen;
  std::string picked = PickLanguage(r.Header("Accept-Language"), available);
  return picked.empty() ? std::string(kDefaultLanguage) : picked;
}
}  // namespace

std::string PhoneLanguage(const http::Request& r) { return phoneLanguage(r, AvailableLanguages()); }

namespace {
// files, then the German texts, then those of language (when it is another).
std::vector<std::string> withTexts(std::vector<std::string> files,
                                   const std::vector<std::string>& available,
                                   std::string_view language) {
  // With no German file nothing is appended, not even another language's file, since German has to
  // stand behind each text that language lacks.
  if (!contains(available, kDefaultLanguage)) return files;
  const std::string dir(kLanguageDir);
  files.push_back(dir + std::string(kDefaultLanguage) + ".html");
  // The order matters: a template parsed later replaces one of the same name. A Polish phone gets
  // files, lang/de.html, lang/pl.html; a German one gets de.html once.
  if (language != kDefaultLanguage) files.push_back(dir + std::string(language) + ".html");
  return files;
}
}  // namespace

std::vector<std::string> PhoneFiles(const http::Request& r, std::vector<std::string> files) {
  // Read once for both steps, so the language is chosen from the same list that decides whether
  // texts are appended.
  const auto available = AvailableLanguages();
  return withTexts(std::move(files), available, phoneLanguage(r, available));
}

std::vector<std::string> InstructorFiles(std::vector<std::string> files) {
  return withTexts(std::move(files), AvailableLanguages(), kDefaultLanguage);
}

// The code goes into the header unescaped, so callers pass one that is known to be available, as
// ChooseLanguage does.
std::string LanguageCookie(std::string_view code) {
  return std::string(kLanguageCookie) + "=" + std::string(code) +
         "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax";
}

}  // namespace server
