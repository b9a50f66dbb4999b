#include "core/detection/file_signatures.h"

#include "core/base/parallel.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kovrix::core {

std::uint64_t FileSignatures::slot(std::size_t kept, std::size_t j) const {
  const std::size_t at = kept * kMinHashSlots + j;
  switch (width) {
  case 1:
    return values[value_start[j] + codes[at]];
  case 2: {
    std::uint16_t code = 0;
    std::memcpy(&code, codes.data() + at * 2, sizeof code);
    return values[value_start[j] + code];
  }
  default: {
    std::uint64_t value = 0;
    std::memcpy(&value, codes.data() + at * 8, sizeof value);
    return value;
  }
  }
}

// Codes the kept signatures of one file into `out` (all fields but `position`). Slots are
// independent: each slot's distinct values are found on a thread of their own, and the codes of
// a block of signatures likewise.
static void code_file_signatures(std::span<const MinHashSignature* const> kept,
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
  std::size_t widest = 0;
  std::size_t total = 0;
  for (const auto& column : columns) {
    widest = std::max(widest, column.size());
    total += column.size();
  }
  out.width = widest <= 0x100 && min_width <= 1 ? 1 : widest <= 0x10000 && min_width <= 2 ? 2 : 8;
  out.codes.resize(kept.size() * kMinHashSlots * out.width);
  if (out.width == 8) {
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
  out.values.reserve(total);
  for (std::size_t j = 0; j < kMinHashSlots; ++j) {
    out.value_start[j] = static_cast<std::uint32_t>(out.values.size());
    out.values.insert(out.values.end(), columns[j].begin(), columns[j].end());
    std::vector<std::uint64_t>().swap(columns[j]);
  }
  out.value_start[kMinHashSlots] = static_cast<std::uint32_t>(out.values.size());
  constexpr std::size_t kCodeBlock = 1024;
  parallel::for_each_index((kept.size() + kCodeBlock - 1) / kCodeBlock, [&](std::size_t block) {
    const std::size_t last = std::min(kept.size(), (block + 1) * kCodeBlock);
    for (std::size_t p = block * kCodeBlock; p < last; ++p)
      for (std::size_t j = 0; j < kMinHashSlots; ++j) {
        const auto first = out.values.begin() + out.value_start[j];
        const auto end = out.values.begin() + out.value_start[j + 1];
        const auto code =
            static_cast<std::uint16_t>(std::lower_bound(first, end, kept[p]->slots[j]) - first);
        const std::size_t at = p * kMinHashSlots + j;
        if (out.width == 1)
          out.codes[at] = static_cast<std::uint8_t>(code);
        else
          std::memcpy(out.codes.data() + at * 2, &code, sizeof code);
      }
  });
}

// A batch's signatures take up to 1 MiB: each thread keeps its buffer from batch to batch, and
// in a parallel loop over files from file to file, rather than mapping it afresh each time. The
// thread that starts the signing lets its own go at the end.
static std::vector<MinHashSignature>& file_signing_buffer() {
  thread_local std::vector<MinHashSignature> buffer;
  return buffer;
}

void release_signing_buffer() {
  std::vector<MinHashSignature>().swap(file_signing_buffer());
}

FileSignatures sign_file_fragments(const lang::AstNode& root,
                                   std::optional<std::string_view> language,
                                   std::span<const Fingerprint> fragments,
                                   std::size_t min_code_width) {
  FileSignatures out;
  out.position.assign(fragments.size(), FileSignatures::kUnique);
  // A bundled script has hundreds of thousands of fragments: they are signed a batch at a time,
  // the batches on all threads when this runs outside a parallel loop, and only each batch's
  // kept signatures wait for the file's coding. The batches are cut by count alone, so the
  // signatures never depend on how many threads made them. Every thread of the corpus loop
  // holds a batch's buffer while it parses: small batches keep that off the parse's peak.
  constexpr std::size_t kSignBatch = 1024;
  const std::size_t batches = (fragments.size() + kSignBatch - 1) / kSignBatch;
  struct SignedBatch {
    std::vector<std::uint32_t> fragment; // of each kept signature, within the file
    std::vector<MinHashSignature> kept;
  };
  std::vector<SignedBatch> done(batches);
  TreeSigner signer(root, language);
  signer.prepare_large_subtrees();
  parallel::for_each_index(batches, [&](std::size_t b) {
    const std::size_t from = b * kSignBatch;
    const std::size_t count = std::min(kSignBatch, fragments.size() - from);
    std::vector<MinHashSignature>& made = file_signing_buffer();
    if (made.size() < count)
      made.resize(count);
    std::vector<std::uint8_t> unique(count);
    const auto batch = fragments.subspan(from, count);
    signer.signatures(batch, std::span(made).first(count), unique);
    SignedBatch& mine = done[b];
    for (std::size_t k = 0; k < count; ++k) {
      if (unique[k] != 0 || is_unique_signature(made[k], batch[k]))
        continue;
      mine.fragment.push_back(static_cast<std::uint32_t>(from + k));
      mine.kept.push_back(made[k]);
    }
  });
  if (!parallel::in_worker())
    release_signing_buffer();
  std::vector<const MinHashSignature*> kept;
  for (const SignedBatch& batch : done)
    for (std::size_t k = 0; k < batch.kept.size(); ++k) {
      out.position[batch.fragment[k]] = static_cast<std::uint32_t>(kept.size());
      kept.push_back(&batch.kept[k]);
    }
  code_file_signatures(kept, min_code_width, out);
  return out;
}

} // namespace kovrix::core
