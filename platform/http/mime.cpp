/*
 * Answers extension lookups from one hash table, built on the first lookup that needs it and not
 * changed afterwards, so threads read it without a lock. Keys are stored in lower case with their
 * dot, and a lookup folds its argument the same way before searching. Later edits to the system's
 * list go unseen until the process restarts.
 */
#include "platform/http/mime.hpp"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace platform::http {
namespace {

using TypeTable = std::unordered_map<std::string, std::string>;

// Folds ASCII letters only, whatever the locale; UTF-8 bytes pass unchanged.
std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string withCharset(const std::string& type) {
  // rfind from position 0 tests the prefix alone: "text/csv" gains the charset, "image/png" does
  // not.
  if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos) {
    return type + "; charset=utf-8";
  }
  return type;
}

TypeTable loadTypes() {
  TypeTable table;
  // The system's list first, so the built-in table below wins where both know a name.
  if (std::ifstream in("/etc/mime.types"); in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // A line "text/html html htm" yields the keys ".html" and ".htm"; a type without extensions
      // adds nothing.
      std::istringstream fields(line);
      std::string type;
      if (!(fields >> type)) continue;
      std::string ext;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // a GCC 12 false positive (its bug 105651)
      while (fields >> ext) table["." + lowerCopy(ext)] = withCharset(type);
#pragma GCC diagnostic pop
    }
  }
  const std::pair<const char*, const char*> builtIn[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".map", "application/json"},
  };
  // Assignment replaces an entry already read from the system's list, where emplace would keep it.
  for (const auto& [ext, type] : builtIn) table[ext] = type;
  return table;
}

const TypeTable& types() {
  // Never destroyed: connection threads may still look types up while the process exits.
  static const TypeTable* table = new TypeTable(loadTypes());
  return *table;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  // "css" without its dot returns empty here, before the table is touched.
  if (ext.empty() || ext.front() != '.') return {};
  const auto& table = types();
  const auto it = table.find(lowerCopy(ext));
  return it == table.end() ? std::string{} : it->second;
}

}  // namespace platform::http
