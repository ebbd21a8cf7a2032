#include "packages/server/logline.hpp"

#include <cstddef>

#include "packages/types/fields.hpp"
#include "platform/text/text.hpp"

namespace server {

namespace {

// Text for the log line: control bytes as \xHH, everything else as typed.
void appendLogText(std::string& out, std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      platform::text::AppendHex(out, u, platform::text::kHexLower);
    } else {
      out.push_back(c);
    }
  }
}

// A record's stored fields as the log prints a struct: separated by spaces, those of its
// embedded record in braces of their own.
template <class Record, std::size_t N>
void appendLogFields(std::string& out, const Record& record,
                     const types::Field<Record> (&fields)[N]) {
  bool inEmbedded = false;
  for (std::size_t i = 0; i < N; ++i) {
    const bool embedded = types::Embedded(fields[i].part);
    if (inEmbedded && !embedded) out += '}';
    if (i > 0) out += ' ';
    if (embedded && !inEmbedded) out += '{';
    inEmbedded = embedded;
    appendLogText(out, record.*fields[i].member);
  }
  if (inEmbedded) out += '}';
}

}  // namespace

std::string BriefingLogText(const types::Briefing& b) {
  std::string out = "&{";
  appendLogFields(out, b, types::kBriefingFields);
  out += " [";
  for (std::size_t i = 0; i < b.Participants.size(); ++i) {
    const auto& p = b.Participants[i];
    if (i > 0) out += ' ';
    out += '{';
    out += std::to_string(p.ID);
    out += ' ';
    appendLogFields(out, p, types::kParticipantFields);
    out += " []}";  // the questions, which are not logged
  }
  out += "]}";
  return out;
}

}  // namespace server
