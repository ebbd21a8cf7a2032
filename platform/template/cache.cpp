/*
 * Looks up parsed template sets by their list of paths and trusts an entry only while a fresh stat
 * of each file matches it. Get and Kept build the same key and share one lookup, but only Get goes
 * on to parse, store or drop an entry. Stats and parsing run without the lock, so two threads that
 * miss together may both parse.
 */
#include "platform/template/cache.hpp"

#include <sys/stat.h>

#include <ctime>

namespace platform::tmpl {

namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds sinceEpoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

std::shared_ptr<const Set> Cache::find(const std::string& key,
                                       const std::vector<std::string>& paths,
                                       std::vector<Stamp>& stamps, bool& statted) {
  // Stat before reading: a change after the stat shows at the next request.
  stamps.reserve(paths.size());
  statted = true;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      // Leaves stamps shorter than paths, so statted tells Get that they must not be stored.
      statted = false;
      return nullptr;
    }
    stamps.push_back(Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim});
  }
  const std::shared_lock lock(mutex_);
  const auto it = entries_.find(key);
  // The sizes must agree because the loop below indexes both lists with the same i.
  if (it == entries_.end() || it->second.stamps.size() != stamps.size()) return nullptr;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const Stamp& a = it->second.stamps[i];
    const Stamp& b = stamps[i];
    if (!(a.device == b.device && a.inode == b.inode && a.size == b.size &&
          sameTime(a.modified, b.modified) && sameTime(a.changed, b.changed))) {
      return nullptr;
    }
  }
  // The caller shares ownership, so its set outlives an entry that another thread replaces or
  // erases.
  return it->second.set;
}

std::shared_ptr<const Set> Cache::Kept(const std::vector<std::string>& paths) {
  std::string key;
  for (const auto& p : paths) key.append(p).push_back('\0');
  std::vector<Stamp> stamps;
  bool statted = false;
  return find(key, paths, stamps, statted);
}

Result<std::shared_ptr<const Set>> Cache::Get(const std::vector<std::string>& paths) {
  std::string key;
  // The '\0' ends each path, so "ab", "c" and "a", "bc" give different keys.
  for (const auto& p : paths) key.append(p).push_back('\0');
  std::vector<Stamp> stamps;
  bool statted = false;
  if (auto kept = find(key, paths, stamps, statted)) return kept;

  auto set = ParseFiles(paths);
  if (!set || !statted) {
    const std::lock_guard lock(mutex_);
    entries_.erase(key);
    return set;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  bool settled = true;
  for (const Stamp& s : stamps) {
    // With two seconds, a file stamped 10.0 s counts as settled only after 12.0 s; one stamped
    // ahead of the clock does not.
    settled = settled && sinceEpoch(s.modified) + settled_ < sinceEpoch(now) &&
              sinceEpoch(s.changed) + settled_ < sinceEpoch(now);
  }
  const std::lock_guard lock(mutex_);
  if (settled) {
    entries_.insert_or_assign(std::move(key), Entry{std::move(stamps), *set});
  } else {
    entries_.erase(key);
  }
  return set;
}

}  // namespace platform::tmpl
