// The C library's allocator (glibc's malloc), set once at start-up and made to give back what
// the process no longer holds. Freed memory stays with the allocator otherwise: pages inside
// free blocks until malloc_trim, and the free top of each thread's arena for good, as
// malloc_trim gives back the top of the main heap only.
#pragma once

#include <cstddef>
#include <functional>

namespace platform::memory {

// Before any other thread runs. At most `arenas` arenas, threads share them beyond that.
// Blocks from 4 MiB up are mapped on their own, and an arena's free top is given back once
// it reaches 8 MiB. Left to itself the allocator moves both after each large block freed
// (to its size and twice that); fixed, GiveBack can lower the second for a moment and set it
// back as it was. Well above a table page's buffer (about 1 MiB, the most a request grows
// to), so requests keep reusing their pages.
void SetUp(std::size_t arenas);

// Gives the kernel every whole free page of every arena: those inside free blocks, the main
// heap's top and the top of each thread's arena, the arenas of ended threads included. An
// arena's top goes back only when a block of 64 KiB or more of that arena is freed while the
// threshold is low, so threads are started for it: the allocator gives a new thread an
// ended thread's arena first, and once every arena exists the next one in turn. Costs a few
// milliseconds and the page faults of refilling what is given back. Only after SetUp;
// before, it gives back what malloc_trim does.
// Then the stacks the C library keeps for ended threads are let go (the pages each one's
// thread used last stay resident until a new thread takes it).
void GiveBack();

// Runs work on a thread of its own and then gives back as GiveBack does. Each thread keeps
// some of the small blocks it frees for its own reuse (glibc's tcache, up to seven of each
// size), scattered among pages that could go back otherwise; a thread that frees a great
// deal at once fills it, and ending the thread hands the blocks back to their arenas.
void RunAndGiveBack(const std::function<void()>& work);

}  // namespace platform::memory
