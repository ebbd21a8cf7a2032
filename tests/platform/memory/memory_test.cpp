#include "platform/memory/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Whether the address lies in one of the process's mappings, as /proc/self/maps lists them.
bool mapped(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && from <= address && address < to) {
      return true;
    }
  }
  return false;
}

// The stacks the C library keeps for reuse after their threads ended are let go.
TEST(Memory, LetsGoOfTheStacksOfEndedThreads) {
#ifdef QUENDRAL_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#else
  platform::memory::SetUp(4);
  // Started together, so each has a stack of its own.
  std::vector<std::uintptr_t> stacks(3);
  std::latch started(3);
  std::vector<std::thread> threads;
  for (auto& at : stacks) {
    threads.emplace_back([&at, &started] {
      int local = 0;
      at = reinterpret_cast<std::uintptr_t>(&local);
      started.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  for (auto at : stacks) ASSERT_TRUE(mapped(at)) << "an ended thread's stack was not kept";
  platform::memory::GiveBack();
  for (auto at : stacks) EXPECT_FALSE(mapped(at)) << "an ended thread's stack is still kept";
#endif
}

// Work run through RunAndGiveBack is done when it returns, and the small blocks it freed are
// not kept in a thread's cache: what the arenas count as in use is back to what it was,
// where the calling thread, freeing the same itself, keeps them.
TEST(Memory, WorkThatFreesMuchLeavesNoSmallBlocksKept) {
#ifdef QUENDRAL_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#else
  platform::memory::SetUp(4);
  // Blocks of every size a thread keeps (up to 1,032 bytes), many of each, freed in turn.
  int done = 0;
  const auto work = [&done] {
    std::vector<void*> blocks;
    for (std::size_t size = 24; size <= 1032; size += 16) {
      for (int k = 0; k < 20; ++k) blocks.push_back(std::malloc(size));
    }
    for (void* b : blocks) std::free(b);
    ++done;
  };
  const std::size_t before = mallinfo2().uordblks;
  platform::memory::RunAndGiveBack(work);
  EXPECT_EQ(done, 1);
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 32 * 1024) << "in use " << before << " before, " << after << " after";
  work();
  EXPECT_GT(mallinfo2().uordblks, after + 128 * 1024) << "this thread kept none: nothing shown";
#endif
}

}  // namespace
