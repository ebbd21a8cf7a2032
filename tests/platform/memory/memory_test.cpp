#include "platform/memory/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUENDRAL_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUENDRAL_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace {

constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t kTop = 6 * MiB;

// What the arenas hold from the system, free tops included (mappings of their own aside).
std::size_t held() { return mallinfo2().arena; }

// Leaves a free top of `bytes` in the calling thread's arena, as a burst of requests does:
// blocks written one after another and freed newest first merge into the top, which stays
// below the size at which the allocator gives it back by itself.
void leaveFreeTop(std::size_t bytes) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock);
  for (std::size_t i = 0; i < bytes / kBlock; ++i) {
    void* b = std::malloc(kBlock);
    ASSERT_NE(b, nullptr);
    std::memset(b, 1, kBlock);
    blocks.push_back(b);
  }
  for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) std::free(*b);
}

// Threads that each leave a free top in an arena of their own (they start together, so the
// allocator gives each its own) and then either end or wait until `release` is let go.
struct Burst {
  explicit Burst(int count, bool end) : built(count) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this, end] {
        leaveFreeTop(kTop);
        built.arrive_and_wait();
        if (!end) release.wait();
      });
    }
    built.wait();
    if (end) Join();
  }
  void Join() {
    release.count_down();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Burst() {
    if (!threads.empty()) Join();
  }
  std::latch built;
  std::latch release{1};
  std::vector<std::thread> threads;
};

// The top of a thread's arena stays with the allocator after malloc_trim; GiveBack returns it,
// for threads still running and for the arenas that ended threads left, several of them at
// once, and then lets tops below the threshold stay again, as requests reuse their pages.
TEST(Memory, GivesBackTheFreeTopsOfEveryThreadsArena) {
#ifdef QUENDRAL_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#else
  platform::memory::SetUp(4);
  struct Case {
    std::string name;
    int threads;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"one thread still running", 1, false},
      {"three ended threads", 3, true},
      {"three threads still running", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Burst burst(c.threads, c.ended);
    malloc_trim(0);
    const std::size_t before = held();
    ASSERT_GE(before, c.threads * (kTop - MiB)) << "the tops were not left";
    platform::memory::GiveBack();
    const std::size_t after = held();
    EXPECT_LE(after + c.threads * (kTop - MiB), before)
        << "held " << before / 1024 << " KiB before, " << after / 1024 << " KiB after";
  }
  const std::size_t before = held();
  Burst again(1, true);
  EXPECT_GE(held(), before + kTop - MiB) << "a top below the threshold was given back at once";
#endif
}

}  // namespace
