#include "platform/memory/memory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <semaphore>
#include <vector>

namespace platform::memory {
namespace {

constexpr int kMapped = 4 * 1024 * 1024;
constexpr int kTrim = 2 * kMapped;
constexpr int kTopPad = 128 * 1024;  // the allocator's own default
// Freeing a block this large makes the allocator look at its arena's top.
constexpr std::size_t kTrimBlock = 64 * 1024;
// Small stacks of our own, unmapped when the threads are joined: the C library keeps the
// stacks it made for ended threads, with their top pages resident.
constexpr std::size_t kStack = 128 * 1024;

// Larger than the stacks the C library keeps for ended threads (40 MiB unless its tunable
// says otherwise): once a thread with a stack this size has ended, the kept stacks are more
// than it keeps, and it unmaps them, each with the pages its thread last used.
constexpr std::size_t kPastStackCache = 41 * 1024 * 1024;
// For work run on a thread of its own.
constexpr std::size_t kWorkStack = 8 * 1024 * 1024;

std::mutex giving;
std::size_t arenaLimit = 0;  // 0: SetUp not called

// Told that one thread has its arena, then when all may end.
struct Round {
  std::binary_semaphore attached{0};
  std::latch done{1};
};

void* touchArena(void* arg) {
  auto& round = *static_cast<Round*>(arg);
  // The first allocation of a thread picks its arena; freeing a large block of it trims the
  // arena's top under the low threshold. Volatile: the pair is not left out as unused.
  void* volatile block = std::malloc(kTrimBlock);
  std::free(block);
  round.attached.release();
  // Each thread keeps its arena until all have one, so the arenas of ended threads are
  // taken one each, not the same one again and again.
  round.done.wait();
  return nullptr;
}

void* idle(void*) { return nullptr; }

void* runWork(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

// Runs entry on a thread with a stack of `bytes`, of our own when `own` (unmapped when it
// is joined), else one the C library makes and keeps; true once it has been joined.
bool runOnThread(void* (*entry)(void*), void* arg, std::size_t bytes, bool own) {
  void* stack = nullptr;
  if (own) {
    stack = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (stack == MAP_FAILED) return false;
  }
  pthread_attr_t attr;
  bool ok = pthread_attr_init(&attr) == 0;
  pthread_t thread;
  if (ok) {
    ok = (own ? pthread_attr_setstack(&attr, stack, bytes)
              : pthread_attr_setstacksize(&attr, bytes)) == 0 &&
         pthread_create(&thread, &attr, entry, arg) == 0;
    pthread_attr_destroy(&attr);
  }
  if (ok) pthread_join(thread, nullptr);
  if (own) ::munmap(stack, bytes);
  return ok;
}

}  // namespace

void SetUp(std::size_t arenas) {
  arenaLimit = arenas == 0 ? 1 : arenas;
  mallopt(M_ARENA_MAX, static_cast<int>(arenaLimit));
  mallopt(M_MMAP_THRESHOLD, kMapped);
  mallopt(M_TRIM_THRESHOLD, kTrim);
  mallopt(M_TOP_PAD, kTopPad);
}

void GiveBack() {
  const std::lock_guard lock(giving);
  malloc_trim(0);
  if (arenaLimit == 0) return;
  // Every ended thread's arena is taken by one of the first threads, every other arena
  // in turn by the rest: twice the limit reaches each even when all are of ended threads.
  const std::size_t count = 2 * arenaLimit;
  void* stacks = ::mmap(nullptr, count * kStack, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stacks == MAP_FAILED) return;
  Round round;
  std::vector<pthread_t> started;
  started.reserve(count);
  mallopt(M_TOP_PAD, 0);
  mallopt(M_TRIM_THRESHOLD, 0);
  // One after another: a thread asks for its arena while no other of these holds one's
  // lock, so the turn goes through every arena and none is passed over.
  for (std::size_t i = 0; i < count; ++i) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) break;
    pthread_t thread;
    const bool ok =
        pthread_attr_setstack(&attr, static_cast<char*>(stacks) + i * kStack, kStack) == 0 &&
        pthread_create(&thread, &attr, &touchArena, &round) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) break;
    started.push_back(thread);
    round.attached.acquire();
  }
  round.done.count_down();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  mallopt(M_TRIM_THRESHOLD, kTrim);
  mallopt(M_TOP_PAD, kTopPad);
  ::munmap(stacks, count * kStack);
  // Only address space: the thread touches a few pages at the stack's top.
  runOnThread(&idle, nullptr, kPastStackCache, false);
}

void RunAndGiveBack(const std::function<void()>& work) {
  if (!runOnThread(&runWork, const_cast<std::function<void()>*>(&work), kWorkStack, true)) work();
  GiveBack();
}

}  // namespace platform::memory
