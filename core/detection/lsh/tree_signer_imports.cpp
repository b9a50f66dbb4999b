/*
 * Decides which nodes belong to imports and signs fragments from the stream that remains without
 * them. Per-node flags are computed once for the file, and a running count of kept nodes turns
 * pre-order ranges into ranges of the shorter stream. Single fragments go through a range-minimum
 * table over that stream, while a batch may fold its few fragments directly. Both ways first find
 * the fragment's nodes and then need the flags, so `prepare_imports` precedes every read of them.
 */
#include "core/base/parallel.h"
#include "core/detection/lsh/tree_signer_impl.h"
#include "core/lang/language.h"

#include <string>

namespace kovrix::core::lsh {

void TreeSigner::Impl::prepare_imports() {
  std::call_once(imports_once_, [this] { make_imports(); });
}

// Without a language all flags stay zero, every node is kept and the import-free stream equals the
// full one.
void TreeSigner::Impl::make_imports() {
  const std::size_t n = nodes_.size();
  cut_.assign(n, 0);
  boilerplate_below_.assign(n, 0);
  cut_above_.assign(n, 0);
  if (language_) {
    // Each node is judged on its own: in blocks, on all threads outside a parallel loop.
    const lang::LanguageProfile& profile = lang::profile_named(*language_);
    constexpr std::size_t kJudgeBlock = 16384;
    // The block count rounds up: 20000 nodes make two blocks, the second ending at 20000. Threads
    // write separate byte elements, so they need no lock.
    parallel::for_each_index((n + kJudgeBlock - 1) / kJudgeBlock, [&](std::size_t block) {
      const std::size_t last = std::min(n, (block + 1) * kJudgeBlock);
      for (std::size_t i = block * kJudgeBlock; i < last; ++i) {
        const bool boilerplate = is_import_boilerplate(profile, nodes_[i]);
        boilerplate_below_[i] = boilerplate ? 1 : 0;
        // An import-like node that is not boilerplate is cut too, but does not by itself make
        // `range_has_boilerplate` true.
        cut_[i] = boilerplate || is_import_like(profile, nodes_[i].kind()) ? 1 : 0;
      }
    });
    // Runs backwards because children have higher indices than their parent, so their answers are
    // final when it reads them. `end_[c]` jumps to the next sibling.
    for (std::size_t i = n; i-- > 0;)
      for (std::size_t c = i + 1; c < end_[i] && !boilerplate_below_[i]; c = end_[c])
        boilerplate_below_[i] = boilerplate_below_[c];
  }
  // Runs forwards, as a parent's flag must be final before its children inherit it.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = i + 1; c < end_[i]; c = end_[c])
      cut_above_[c] = cut_above_[i] || cut_[i] ? 1 : 0;
  // The extra entry lets a range end one past the last node. Kept flags 1, 0, 0, 1, 1 give 0, 1,
  // 1, 1, 2, 3, so nodes [0, 5) become stream range [0, 3).
  kept_before_.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    kept_before_[i + 1] = kept_before_[i] + (kept(i) ? 1 : 0);
}

void TreeSigner::Impl::import_free_signatures(std::span<const Fingerprint> fragments,
                                              std::span<const std::uint32_t> chosen,
                                              std::span<MinHashSignature> out) {
  struct Ranged {
    std::uint32_t fragment;
    std::uint32_t first_node; // the nodes [first_node, end_node) in pre-order
    std::uint32_t end_node;
  };
  std::vector<Ranged> ranged;
  std::size_t positions = 0;
  for (const std::uint32_t k : chosen) {
    const Fingerprint& fingerprint = fragments[k];
    const auto nodes = spanning_nodes(fingerprint.start_byte, fingerprint.end_byte);
    if (!nodes) {
      out[k] = unique_signature(fingerprint);
      continue;
    }
    prepare_imports();
    if (cut_above_[nodes->first]) {
      out[k] = fingerprint_signature(fingerprint, root_, language_);
      continue;
    }
    // A fragment that is itself a cut-out node passes the test above, which looks at proper
    // ancestors only, but counts zero here and gets the unique signature.
    const std::size_t kept_count = kept_before_[nodes->second] - kept_before_[nodes->first];
    if (kept_count < kShingleLength) {
      out[k] = unique_signature(fingerprint);
      continue;
    }
    ranged.push_back({k, nodes->first, nodes->second});
    positions += kept_count;
  }
  if (ranged.empty())
    return;
  // The last count is the stream's length: for 1000 kept nodes, ranges adding up to 1500 are
  // folded directly and 2100 use the table. Missing a flag just being set only costs the direct
  // fold.
  if (free_made_.load(std::memory_order_acquire) || positions > 2 * kept_before_.back()) {
    for (const Ranged& r : ranged)
      if (auto sig = import_free_signature(fragments[r.fragment], /*canonical=*/false))
        out[r.fragment] = *sig;
    return;
  }
  std::vector<Token> tokens;
  std::string buffer;
  for (const Ranged& r : ranged) {
    tokens.clear();
    for (std::size_t i = r.first_node; i < r.end_node; ++i)
      if (kept(i))
        tokens.push_back(nodes_[i].kind());
    // The starting value of a minimum. Each range here has at least one full shingle, so it is
    // always folded over.
    MinHashSignature sig = all_max();
    for (std::size_t p = 0; p + kShingleLength <= tokens.size(); ++p)
      fold_min(sig, lasting_shingle_values(std::span(tokens).subspan(p, kShingleLength), buffer));
    out[r.fragment] = sig;
  }
}

bool TreeSigner::Impl::range_has_boilerplate(std::uint64_t start, std::uint64_t end) {
  prepare_imports();
  const auto found = spans_of(start, end);
  return std::any_of(found.begin(), found.end(),
                     [this](const Span& span) { return boilerplate_below_[span.index] != 0; });
}

std::optional<MinHashSignature>
TreeSigner::Impl::import_free_signature(const Fingerprint& fingerprint, bool canonical) {
  const auto nodes = spanning_nodes(fingerprint.start_byte, fingerprint.end_byte);
  if (!nodes)
    return unique_signature(fingerprint);
  prepare_imports();
  // The nodes of a run are siblings: one answer for all of them.
  if (cut_above_[nodes->first])
    return std::nullopt;
  std::optional<ShingleRanges>& ranges = canonical ? canonical_free_ : free_;
  // Each stream has its own flag, so building one does not mark the other as made. The release
  // store follows the build, so a thread that reads true also sees the table.
  std::call_once(canonical ? canonical_free_once_ : free_once_, [&] {
    ranges.emplace(stream_of([this](std::size_t i) { return kept(i); }, canonical));
    if (!canonical)
      free_made_.store(true, std::memory_order_release);
  });
  // The same counts serve both streams, as making tokens canonical replaces them one for one.
  return range_signature(*ranges, kept_before_[nodes->first], kept_before_[nodes->second],
                         fingerprint);
}

} // namespace kovrix::core::lsh
