// The participant texts as shipped in templates/lang/, read the way a translator sees
// them: each definition's name and text.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace support {

// name → text of every {{define "name"}}text{{end}} of the language file for code.
inline std::map<std::string, std::string> LanguageTexts(const std::filesystem::path& dir,
                                                        const std::string& code) {
  std::ifstream in(dir / (code + ".html"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  static const std::regex define(
      R"re(\{\{-?\s*define\s+"([^"]+)"\s*-?\}\}([\s\S]*?)\{\{-?\s*end\s*-?\}\})re");
  std::map<std::string, std::string> out;
  for (std::sregex_iterator it(s.begin(), s.end(), define), end; it != end; ++it) {
    out[(*it)[1].str()] = (*it)[2].str();
  }
  return out;
}

}  // namespace support
