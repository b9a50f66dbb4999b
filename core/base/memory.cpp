#include "core/base/memory.h"

// Any C library header tells which library this is (__GLIBC__).
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kovrix::core::memory {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void limit_allocator_arenas(int count) {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
    ::mallopt(M_ARENA_MAX, count);
#else
  (void)count;
#endif
}

} // namespace kovrix::core::memory
