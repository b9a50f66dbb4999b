// Reading the signatures of a run: slots decoded from each file's compact codes, the processor
// asked ahead for them, and the share of equal slots of two signatures.
#include "core/detection/pair/run_signatures.h"

#include "core/detection/pair/prefetch.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kovrix::core::pairing {

// Share of equal entries of two lists of one entry per slot.
template <typename T>
static double equal_slot_share(const std::array<T, kMinHashSlots>& x,
                               const std::array<T, kMinHashSlots>& y) {
  std::size_t equal = 0;
  for (std::size_t k = 0; k < kMinHashSlots; ++k)
    equal += x[k] == y[k] ? 1U : 0U;
  return static_cast<double>(equal) / static_cast<double>(kMinHashSlots);
}

double signature_jaccard(const MinHashSignature& x, const MinHashSignature& y) {
  return equal_slot_share(x.slots, y.slots);
}

std::uint64_t RunSignatures::slot(std::size_t i, std::size_t slot) const {
  if (is_unique(i))
    return unique_signature(fragments_[i]).slots[slot];
  return chunks_[chunk_of_[i]]->slot(position_[i], slot);
}

// Slots [first, first + out.size()) of kept signature `kept` of `chunk`, decoded with the width
// read once rather than once per slot.
static void decode_run_slots(const FileSignatures& chunk, std::size_t kept, std::size_t first,
                             std::span<std::uint64_t> out) {
  const std::size_t at = kept * kMinHashSlots + first;
  switch (chunk.width) {
  case 1: {
    std::array<std::uint32_t, kMinHashSlots> codes;
    const auto read = std::span(codes).first(out.size());
    chunk.packed_codes(kept, first, read);
    for (std::size_t k = 0; k < out.size(); ++k)
      out[k] = chunk.values[chunk.value_start[first + k] + read[k]];
    return;
  }
  case 2:
    for (std::size_t k = 0; k < out.size(); ++k) {
      std::uint16_t code = 0;
      std::memcpy(&code, chunk.codes.data() + (at + k) * 2, sizeof code);
      out[k] = chunk.values[chunk.value_start[first + k] + code];
    }
    return;
  default:
    std::memcpy(out.data(), chunk.codes.data() + at * 8, out.size() * sizeof(std::uint64_t));
    return;
  }
}

static void decode_run_signature(const FileSignatures& chunk, std::size_t kept,
                                 MinHashSignature& out) {
  decode_run_slots(chunk, kept, 0, out.slots);
}

void RunSignatures::read_slots(std::size_t i, std::size_t first,
                               std::span<std::uint64_t> out) const {
  if (is_unique(i)) {
    const MinHashSignature signature = unique_signature(fragments_[i]);
    std::copy_n(signature.slots.begin() + static_cast<std::ptrdiff_t>(first), out.size(),
                out.begin());
    return;
  }
  decode_run_slots(*chunks_[chunk_of_[i]], position_[i], first, out);
}

void RunSignatures::prefetch_slots(std::size_t i, std::size_t first, PrefetchStep step) const {
  if (step == PrefetchStep::Place) {
    prefetch_line(&position_[i]);
    prefetch_line(&chunk_of_[i]);
    return;
  }
  const std::uint32_t kept = position_[i];
  if (kept == kUnique)
    return;
  const FileSignatures& chunk = *chunks_[chunk_of_[i]];
  const std::size_t at = kept * kMinHashSlots + first;
  switch (chunk.width) {
  case 1:
    prefetch_line(chunk.codes.data() +
                  (kept * chunk.bit_start[kMinHashSlots] + chunk.bit_start[first]) / 8);
    return;
  case 2:
    prefetch_line(chunk.codes.data() + at * 2);
    return;
  default:
    prefetch_line(chunk.codes.data() + at * 8);
    return;
  }
}

// Share of equal codes of two kept signatures of one file, each code `Code` wide: equal codes
// are equal values.
template <typename Code>
static double equal_code_share(const std::uint8_t* x, const std::uint8_t* y) {
  std::array<Code, kMinHashSlots> cx;
  std::array<Code, kMinHashSlots> cy;
  std::memcpy(cx.data(), x, sizeof cx);
  std::memcpy(cy.data(), y, sizeof cy);
  return equal_slot_share(cx, cy);
}

// `equal_code_share` of two kept signatures of one file with packed codes.
static double equal_packed_code_share(const FileSignatures& chunk, std::size_t x, std::size_t y) {
  std::array<std::uint32_t, kMinHashSlots> cx;
  std::array<std::uint32_t, kMinHashSlots> cy;
  chunk.packed_codes(x, 0, cx);
  chunk.packed_codes(y, 0, cy);
  return equal_slot_share(cx, cy);
}

MinHashSignature RunSignatures::at(std::size_t i) const {
  if (is_unique(i))
    return unique_signature(fragments_[i]);
  MinHashSignature signature;
  decode_run_signature(*chunks_[chunk_of_[i]], position_[i], signature);
  return signature;
}

double RunSignatures::jaccard(std::size_t a, std::size_t b) const {
  if (!is_unique(a) && !is_unique(b) && chunk_of_[a] == chunk_of_[b]) {
    // One file's codes: equal codes are equal values.
    const FileSignatures& chunk = *chunks_[chunk_of_[a]];
    if (chunk.width == 1)
      return equal_packed_code_share(chunk, position_[a], position_[b]);
    const std::size_t stride = kMinHashSlots * chunk.width;
    const std::uint8_t* x = chunk.codes.data() + position_[a] * stride;
    const std::uint8_t* y = chunk.codes.data() + position_[b] * stride;
    switch (chunk.width) {
    case 2:
      return equal_code_share<std::uint16_t>(x, y);
    default:
      return equal_code_share<std::uint64_t>(x, y);
    }
  }
  if (!is_unique(a)) {
    FirstSignatureMemo memo;
    return jaccard(a, b, memo);
  }
  // Pairs come in runs of one first index, and a unique signature is costly to make: the last
  // one made for a first index is kept on each thread, keyed by all that it is made of.
  struct UniqueOfFirst {
    FingerprintHash hash{};
    std::uint64_t start_byte = 0;
    std::uint64_t end_byte = 0;
    bool made = false;
    MinHashSignature signature;
  };
  thread_local UniqueOfFirst kept;
  const Fingerprint& first = fragments_[a];
  if (!kept.made || kept.hash != first.hash || kept.start_byte != first.start_byte ||
      kept.end_byte != first.end_byte) {
    kept.signature = unique_signature(first);
    kept.hash = first.hash;
    kept.start_byte = first.start_byte;
    kept.end_byte = first.end_byte;
    kept.made = true;
  }
  return signature_jaccard(kept.signature, at(b));
}

double RunSignatures::jaccard(std::size_t a, std::size_t b, FirstSignatureMemo& memo) const {
  if (is_unique(a) || (!is_unique(b) && chunk_of_[a] == chunk_of_[b]))
    return jaccard(a, b);
  if (memo.index != a) {
    memo.signature = at(a);
    memo.index = a;
  }
  return signature_jaccard(memo.signature, at(b));
}

std::uint64_t RunSignatures::kept_count() const {
  return static_cast<std::uint64_t>(
      std::count_if(position_.begin(), position_.end(),
                    [](std::uint32_t position) { return position != kUnique; }));
}

double SignatureView::jaccard(std::size_t a, std::size_t b, FirstSignatureMemo& memo) const {
  return run_ != nullptr ? run_->jaccard(a, b, memo) : signature_jaccard(all_[a], all_[b]);
}

} // namespace kovrix::core::pairing
