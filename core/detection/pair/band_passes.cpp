// The banding in passes: how the entries are split into passes and waves, and how the pairs'
// pieces are laid out.
#include "core/detection/pair/band_passes.h"

namespace kovrix::core::pairing {

// Sizes the banding before entries are placed. The signature count and entry budget become passes
// grouped into waves, and per-block counts then give the largest slice. The index space is cut
// into pieces separately, without the plan.
BandPassPlan plan_band_passes(std::size_t signature_count, std::size_t entries_per_pass) {
  BandPassPlan plan;
  plan.signature_count = signature_count;
  plan.threads = parallel::thread_count();
  const std::size_t total = signature_count * kLshBands;
  // At least 1, since a budget below the thread count would otherwise divide by zero next.
  const std::size_t per_pass = std::max<std::size_t>(1, entries_per_pass / plan.threads);
  // Rounds up; the cap keeps slice numbers within the `std::uint8_t` of `slice_of`. With 8 threads
  // and the default budget, 100,000 signatures give 3,200,000 / 65,536, so 49 passes in 7 waves.
  plan.passes = std::clamp<std::size_t>((total + per_pass - 1) / per_pass, 1, 256);
  plan.ref_bits = signature_count <= std::size_t{1} << 32 ? kBandRefBits : 64;
  // Shifting a 64-bit word by 64 is undefined, hence the separate case.
  plan.ref_mask = plan.ref_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << plan.ref_bits) - 1;
  plan.blocks = (signature_count + kBandBlock - 1) / kBandBlock;
  plan.waves = (plan.passes + plan.threads - 1) / plan.threads;
  // Bits for the highest wave number: 7 waves need 3, a single wave none.
  plan.wave_bits = static_cast<std::size_t>(std::bit_width(plan.waves - 1));
  return plan;
}

std::size_t largest_band_slice(const BandPassPlan& plan,
                               std::span<const std::uint32_t> block_counts) {
  std::size_t largest = 0;
  for (std::size_t slice = 0; slice < plan.passes; ++slice) {
    std::size_t size = 0;
    // Counts lie block by block, so one slice is summed with a stride of `passes`.
    for (std::size_t block = 0; block < plan.blocks; ++block)
      size += block_counts[block * plan.passes + slice];
    largest = std::max(largest, size);
  }
  return largest;
}

PieceLayout band_piece_layout(std::size_t space, bool& narrow_words) {
  PieceLayout layout;
  const std::size_t wanted = wanted_band_pieces();
  layout.width = std::max<std::size_t>(1, (space + wanted - 1) / wanted);
  // Bits for the largest index, `space - 1`: 20 for 1,000,000 indices.
  layout.larger_bits = space <= 1 ? 0 : static_cast<unsigned>(std::bit_width(space - 1));
  const auto offset_bits = [](std::size_t width) {
    return static_cast<unsigned>(std::bit_width(width - 1));
  };
  const std::size_t narrowest = std::max(layout.width, (space + kMaxPieces - 1) / kMaxPieces);
  narrow_words = offset_bits(narrowest) + layout.larger_bits <= 32;
  if (narrow_words && offset_bits(layout.width) + layout.larger_bits > 32)
    layout.width = std::size_t{1} << (32 - layout.larger_bits);
  layout.pieces = std::max<std::size_t>(1, (space + layout.width - 1) / layout.width);
  return layout;
}

} // namespace kovrix::core::pairing
