/*
 * Turns a shingle's bytes into signature slots and folds signatures together slot by slot. The
 * slots are consecutive little-endian words of one BLAKE3 output, so the same text gives the same
 * signature on either byte order. Folding has a plain loop and, on x86-64, vector versions chosen
 * by asking the processor at run time. All of them compute the same minima, so the choice affects
 * speed and not results.
 */
#include "core/detection/lsh/shingle_values.h"

#include "core/detection/lsh/blake3_output.h"

#include <algorithm>
#include <bit>

namespace kovrix::core::lsh {

namespace {

constexpr std::size_t kSlotBytes = kMinHashSlots * sizeof(std::uint64_t);

MinHashSignature read_slots(const std::uint8_t* bytes) {
  MinHashSignature sig;
  for (std::size_t k = 0; k < kMinHashSlots; ++k) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes + 8 * k, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
      v = std::byteswap(v);
    sig.slots[k] = v;
  }
  return sig;
}

} // namespace

MinHashSignature blake3_slots(const void* data, std::size_t size) {
  // Both branches hand the slot bytes over as a fixed-size output span, so the two sizes must
  // agree exactly.
  static_assert(kSlotBytes == kBlake3OutputBytes);
  const std::span<const std::uint8_t> input{static_cast<const std::uint8_t*>(data), size};
  if constexpr (std::endian::native == std::endian::little) {
    // The slots are the output's little-endian words: write it straight into them.
    MinHashSignature sig;
    blake3_output_1024(input,
                       std::span<std::uint8_t, kBlake3OutputBytes>(
                           reinterpret_cast<std::uint8_t*>(sig.slots.data()), kBlake3OutputBytes));
    return sig;
  } else {
    std::uint8_t out[kSlotBytes];
    blake3_output_1024(input, out);
    return read_slots(out);
  }
}

namespace {

void fold_min_plain(std::uint64_t* sig, const std::uint64_t* values) {
  for (std::size_t k = 0; k < kMinHashSlots; ++k)
    sig[k] = std::min(sig[k], values[k]);
}

#if defined(__x86_64__) && defined(__GNUC__)
// `Width` slots at a time, in the processor's vectors.
template <std::size_t Width>
[[gnu::always_inline]] inline void fold_min_vectors(std::uint64_t* sig,
                                                    const std::uint64_t* values) {
  using Lanes [[gnu::vector_size(Width * sizeof(std::uint64_t))]] = std::uint64_t;
  // Width must divide kMinHashSlots, as 4 and 8 do, or the last pass would run past the end of
  // both arrays.
  for (std::size_t k = 0; k < kMinHashSlots; k += Width) {
    Lanes a;
    Lanes b;
    // Copying in and out avoids assuming that the slot arrays are aligned to the vector size.
    std::memcpy(&a, sig + k, sizeof a);
    std::memcpy(&b, values + k, sizeof b);
    // Compares lane by lane as unsigned numbers and picks each lane separately: lanes 7, 2 in a
    // and 3, 9 in b leave 3, 2.
    a = b < a ? b : a;
    std::memcpy(sig + k, &a, sizeof a);
  }
}

[[gnu::target("avx512f")]] void fold_min_avx512(std::uint64_t* sig, const std::uint64_t* values) {
  fold_min_vectors<8>(sig, values);
}

[[gnu::target("avx2")]] void fold_min_avx2(std::uint64_t* sig, const std::uint64_t* values) {
  fold_min_vectors<4>(sig, values);
}
#endif

} // namespace

FoldMinFn pick_fold_min() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  // The wider set is asked for first, since a processor with AVX-512F would normally pass the AVX2
  // test too.
  if (__builtin_cpu_supports("avx512f"))
    return fold_min_avx512;
  if (__builtin_cpu_supports("avx2"))
    return fold_min_avx2;
#endif
  return fold_min_plain;
}

std::vector<MinHashSignature> fold_min_each_way(const MinHashSignature& sig,
                                                const MinHashSignature& values) {
  std::vector<FoldMinFn> ways{fold_min_plain};
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2"))
    ways.push_back(fold_min_avx2);
  if (__builtin_cpu_supports("avx512f"))
    ways.push_back(fold_min_avx512);
#endif
  std::vector<MinHashSignature> out;
  for (const FoldMinFn way : ways) {
    // Each way starts from a fresh copy of sig; folding into a shared one would let an earlier
    // result hide a wrong later one.
    MinHashSignature folded = sig;
    way(folded.slots.data(), values.slots.data());
    out.push_back(folded);
  }
  return out;
}

} // namespace kovrix::core::lsh
