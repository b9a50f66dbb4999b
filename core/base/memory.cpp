/*
 * Tunes and trims the C library's heap through glibc calls. The conditional release estimates the
 * freed memory still resident by comparing the allocator's counts with the process's page counts,
 * and trims when that passes both limits or cannot be measured.
 */
#include "core/base/memory.h"

// Any C library header tells which library this is (__GLIBC__).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace kovrix::core::memory {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

HeldMemory release_free_memory_held_beyond(std::size_t floor, std::size_t share_divisor) {
  HeldMemory held;
#if defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  // Separately mapped blocks are counted apart from arena bytes, so both are added.
  held.in_use = info.uordblks + info.hblkhd;
  // Resident pages less those backed by files (the program's code, mapped files): the heap,
  // the mapped blocks and the threads' stacks.
  unsigned long long resident = 0;
  unsigned long long shared = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0;
    // A partial read could leave one count set; zeroing both selects the unconditional trim below.
    if (std::fscanf(statm, "%llu %llu %llu", &size, &resident, &shared) != 3)
      resident = shared = 0;
    std::fclose(statm);
  }
  if (resident == 0) {
    release_free_memory();
    held.released = true;
    return held;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The counts are taken at different moments, so both subtractions guard against unsigned
  // wrap-around.
  const std::size_t anonymous = resident > shared ? (resident - shared) * page : 0;
  held.held_free = anonymous > held.in_use ? anonymous - held.in_use : 0;
  // With 400 MB in use, a 64 MB floor and divisor 4, 90 MB is kept and 120 MB is trimmed.
  if (held.held_free <= floor ||
      held.held_free <= held.in_use / std::max<std::size_t>(share_divisor, 1))
    return held;
#else
  (void)floor;
  (void)share_divisor;
#endif
  release_free_memory();
  held.released = true;
  return held;
}

void limit_allocator_arenas(int count) {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
    ::mallopt(M_ARENA_MAX, count);
#else
  (void)count;
#endif
}

void map_large_allocations(std::size_t bytes) {
#if defined(__GLIBC__)
  // The option takes an int, so larger sizes are clamped.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr)
    ::mallopt(M_MMAP_THRESHOLD,
              static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max())));
#else
  (void)bytes;
#endif
}

} // namespace kovrix::core::memory
