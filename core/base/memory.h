// Handing memory the analysis freed back to the system. A pass allocates and frees hundreds of
// megabytes on many threads; the C allocator keeps what was freed in its arenas for reuse, so a
// long-running server's resident memory would stay at the peak of its largest pass, and grow
// as each new worker thread scatters its pieces over another arena.
#pragma once

namespace kovrix::core::memory {

/// Returns the free pages of every allocator arena to the system. Costs a walk over the free
/// lists (a few milliseconds after a large pass), so it is meant for the end of a pass, not for
/// a hot path. Does nothing where the C library offers no such call.
void release_free_memory();

/// Caps the allocator's arenas at `count` for the rest of the process, unless the environment
/// already sets a cap (MALLOC_ARENA_MAX). Each thread that allocates otherwise gets an arena of
/// its own, up to eight per core, and what a pass leaves in each is held apart from the others;
/// a long-running process with short analysis bursts gains little from that speed and pays for
/// it in memory. Call before any thread starts. Does nothing where the C library has no cap.
void limit_allocator_arenas(int count);

} // namespace kovrix::core::memory
