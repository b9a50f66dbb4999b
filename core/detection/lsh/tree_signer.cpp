/*
 * Flattens a file's tree into a pre-order node list once, then signs fragments as minima over
 * ranges of that list. The constructor fills the node list, the subtree ends and the sorted
 * byte-range table, which the signing methods only read. A fragment holding import boilerplate, or
 * in a language that skips imports throughout, is signed from the import-free stream; the rest use
 * their node's whole subtree. Streams and further tables appear on first use, while block minima
 * exist only if `prepare_large_subtrees` made them beforehand.
 */
#include "core/detection/lsh/tree_signer.h"

#include "core/detection/lsh/tree_signer_impl.h"
#include "core/lang/language.h"

#include <limits>

namespace kovrix::core::lsh {

using lang::AstNode;

// The nodes a subtree holds, without the inner nodes its literal leaves stand for.
static std::size_t held_node_count(const AstNode& node) {
  std::size_t count = 1;
  for (const auto& child : node.children())
    count += held_node_count(child);
  return count;
}

// Walks the tree with an explicit stack. For a root with children A and C, where A has one child
// B, the order is root, A, B, C and `end_` becomes 4, 3, 3, 4.
TreeSigner::Impl::Impl(const AstNode& root, std::optional<std::string_view> language)
    : root_(root), language_(language) {
  // `lo`, `hi`: the intersection of the node's range with those of all its ancestors.
  struct Frame {
    AstNode node;
    std::size_t next;
    std::uint32_t index;
    std::uint64_t lo;
    std::uint64_t hi;
  };
  const auto open = [this](AstNode node, std::uint64_t above_lo, std::uint64_t above_hi) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(node);
    end_.push_back(0);
    // Under a parent [10, 50), a child [5, 30) gets `lo` 10, not its own start 5, so it stays out
    // of `spans_`: a walk for [5, 30) would be stopped at the parent.
    const std::uint64_t lo = std::max(above_lo, node.start_byte());
    const std::uint64_t hi = std::min(above_hi, node.end_byte());
    // Reached by the walks for its own range: every ancestor contains that range.
    if (lo == node.start_byte() && hi == node.end_byte())
      spans_.push_back({node.start_byte(), node.end_byte(), index});
    return Frame{node, 0, index, lo, hi};
  };
  // Sized first: a bundle's tree is huge, and growing the lists step by step copies and faults
  // in several times their size.
  const auto count = held_node_count(root);
  nodes_.reserve(count);
  end_.reserve(count);
  spans_.reserve(count);
  std::vector<Frame> frames{open(root, 0, std::numeric_limits<std::uint64_t>::max())};
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next < top.node.children().size()) {
      const AstNode child = top.node.children()[top.next++];
      // The child is opened before the push, which may reallocate `frames` and leave `top`
      // dangling.
      const Frame frame = open(child, top.lo, top.hi);
      frames.push_back(frame);
    } else {
      end_[top.index] = static_cast<std::uint32_t>(nodes_.size());
      frames.pop_back();
    }
  }
  // Equal ranges end up ordered by index, so the first match of a lookup is the outermost node.
  std::sort(spans_.begin(), spans_.end());
}

MinHashSignature TreeSigner::Impl::signature(const Fingerprint& fingerprint) {
  if (language_ && (lang::profile_named(*language_).hide.signatures_always_skip_imports ||
                    range_has_boilerplate(fingerprint.start_byte, fingerprint.end_byte))) {
    if (auto sig = import_free_signature(fingerprint, /*canonical=*/false))
      return *sig;
    // Reached when the fragment lies inside a cut-out subtree, which has no range in the
    // import-free stream.
    return fingerprint_signature(fingerprint, root_, language_);
  }
  const auto spanning = spanning_index(fingerprint.start_byte, fingerprint.end_byte);
  if (!spanning)
    return unique_signature(fingerprint);
  // This stream keeps every node, so a pre-order index is also a stream position and needs no
  // translation below.
  std::call_once(full_once_,
                 [this] { full_.emplace(stream_of([](std::size_t) { return true; }, false)); });
  return range_signature(*full_, *spanning, end_[*spanning], fingerprint);
}

void TreeSigner::Impl::signatures(std::span<const Fingerprint> fragments,
                                  std::span<MinHashSignature> out, std::span<std::uint8_t> unique) {
  const bool always_skip_imports =
      language_ && lang::profile_named(*language_).hide.signatures_always_skip_imports;
  // Collected first and folded together afterwards, so that nested fragments share one pass over
  // the tree.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted; // (node, fragment)
  std::vector<std::uint32_t> import_free;                      // fragments
  for (std::size_t k = 0; k < fragments.size(); ++k) {
    const Fingerprint& fingerprint = fragments[k];
    if (!unique.empty())
      unique[k] = 0;
    if (language_ && (always_skip_imports ||
                      range_has_boilerplate(fingerprint.start_byte, fingerprint.end_byte))) {
      import_free.push_back(static_cast<std::uint32_t>(k));
      continue;
    }
    const auto spanning = spanning_index(fingerprint.start_byte, fingerprint.end_byte);
    // The bounds are inclusive shingle starts. With shingles of five tokens, a node at 100 whose
    // subtree ends at 20100 holds 20000 nodes, above the limit, and takes positions 100 to 20095.
    if (spanning && !block_minima_.empty() && end_[*spanning] - *spanning > kLargeSubtree)
      out[k] = positions_min(*spanning, end_[*spanning] - kShingleLength);
    else if (spanning && end_[*spanning] - *spanning >= kShingleLength)
      wanted.emplace_back(*spanning, static_cast<std::uint32_t>(k));
    else if (unique.empty())
      out[k] = unique_signature(fingerprint);
    else
      unique[k] = 1;
  }
  if (!wanted.empty())
    subtree_minima(wanted, out);
  if (!import_free.empty())
    import_free_signatures(fragments, import_free, out);
}

// Takes the import-free stream whether or not the range holds boilerplate, unlike `signature`.
MinHashSignature TreeSigner::Impl::canonical(const Fingerprint& fingerprint) {
  if (auto sig = import_free_signature(fingerprint, /*canonical=*/true))
    return *sig;
  return canonical_signature(fingerprint, root_, language_);
}

TreeSigner::TreeSigner(const AstNode& root, std::optional<std::string_view> language)
    : impl_(std::make_unique<Impl>(root, language)) {}
// Defaulted here, where `Impl` is complete, as `unique_ptr` needs for deletion. A move hands over
// only the pointer, since the once flags inside `Impl` cannot move; a moved-from signer may only
// be destroyed or assigned to.
TreeSigner::~TreeSigner() = default;
TreeSigner::TreeSigner(TreeSigner&&) noexcept = default;
TreeSigner& TreeSigner::operator=(TreeSigner&&) noexcept = default;

MinHashSignature TreeSigner::signature(const Fingerprint& fingerprint) {
  return impl_->signature(fingerprint);
}

void TreeSigner::signatures(std::span<const Fingerprint> fragments,
                            std::span<MinHashSignature> out) {
  // The empty span asks for no flags, so unique signatures are written to `out` instead.
  impl_->signatures(fragments, out, {});
}

void TreeSigner::signatures(std::span<const Fingerprint> fragments, std::span<MinHashSignature> out,
                            std::span<std::uint8_t> unique) {
  impl_->signatures(fragments, out, unique);
}

void TreeSigner::prepare_large_subtrees() {
  impl_->prepare_large_subtrees();
}

MinHashSignature TreeSigner::canonical(const Fingerprint& fingerprint) {
  return impl_->canonical(fingerprint);
}

} // namespace kovrix::core::lsh
