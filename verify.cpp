// quendral-verify: the check of the record from the terminal, as "/verify/" makes it. The
// database account comes from DB_USER and DB_PASS (asked at the terminal when unset), the
// servers from QUENDRAL_DB_ADDRS as for Quendral itself; scripts/verify sets them.
//   quendral-verify [--kept "Nr. 12 · 0123456789abcdef"]
// Exit status: 0 the record is unchanged, 1 it was changed, 2 it could not be checked.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "packages/data/db.hpp"
#include "packages/data/verify.hpp"
#include "packages/server/verify.hpp"

int main(int argc, char** argv) {
  std::optional<data::KeptSeal> kept;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--kept" && i + 1 < argc) {
      kept = data::ParseKeptSeal(argv[++i]);
      if (!kept) {
        std::fprintf(stderr, "verify: not a seal: %s (a number and at least 8 hex digits)\n",
                     argv[i]);
        return 2;
      }
      continue;
    }
    std::fprintf(stderr, "usage: quendral-verify [--kept \"Nr. 12 · 0123456789abcdef\"]\n");
    return 2;
  }
  auto db = data::OpenDB("quendral");
  if (!db) {
    std::fprintf(stderr, "Die Prüfung war nicht möglich: %s", db.error().message.c_str());
    return 2;
  }
  auto checked = data::VerifyChain(**db, kept);
  if (!checked) {
    std::fprintf(stderr, "Die Prüfung war nicht möglich: %s\n",
                 server::CheckFailedText(checked.error()).c_str());
    return 2;
  }
  std::printf("%s\n", server::CheckSummary(*checked).c_str());
  for (const std::string& line : server::CheckFindings(*checked)) {
    std::printf("- %s\n", line.c_str());
  }
  return checked->Intact() ? 0 : 1;
}
