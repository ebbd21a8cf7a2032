# For bench/tools/memory.sh (MEMORY_DUMP): the allocator's thresholds, each arena's free top,
# what it holds from the system and how many threads use it, and the arenas ended threads left.
# Needs the C library's debugging symbols (Debian: libc6-dbg).
set pagination off
printf "trim_threshold %lu mmap_threshold %lu top_pad %lu no_dyn %d n_mmaps %d arena_max %lu narenas %lu\n", mp_.trim_threshold, mp_.mmap_threshold, mp_.top_pad, mp_.no_dyn_threshold, mp_.n_mmaps, mp_.arena_max, narenas
set $a = &main_arena
set $i = 0
while $i < 64
  printf "arena %p top %lu KiB system %lu KiB attached %lu\n", $a, ($a->top->mchunk_size & ~7) / 1024, $a->system_mem / 1024, $a->attached_threads
  set $a = $a->next
  set $i = $i + 1
  if $a == &main_arena
    set $i = 64
  end
end
set $f = free_list
while $f != 0
  printf "free arena %p\n", $f
  set $f = $f->next_free
end
# Each thread's cache of small freed blocks (tcache), which the arenas count as in use.
define tcachesum
  if tcache != 0
    set $n = 0
    set $b = 0
    set $i = 0
    while $i < 64
      set $n = $n + tcache->counts[$i]
      set $b = $b + tcache->counts[$i] * ($i * 16 + 32)
      set $i = $i + 1
    end
    printf "tcache %d blocks %d bytes\n", $n, $b
  end
end
thread apply all tcachesum
