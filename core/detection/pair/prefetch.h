// Asking the processor ahead for memory that a later read of signatures will wait on.
#pragma once

#include <cstdint>

namespace kovrix::core::pairing {

/// The two steps of `RunSignatures::prefetch_slots`, taken some work apart.
enum class PrefetchStep : std::uint8_t { Place, Codes };

/// Asks the processor to bring in the cache line at `address`. A prefetch has no effect the
/// compiler can see, so a function that only prefetches would count as free of effects and its
/// calls be dropped: the empty volatile statement keeps them.
inline void prefetch_line(const void* address) {
  __builtin_prefetch(address);
  asm volatile("" : : "r"(address));
}

} // namespace kovrix::core::pairing
