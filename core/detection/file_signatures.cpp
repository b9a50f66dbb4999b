#include "core/detection/file_signatures.h"

#include <algorithm>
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

// Codes the kept signatures of one file into `out` (all fields but `position`).
static void code_file_signatures(std::span<const MinHashSignature> kept, std::size_t min_width,
                                 FileSignatures& out) {
  std::vector<std::uint64_t> column(kept.size());
  std::size_t widest = 0;
  for (std::size_t j = 0; j < kMinHashSlots; ++j) {
    out.value_start[j] = static_cast<std::uint32_t>(out.values.size());
    for (std::size_t p = 0; p < kept.size(); ++p)
      column[p] = kept[p].slots[j];
    std::sort(column.begin(), column.end());
    column.erase(std::unique(column.begin(), column.end()), column.end());
    widest = std::max(widest, column.size());
    out.values.insert(out.values.end(), column.begin(), column.end());
    column.resize(kept.size());
  }
  out.value_start[kMinHashSlots] = static_cast<std::uint32_t>(out.values.size());
  out.width = widest <= 0x100 && min_width <= 1 ? 1 : widest <= 0x10000 && min_width <= 2 ? 2 : 8;
  out.codes.resize(kept.size() * kMinHashSlots * out.width);
  if (out.width == 8) {
    std::vector<std::uint64_t>().swap(out.values);
    for (std::size_t p = 0; p < kept.size(); ++p)
      std::memcpy(out.codes.data() + p * kMinHashSlots * 8, kept[p].slots.data(),
                  kMinHashSlots * 8);
    return;
  }
  for (std::size_t j = 0; j < kMinHashSlots; ++j) {
    const auto first = out.values.begin() + out.value_start[j];
    const auto last = out.values.begin() + out.value_start[j + 1];
    for (std::size_t p = 0; p < kept.size(); ++p) {
      const auto code =
          static_cast<std::uint16_t>(std::lower_bound(first, last, kept[p].slots[j]) - first);
      const std::size_t at = p * kMinHashSlots + j;
      if (out.width == 1)
        out.codes[at] = static_cast<std::uint8_t>(code);
      else
        std::memcpy(out.codes.data() + at * 2, &code, sizeof code);
    }
  }
  out.values.shrink_to_fit();
}

FileSignatures sign_file_fragments(const lang::AstNode& root,
                                   std::optional<std::string_view> language,
                                   std::span<const Fingerprint> fragments,
                                   std::size_t min_code_width) {
  FileSignatures out;
  out.position.assign(fragments.size(), FileSignatures::kUnique);
  // A bundled script has hundreds of thousands of fragments: they are signed a batch at a
  // time, and only the batch's kept signatures wait for the file's coding.
  constexpr std::size_t kSignBatch = 16384;
  std::vector<MinHashSignature> made(std::min(kSignBatch, fragments.size()));
  std::vector<MinHashSignature> kept;
  TreeSigner signer(root, language);
  for (std::size_t from = 0; from < fragments.size(); from += kSignBatch) {
    const std::size_t count = std::min(kSignBatch, fragments.size() - from);
    signer.signatures(fragments.subspan(from, count), std::span(made).first(count));
    for (std::size_t k = 0; k < count; ++k) {
      if (is_unique_signature(made[k], fragments[from + k]))
        continue;
      out.position[from + k] = static_cast<std::uint32_t>(kept.size());
      kept.push_back(made[k]);
    }
  }
  std::vector<MinHashSignature>().swap(made);
  code_file_signatures(kept, min_code_width, out);
  return out;
}

} // namespace kovrix::core
