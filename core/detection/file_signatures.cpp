#include "core/detection/file_signatures.h"

#include "core/base/parallel.h"
#include "core/detection/lsh/tree_signer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

namespace kovrix::core {

std::uint64_t FileSignatures::slot(std::size_t kept, std::size_t j) const {
  switch (width) {
  case 1:
    return values[value_start[j] + packed_code(kept, j)];
  case 2: {
    std::uint16_t code = 0;
    std::memcpy(&code, codes.data() + (kept * kMinHashSlots + j) * 2, sizeof code);
    return values[value_start[j] + code];
  }
  default: {
    std::uint64_t value = 0;
    std::memcpy(&value, codes.data() + (kept * kMinHashSlots + j) * 8, sizeof value);
    return value;
  }
  }
}

std::size_t FileSignatures::kept_count() const {
  return static_cast<std::size_t>(std::count_if(position.begin(), position.end(),
                                                [](std::uint32_t p) { return p != kUnique; }));
}

namespace {

// The distinct values of one slot across a file's kept signatures, found by hashing rather than
// by sorting every signature's value: nested fragments share most of their minima, so a slot has
// far fewer distinct values than signatures, and only those are sorted. It then answers each
// value's code, its rank among them.
class SlotValueCodes {
public:
  /// Adds `value` if new; its index in the order values were first seen.
  std::uint32_t add(std::uint64_t value) {
    if (2 * (distinct_.size() + 1) > table_.size())
      grow();
    std::size_t at = home(value);
    while (table_[at] != 0) {
      if (distinct_[table_[at] - 1] == value)
        return table_[at] - 1;
      at = (at + 1) & (table_.size() - 1);
    }
    distinct_.push_back(value);
    table_[at] = static_cast<std::uint32_t>(distinct_.size());
    return table_[at] - 1;
  }

  /// Sorts the distinct values into `sorted` and makes ranks of them for `code`.
  void rank(std::vector<std::uint64_t>& sorted) {
    std::vector<std::uint32_t> order(distinct_.size());
    for (std::size_t k = 0; k < order.size(); ++k)
      order[k] = static_cast<std::uint32_t>(k);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return distinct_[a] < distinct_[b]; });
    rank_.resize(order.size());
    sorted.resize(order.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
      rank_[order[r]] = static_cast<std::uint32_t>(r);
      sorted[r] = distinct_[order[r]];
    }
  }

  [[nodiscard]] std::size_t size() const { return distinct_.size(); }

  /// The rank of the value `add` gave index `index`, after `rank`.
  [[nodiscard]] std::uint32_t rank_of(std::uint32_t index) const { return rank_[index]; }

  /// The rank of a value `add` was given, after `rank`.
  [[nodiscard]] std::uint32_t code(std::uint64_t value) const {
    std::size_t at = home(value);
    while (distinct_[table_[at] - 1] != value)
      at = (at + 1) & (table_.size() - 1);
    return rank_[table_[at] - 1];
  }

private:
  [[nodiscard]] std::size_t home(std::uint64_t value) const {
    // The values are hash outputs already; the multiply only spreads them over the top bits.
    return static_cast<std::size_t>((value * 0x9e3779b97f4a7c15u) >> shift_);
  }

  void grow() {
    const std::size_t capacity = table_.empty() ? 64 : 2 * table_.size();
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    table_.assign(capacity, 0);
    for (std::size_t k = 0; k < distinct_.size(); ++k) {
      std::size_t at = home(distinct_[k]);
      while (table_[at] != 0)
        at = (at + 1) & (capacity - 1);
      table_[at] = static_cast<std::uint32_t>(k + 1);
    }
  }

  std::vector<std::uint64_t> distinct_; // in the order first seen
  std::vector<std::uint32_t> table_;    // open addressing: 1 + index into distinct_, 0 empty
  std::vector<std::uint32_t> rank_;     // by index into distinct_
  unsigned shift_ = 64;
};

} // namespace

// Lays each slot's distinct values out one slot after another, letting the columns go.
static void lay_out_slot_values(std::array<std::vector<std::uint64_t>, kMinHashSlots>& columns,
                                std::size_t total, FileSignatures& out) {
  out.values.reserve(total);
  for (std::size_t j = 0; j < kMinHashSlots; ++j) {
    out.value_start[j] = static_cast<std::uint32_t>(out.values.size());
    out.values.insert(out.values.end(), columns[j].begin(), columns[j].end());
    std::vector<std::uint64_t>().swap(columns[j]);
  }
  out.value_start[kMinHashSlots] = static_cast<std::uint32_t>(out.values.size());
}

// Writes `code_of(signature, slot)` for every slot of `count` signatures, a block of
// signatures per task: packed in each slot's bits with `out.width` 1 (a block's bits start on a
// byte, so the blocks write bytes of their own), else two bytes each.
template <typename CodeOf>
static void write_slot_codes(std::size_t count, FileSignatures& out, const CodeOf& code_of) {
  constexpr std::size_t kCodeBlock = 1024;
  static_assert(kCodeBlock % 8 == 0);
  if (out.width == 1) {
    const std::size_t stride = out.bit_start[kMinHashSlots];
    out.codes.assign((count * stride + 7) / 8 + FileSignatures::kPackedTail, 0);
    std::array<std::uint8_t, kMinHashSlots> bits;
    for (std::size_t j = 0; j < kMinHashSlots; ++j)
      bits[j] = static_cast<std::uint8_t>(out.bit_start[j + 1] - out.bit_start[j]);
    parallel::for_each_index((count + kCodeBlock - 1) / kCodeBlock, [&](std::size_t block) {
      const std::size_t last = std::min(count, (block + 1) * kCodeBlock);
      std::uint8_t* byte = out.codes.data() + block * kCodeBlock * stride / 8;
      std::uint64_t pending = 0; // bits not yet written, the first in the lowest bit
      unsigned held = 0;
      for (std::size_t p = block * kCodeBlock; p < last; ++p)
        for (std::size_t j = 0; j < kMinHashSlots; ++j) {
          pending |= std::uint64_t{code_of(p, j)} << held;
          held += bits[j];
          for (; held >= 8; held -= 8, pending >>= 8)
            *byte++ = static_cast<std::uint8_t>(pending);
        }
      if (held > 0)
        *byte = static_cast<std::uint8_t>(pending);
    });
    return;
  }
  out.codes.resize(count * kMinHashSlots * 2);
  parallel::for_each_index((count + kCodeBlock - 1) / kCodeBlock, [&](std::size_t block) {
    const std::size_t last = std::min(count, (block + 1) * kCodeBlock);
    for (std::size_t p = block * kCodeBlock; p < last; ++p)
      for (std::size_t j = 0; j < kMinHashSlots; ++j) {
        const std::uint16_t code = code_of(p, j);
        std::memcpy(out.codes.data() + (p * kMinHashSlots + j) * 2, &code, sizeof code);
      }
  });
}

// Picks the code form for slots of `columns`' counts of distinct values: packed bits unless
// `min_width` asks for more, the values themselves past 65536 of them. With packed codes each
// slot takes the bits that tell its values apart.
static void choose_code_width(const std::array<std::vector<std::uint64_t>, kMinHashSlots>& columns,
                              std::size_t min_width, FileSignatures& out) {
  std::size_t widest = 0;
  for (const auto& column : columns)
    widest = std::max(widest, column.size());
  out.width = widest > 0x10000 || min_width > 2 ? 8 : min_width == 2 ? 2 : 1;
  if (out.width != 1)
    return;
  std::size_t bit = 0;
  for (std::size_t j = 0; j < kMinHashSlots; ++j) {
    out.bit_start[j] = static_cast<std::uint16_t>(bit);
    bit += columns[j].size() <= 1 ? 0
                                  : static_cast<std::size_t>(std::bit_width(columns[j].size() - 1));
  }
  out.bit_start[kMinHashSlots] = static_cast<std::uint16_t>(bit);
}

// `code_file_signatures` for a file of many kept signatures (a bundle's), where a slot may
// have too many distinct values for a code of two bytes: each slot's column is sorted.
static void code_file_signatures_sorted(std::span<const MinHashSignature* const> kept,
                                        std::size_t min_width, FileSignatures& out) {
  std::array<std::vector<std::uint64_t>, kMinHashSlots> columns;
  parallel::for_each_index(kMinHashSlots, [&](std::size_t j) {
    std::vector<std::uint64_t> column(kept.size());
    for (std::size_t p = 0; p < kept.size(); ++p)
      column[p] = kept[p]->slots[j];
    std::sort(column.begin(), column.end());
    column.erase(std::unique(column.begin(), column.end()), column.end());
    columns[j].assign(column.begin(), column.end());
  });
  std::size_t total = 0;
  for (const auto& column : columns)
    total += column.size();
  choose_code_width(columns, min_width, out);
  if (out.width == 8) {
    out.codes.resize(kept.size() * kMinHashSlots * 8);
    // The codes are the values: no table (`value_start` is still filled, as it always was).
    for (std::size_t j = 0, at = 0; j < kMinHashSlots; ++j) {
      out.value_start[j] = static_cast<std::uint32_t>(at);
      at += columns[j].size();
    }
    out.value_start[kMinHashSlots] = static_cast<std::uint32_t>(total);
    for (std::size_t p = 0; p < kept.size(); ++p)
      std::memcpy(out.codes.data() + p * kMinHashSlots * 8, kept[p]->slots.data(),
                  kMinHashSlots * 8);
    return;
  }
  lay_out_slot_values(columns, total, out);
  write_slot_codes(kept.size(), out, [&](std::size_t p, std::size_t j) {
    const auto first = out.values.begin() + out.value_start[j];
    const auto end = out.values.begin() + out.value_start[j + 1];
    return static_cast<std::uint16_t>(std::lower_bound(first, end, kept[p]->slots[j]) - first);
  });
}

// Codes the kept signatures of one file into `out` (all fields but `position`) as they are
// made, a group of them at a time: each slot's values are numbered as first seen, on a thread
// per slot, so that a signature waits as 256 bytes of numbers rather than 1 KiB of values, and
// the numbers become ranks once the file is signed. Up to 65536 signatures, a slot's number
// fits in two bytes whatever its values.
class StreamingSlotCoder {
public:
  static constexpr std::size_t kMaxSignatures = std::size_t{1} << 16;

  /// Numbers the slots of `kept`, which follow those added before.
  void add(std::span<const MinHashSignature* const> kept) {
    parallel::for_each_index(kMinHashSlots, [&](std::size_t j) {
      for (const MinHashSignature* signature : kept)
        index_[j].push_back(static_cast<std::uint16_t>(values_[j].add(signature->slots[j])));
    });
  }

  void finish(std::size_t min_width, FileSignatures& out) {
    std::array<std::vector<std::uint64_t>, kMinHashSlots> columns;
    parallel::for_each_index(kMinHashSlots, [&](std::size_t j) { values_[j].rank(columns[j]); });
    std::size_t total = 0;
    for (const auto& column : columns)
      total += column.size();
    choose_code_width(columns, min_width, out);
    lay_out_slot_values(columns, total, out);
    write_slot_codes(index_[0].size(), out, [&](std::size_t p, std::size_t j) {
      return static_cast<std::uint16_t>(values_[j].rank_of(index_[j][p]));
    });
  }

private:
  std::array<SlotValueCodes, kMinHashSlots> values_;
  std::array<std::vector<std::uint16_t>, kMinHashSlots> index_; // per slot, by signature
};

// A batch's signatures take up to 1 MiB: each thread keeps its buffer from batch to batch, and
// in a parallel loop over files from file to file, rather than mapping it afresh each time. The
// thread that starts the signing lets its own go at the end.
static std::vector<MinHashSignature>& file_signing_buffer() {
  thread_local std::vector<MinHashSignature> buffer;
  return buffer;
}

void release_signing_scratch() {
  parallel::on_every_thread([] {
    std::vector<MinHashSignature>().swap(file_signing_buffer());
    release_shingle_memo();
  });
}

FileSignatures sign_file_fragments(const lang::AstNode& root,
                                   std::optional<std::string_view> language,
                                   std::span<const Fingerprint> fragments,
                                   std::size_t min_code_width) {
  FileSignatures out;
  out.position.assign(fragments.size(), FileSignatures::kUnique);
  // A bundled script has hundreds of thousands of fragments: they are signed a batch at a time,
  // the batches on all threads when this runs outside a parallel loop, and only the numbers of
  // their slots' values wait for the file's coding (see `StreamingSlotCoder`). The batches are cut
  // by count alone, so the signatures never depend on how many threads made them. Every thread of
  // the corpus loop holds a batch's buffer while it parses: small batches keep that off the parse's
  // peak.
  constexpr std::size_t kSignBatch = 1024;
  const std::size_t batches = (fragments.size() + kSignBatch - 1) / kSignBatch;
  struct SignedBatch {
    std::vector<std::uint32_t> fragment; // of each kept signature, within the file
    std::vector<MinHashSignature> kept;
  };
  lsh::TreeSigner signer(root, language);
  signer.prepare_large_subtrees();
  // A file of few enough fragments is coded as it is signed, a group of batches (one per
  // thread) at a time; a larger one (a bundle's), or one whose codes must be values, keeps every
  // kept signature until its slots' values are sorted.
  const bool streamed =
      fragments.size() <= StreamingSlotCoder::kMaxSignatures && min_code_width <= 2;
  const std::size_t group = streamed && !parallel::in_worker() ? parallel::thread_count() : 1;
  std::vector<SignedBatch> done(streamed ? std::min(group, batches) : batches);
  std::optional<StreamingSlotCoder> coder;
  if (streamed)
    coder.emplace();
  std::uint32_t kept_count = 0;
  std::vector<const MinHashSignature*> kept;
  for (std::size_t first = 0; first < batches; first += streamed ? group : batches) {
    const std::size_t count = streamed ? std::min(group, batches - first) : batches;
    parallel::for_each_index(count, [&](std::size_t g) {
      const std::size_t b = first + g;
      const std::size_t from = b * kSignBatch;
      const std::size_t size = std::min(kSignBatch, fragments.size() - from);
      std::vector<MinHashSignature>& made = file_signing_buffer();
      if (made.size() < size)
        made.resize(size);
      std::vector<std::uint8_t> unique(size);
      const auto batch = fragments.subspan(from, size);
      signer.signatures(batch, std::span(made).first(size), unique);
      SignedBatch& mine = done[g];
      mine.fragment.clear();
      mine.kept.clear();
      for (std::size_t k = 0; k < size; ++k) {
        if (unique[k] != 0 || is_unique_signature(made[k], batch[k]))
          continue;
        mine.fragment.push_back(static_cast<std::uint32_t>(from + k));
        mine.kept.push_back(made[k]);
      }
    });
    if (streamed)
      kept.clear();
    for (std::size_t g = 0; g < count; ++g) {
      const SignedBatch& batch = done[g];
      for (std::size_t k = 0; k < batch.kept.size(); ++k) {
        out.position[batch.fragment[k]] = kept_count++;
        kept.push_back(&batch.kept[k]);
      }
    }
    if (streamed)
      coder->add(kept);
  }
  if (!parallel::in_worker())
    release_signing_scratch();
  if (streamed)
    coder->finish(min_code_width, out);
  else
    code_file_signatures_sorted(kept, min_code_width, out);
  return out;
}

} // namespace kovrix::core
