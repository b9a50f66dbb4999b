// Handing memory the analysis freed back to the system. A pass allocates and frees hundreds of
// megabytes on many threads; the C allocator keeps what was freed in its arenas for reuse, so a
// long-running server's resident memory would stay at the peak of its largest pass, and grow
// as each new worker thread scatters its pieces over another arena.
#pragma once

#include <cstddef>

namespace kovrix::core::memory {

/// Returns the free pages of every allocator arena to the system. Costs a walk over the free
/// lists that holds each arena's lock while it runs, and after a pass over a large tree those
/// lists are long, so it is meant for the end of a full analysis, not for a hot path. Does
/// nothing where the C library offers no such call.
void release_free_memory();

/// What `release_free_memory_held_beyond` found and did.
struct HeldMemory {
  /// Bytes handed out and not yet freed, mapped blocks included.
  std::size_t in_use = 0;
  /// Resident anonymous memory beyond `in_use`: mostly freed pages the arenas keep.
  std::size_t held_free = 0;
  bool released = false;
};

/// `release_free_memory`, but only when the freed memory the process keeps resident exceeds
/// both `floor` bytes and a `1 / share_divisor` share of the bytes in use. A pass's freed pages
/// are what the next pass allocates again; handing them back each time costs a walk that holds
/// the arenas while it runs and the page faults that take them again,
/// while the share keeps what is held bounded by what is used. The counts come from the
/// allocator's free lists and the process's page counts, without a walk over the pages. Where
/// they are not available this is `release_free_memory`.
HeldMemory release_free_memory_held_beyond(std::size_t floor, std::size_t share_divisor);

/// Caps the allocator's arenas at `count` for the rest of the process, unless the environment
/// already sets a cap (MALLOC_ARENA_MAX). Each thread that allocates otherwise gets an arena of
/// its own, up to eight per core, and what a pass leaves in each is held apart from the others;
/// a long-running process with short analysis bursts gains little from that speed and pays for
/// it in memory. Call before any thread starts. Does nothing where the C library has no cap.
void limit_allocator_arenas(int count);

/// Serves every block of `bytes` or more from a mapping of its own, returned to the system as
/// soon as it is freed, for the rest of the process, unless the environment already sets the
/// size (MALLOC_MMAP_THRESHOLD_). The C allocator otherwise raises that size each time such a
/// block is freed, up to 32 MiB, after which a pass's large buffers are carved from the arenas
/// and stay there once freed. Call before any thread starts. Does nothing where the C library
/// has no such setting.
void map_large_allocations(std::size_t bytes);

} // namespace kovrix::core::memory
