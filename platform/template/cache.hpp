// Parsed template sets kept between requests: a set is parsed again only when one of its
// files changed, so an edited, removed or restored file is noticed at the next request
// while an unchanged page costs a stat of each file instead of a read and a parse.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/template/template.hpp"

namespace platform::tmpl {

class Cache {
 public:
  // A file changed less than settled before it was read may change again within the
  // same timestamp (the kernel stamps files from a clock that ticks every few
  // milliseconds, some file systems keep two seconds), unseen by its stat; such a set is
  // not kept, so it is read again until its files have been quiet that long.
  explicit Cache(std::chrono::nanoseconds settled = std::chrono::seconds(2)) : settled_(settled) {}

  // The set ParseFiles(paths) gives, from the kept copy when every file still has the
  // device, inode, size, modification and change time it had when it was read. A file
  // that cannot be read or parsed is an error as from ParseFiles, and nothing is kept.
  [[nodiscard]] Result<std::shared_ptr<const Set>> Get(const std::vector<std::string>& paths);
  // The kept set, when Get would give it without reading anything; else null.
  std::shared_ptr<const Set> Kept(const std::vector<std::string>& paths);

 private:
  // What a file's stat said when its set was read.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
  };
  struct Entry {
    std::vector<Stamp> stamps;
    std::shared_ptr<const Set> set;
  };

  // The kept set of key when each of paths has the stamp it was read with; stamps gets
  // what the stat of each said, statted whether every stat succeeded.
  std::shared_ptr<const Set> find(const std::string& key, const std::vector<std::string>& paths,
                                  std::vector<Stamp>& stamps, bool& statted);

  const std::chrono::nanoseconds settled_;
  // Every request reads; only a changed file writes. Readers never wait for each other,
  // so a reader the scheduler sets aside holds no one up.
  std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace platform::tmpl
