#include "core/detection/lsh.h"

#include "core/base/parallel.h"
#include "core/detection/xof.h"
#include "core/lang/language.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

namespace kovrix::core {

using lang::AstNode;

namespace {

constexpr std::size_t kXofBytes = kMinHashSlots * sizeof(std::uint64_t);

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

MinHashSignature xof_slots(const void* data, std::size_t size) {
  static_assert(kXofBytes == kXofWideBytes);
  const std::span<const std::uint8_t> input{static_cast<const std::uint8_t*>(data), size};
  if constexpr (std::endian::native == std::endian::little) {
    // The slots are the output's little-endian words: write it straight into them.
    MinHashSignature sig;
    xof_1024(input, std::span<std::uint8_t, kXofWideBytes>(
                        reinterpret_cast<std::uint8_t*>(sig.slots.data()), kXofWideBytes));
    return sig;
  } else {
    std::uint8_t out[kXofBytes];
    xof_1024(input, out);
    return read_slots(out);
  }
}

MinHashSignature all_max() {
  MinHashSignature sig;
  sig.slots.fill(std::numeric_limits<std::uint64_t>::max());
  return sig;
}

// Five tokens by identity (address and length). Equal keys have equal texts and so one value;
// equal texts at different addresses (kinds interned on different threads) only cost a second
// entry.
struct ShingleKey {
  std::array<const char*, kShingleLength> data{};
  std::array<std::size_t, kShingleLength> size{};

  friend bool operator==(const ShingleKey&, const ShingleKey&) = default;
};

struct ShingleKeyHash {
  std::size_t operator()(const ShingleKey& key) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15u;
    for (std::size_t i = 0; i < kShingleLength; ++i) {
      h ^= reinterpret_cast<std::uintptr_t>(key.data[i]) + (key.size[i] << 48);
      h *= 0xff51afd7ed558ccdu;
      h ^= h >> 32;
    }
    return static_cast<std::size_t>(h);
  }
};

// Every ancestor of a node re-reads the node's stream, so one file's fragments hash the same
// shingles over and over, and each costs a 1 KiB extendable output. A small per-thread memo of
// recent shingle values (keyed by the full shingle bytes, or by the tokens' addresses where
// their texts never go away, so never wrong) removes most of that work; the values themselves
// are exactly those of the plain computation. Every signing thread holds one, so its size is
// paid once per thread: since the output is worked out sixteen blocks at a time, a small memo
// keeps nearly all of the gain at a fraction of the memory a large one would hold.
class ShingleMemo {
public:
  // The entries are made on first use, and again after `release`.
  void release() { std::vector<Entry>().swap(entries_); }

  const MinHashSignature& values(std::string_view key) {
    if (entries_.empty()) [[unlikely]]
      entries_.resize(kEntries);
    const std::uint64_t tag = std::hash<std::string_view>{}(key);
    if (key.size() > kMaxKey) {
      overflow_ = xof_slots(key.data(), key.size());
      return overflow_;
    }
    Entry& e = entries_[tag & (kEntries - 1)];
    if (e.length == key.size() && e.tag == tag && std::memcmp(e.key, key.data(), key.size()) == 0)
      return e.values;
    e.values = xof_slots(key.data(), key.size());
    e.tag = tag;
    e.length = key.size();
    e.by_identity = false;
    std::memcpy(e.key, key.data(), key.size());
    return e.values;
  }

  // The same values for tokens whose texts live as long as the process (node kinds and
  // canonical tokens), looked up by the tokens' addresses: no text is put together or hashed
  // unless the shingle is new. Such an entry is never found by its text, so a text lookup
  // cannot meet a key it did not check.
  template <typename MakeText>
  const MinHashSignature& values_by_identity(const ShingleKey& key, MakeText make_text) {
    if (entries_.empty()) [[unlikely]]
      entries_.resize(kEntries);
    Entry& e = entries_[ShingleKeyHash{}(key) & (kEntries - 1)];
    if (e.by_identity && e.identity == key)
      return e.values;
    const std::string_view text = make_text();
    e.values = xof_slots(text.data(), text.size());
    e.length = 0;
    e.identity = key;
    e.by_identity = true;
    return e.values;
  }

private:
  static constexpr std::size_t kEntries = 1024; // about 1.2 MiB per thread that signs
  static constexpr std::size_t kMaxKey = 112;

  struct Entry {
    std::uint64_t tag = 0;
    std::size_t length = 0; // 0 marks no text key: a shingle is never shorter than 5 bytes
    bool by_identity = false;
    ShingleKey identity;
    char key[kMaxKey];
    MinHashSignature values;
  };

  std::vector<Entry> entries_;
  MinHashSignature overflow_;
};

ShingleMemo& shingle_memo() {
  thread_local ShingleMemo memo;
  return memo;
}

// Folding one shingle's 128 values into a minimum is the inner step of all signing, once per
// position and once per node of every file. The baseline x86-64 instruction set has no unsigned
// 64-bit compare, so the plain loop runs one slot at a time; where the processor has AVX-512 or
// AVX2 the same minima are taken eight or four slots at a time.
using FoldMinFn = void (*)(std::uint64_t*, const std::uint64_t*);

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
  for (std::size_t k = 0; k < kMinHashSlots; k += Width) {
    Lanes a;
    Lanes b;
    std::memcpy(&a, sig + k, sizeof a);
    std::memcpy(&b, values + k, sizeof b);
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

FoldMinFn pick_fold_min() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f"))
    return fold_min_avx512;
  if (__builtin_cpu_supports("avx2"))
    return fold_min_avx2;
#endif
  return fold_min_plain;
}

void fold_min(MinHashSignature& sig, const MinHashSignature& values) {
  static const FoldMinFn fold = pick_fold_min();
  fold(sig.slots.data(), values.slots.data());
}

} // namespace

void release_shingle_memo() {
  shingle_memo().release();
}

namespace detail {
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
    MinHashSignature folded = sig;
    way(folded.slots.data(), values.slots.data());
    out.push_back(folded);
  }
  return out;
}
} // namespace detail

namespace {

// Each token ends in a zero byte, so "ab","c" and "a","bc" hash differently.
const MinHashSignature& shingle_values(std::span<const Token> shingle, std::string& buffer) {
  buffer.clear();
  for (const Token t : shingle) {
    buffer.append(t);
    buffer.push_back('\0');
  }
  return shingle_memo().values(buffer);
}

// `shingle_values` of tokens whose texts live as long as the process.
const MinHashSignature& lasting_shingle_values(std::span<const Token> shingle,
                                               std::string& buffer) {
  ShingleKey key;
  for (std::size_t i = 0; i < kShingleLength; ++i) {
    key.data[i] = shingle[i].data();
    key.size[i] = shingle[i].size();
  }
  return shingle_memo().values_by_identity(key, [&]() -> std::string_view {
    buffer.clear();
    for (const Token t : shingle) {
      buffer.append(t);
      buffer.push_back('\0');
    }
    return buffer;
  });
}

void fold_shingle(MinHashSignature& sig, std::span<const Token> shingle, std::string& buffer) {
  fold_min(sig, shingle_values(shingle, buffer));
}

// The shingle values of every position of one token stream, with per-block minima in a segment
// tree: the minimum over any run of positions then costs at most two partial blocks and two block
// minima per tree level. The tokens are kept rather than each distinct shingle's values: those
// take 1 KiB a shingle, a file's distinct shingles run to thousands, and the thread's memo finds
// the values of the few positions a query reads one by one as cheaply. The tokens must live as
// long as the process (node kinds, canonical tokens).
class ShingleRanges {
public:
  explicit ShingleRanges(std::vector<Token> stream) : stream_(std::move(stream)) {
    if (stream_.size() < kShingleLength)
      return;
    const std::size_t count = stream_.size() - kShingleLength + 1;
    blocks_ = (count + kBlock - 1) / kBlock;
    tree_.assign(2 * blocks_, all_max());
    std::string buffer;
    for (std::size_t p = 0; p < count; ++p)
      fold_min(tree_[blocks_ + p / kBlock], values_at(p, buffer));
    for (std::size_t i = blocks_ - 1; i > 0; --i) {
      tree_[i] = tree_[2 * i];
      fold_min(tree_[i], tree_[2 * i + 1]);
    }
  }

  /// Slot-wise minimum over the shingles starting at positions first ... last (inclusive).
  [[nodiscard]] MinHashSignature range_min(std::size_t first, std::size_t last) const {
    MinHashSignature sig = all_max();
    std::string buffer;
    const std::size_t lo = (first + kBlock - 1) / kBlock; // whole blocks [lo, hi)
    const std::size_t hi = (last + 1) / kBlock;
    if (lo >= hi) {
      for (std::size_t p = first; p <= last; ++p)
        fold_min(sig, values_at(p, buffer));
      return sig;
    }
    for (std::size_t p = first; p < lo * kBlock; ++p)
      fold_min(sig, values_at(p, buffer));
    for (std::size_t p = hi * kBlock; p <= last; ++p)
      fold_min(sig, values_at(p, buffer));
    for (std::size_t l = lo + blocks_, r = hi + blocks_; l < r; l >>= 1, r >>= 1) {
      if (l & 1)
        fold_min(sig, tree_[l++]);
      if (r & 1)
        fold_min(sig, tree_[--r]);
    }
    return sig;
  }

private:
  // The tree holds two 1 KiB minima per block, which on a file of a few hundred thousand nodes
  // comes to tens of megabytes on every signing thread; blocks of 16 halve that against blocks
  // of 8 at no measurable cost, while blocks of 32 made signing slower.
  static constexpr std::size_t kBlock = 16;

  const MinHashSignature& values_at(std::size_t p, std::string& buffer) const {
    return lasting_shingle_values(std::span(stream_).subspan(p, kShingleLength), buffer);
  }

  std::vector<Token> stream_;
  std::size_t blocks_ = 0;
  std::vector<MinHashSignature> tree_; // leaves (block minima) at [blocks_, 2 * blocks_)
};

bool is_import_node(std::string_view language, const AstNode& node) {
  return is_import_like(language, node.kind()) || is_import_boilerplate(language, node);
}

} // namespace

std::optional<AstNode> node_spanning(const AstNode& node, std::uint64_t start, std::uint64_t end) {
  if (node.start_byte() == start && node.end_byte() == end)
    return node;
  if (start < node.start_byte() || node.end_byte() < end)
    return std::nullopt;
  for (const auto& child : node.children())
    if (const auto found = node_spanning(child, start, end))
      return found;
  return std::nullopt;
}

static void append_tokens(const AstNode& node, std::vector<Token>& out) {
  out.push_back(node.kind());
  for (const auto& child : node.children())
    append_tokens(child, out);
}

std::vector<Token> fragment_tokens(const AstNode& node) {
  std::vector<Token> out;
  append_tokens(node, out);
  return out;
}

std::optional<std::vector<AstNode>> fragment_nodes(const AstNode& node, std::uint64_t start,
                                                   std::uint64_t end) {
  if (node.start_byte() == start && node.end_byte() == end)
    return std::vector<AstNode>{node};
  if (start < node.start_byte() || node.end_byte() < end)
    return std::nullopt;
  const lang::AstChildren children = node.children();
  for (std::size_t first = 0; first < children.size(); ++first) {
    if (children[first].start_byte() != start)
      continue;
    // Only the first child starting at `start` may open a sibling run.
    std::vector<AstNode> run;
    for (std::size_t i = first; i < children.size(); ++i) {
      if (children[i].end_byte() > end)
        break;
      run.push_back(children[i]);
      if (children[i].end_byte() == end)
        return run;
    }
    break;
  }
  for (const auto& child : children)
    if (auto found = fragment_nodes(child, start, end))
      return found;
  return std::nullopt;
}

void kinds_without_imports(const AstNode& node, std::optional<std::string_view> language,
                           std::vector<Token>& out) {
  if (language && is_import_node(*language, node))
    return;
  out.push_back(node.kind());
  for (const auto& child : node.children())
    kinds_without_imports(child, language, out);
}

std::optional<std::vector<Token>>
fragment_tokens_without_imports(const AstNode& root, const Fingerprint& fingerprint,
                                std::optional<std::string_view> language) {
  const auto nodes = fragment_nodes(root, fingerprint.start_byte, fingerprint.end_byte);
  if (!nodes)
    return std::nullopt;
  std::vector<Token> out;
  for (const AstNode& n : *nodes)
    kinds_without_imports(n, language, out);
  return out;
}

bool contains_import_boilerplate(std::string_view language, const AstNode& node) {
  if (is_import_boilerplate(language, node))
    return true;
  for (const auto& child : node.children())
    if (contains_import_boilerplate(language, child))
      return true;
  return false;
}

bool range_has_import_boilerplate(const AstNode& node, std::uint64_t start, std::uint64_t end,
                                  std::string_view language) {
  if (node.start_byte() == start && node.end_byte() == end)
    return contains_import_boilerplate(language, node);
  if (node.start_byte() > start || node.end_byte() < end)
    return false;
  for (const auto& child : node.children())
    if (range_has_import_boilerplate(child, start, end, language))
      return true;
  return false;
}

void collect_leaves(const AstNode& node, std::vector<LeafRecord>& out) {
  if (node.kind_id() == lang::kLiteralKindId || node.kind_id() == lang::kIdentKindId)
    out.push_back(LeafRecord{node.kind(), node.start_byte(), node.end_byte()});
  for (const auto& child : node.children())
    collect_leaves(child, out);
}

Token canonical_token(std::string_view kind) {
  struct Entry {
    std::string_view kind;
    std::string_view token;
  };
  static constexpr Entry kTable[] = {
      {"call", "__call__"},
      {"invocation_expression", "__call__"},
      {"modifier", "__modifier__"},
      {"mutable_specifier", "__modifier__"},
      {"visibility_modifier", "__modifier__"},
      {"parameters", "__params__"},
      {"parameter_list", "__params__"},
      {"assignment", "__assign__"},
      {"let_declaration", "__assign__"},
      {"variable_declarator", "__assign__"},
      {"variable_declaration", "__assign__"},
      {"assignment_expression", "__assign__"},
      {"local_declaration_statement", "__assign__"},
      {"if_statement", "__if__"},
      {"if_expression", "__if__"},
      {"function_item", "__fn__"},
      {"method_declaration", "__fn__"},
      {"function_definition", "__fn__"},
      {"for_statement", "__for__"},
      {"for_expression", "__for__"},
      {"argument_list", "__args__"},
      {"binary_operator", "__binary__"},
      {"binary_expression", "__binary__"},
      {"comparison_operator", "__binary__"},
      {"return_statement", "__return__"},
      {"return_expression", "__return__"},
      {"range_expression", "__range__"},
      {"expression_statement", "__expr__"},
  };
  for (const auto& e : kTable)
    if (e.kind == kind)
      return e.token;
  return kind;
}

std::optional<std::vector<Token>> canonical_tokens(const AstNode& root,
                                                   const Fingerprint& fingerprint,
                                                   std::optional<std::string_view> language) {
  auto tokens = fragment_tokens_without_imports(root, fingerprint, language);
  if (!tokens)
    return std::nullopt;
  for (auto& t : *tokens)
    t = canonical_token(t);
  return tokens;
}

MinHashSignature fingerprint_signature(const Fingerprint& fingerprint, std::optional<AstNode> tree,
                                       std::optional<std::string_view> language) {
  if (!tree)
    return unique_signature(fingerprint);
  if (language &&
      (lang::profile_named(*language).hide.signatures_always_skip_imports ||
       range_has_import_boilerplate(*tree, fingerprint.start_byte, fingerprint.end_byte,
                                    *language))) {
    const auto tokens = fragment_tokens_without_imports(*tree, fingerprint, language);
    if (!tokens)
      return unique_signature(fingerprint);
    return minhash_signature(*tokens, fingerprint);
  }
  const auto spanning = node_spanning(*tree, fingerprint.start_byte, fingerprint.end_byte);
  if (!spanning)
    return unique_signature(fingerprint);
  return minhash_signature(fragment_tokens(*spanning), fingerprint);
}

MinHashSignature canonical_signature(const Fingerprint& fingerprint, std::optional<AstNode> tree,
                                     std::optional<std::string_view> language) {
  if (!tree)
    return unique_signature(fingerprint);
  const auto tokens = canonical_tokens(*tree, fingerprint, language);
  if (!tokens)
    return unique_signature(fingerprint);
  return minhash_signature(*tokens, fingerprint);
}

MinHashSignature minhash_signature(std::span<const Token> tokens, const Fingerprint& fingerprint) {
  if (tokens.size() < kShingleLength)
    return unique_signature(fingerprint);
  MinHashSignature sig = all_max();
  std::string buffer;
  for (std::size_t i = 0; i + kShingleLength <= tokens.size(); ++i)
    fold_shingle(sig, tokens.subspan(i, kShingleLength), buffer);
  return sig;
}

MinHashSignature minhash_update(std::span<const Shingle> shingles) {
  MinHashSignature sig = all_max();
  std::string buffer;
  for (const Shingle& s : shingles)
    fold_shingle(sig, s, buffer);
  return sig;
}

// The file's pre-order node list, with the subtree end of each node, and the streams built from
// it on first use: all kinds, and the kinds left after import subtrees are cut out (plain and
// canonical). A node's stream is positions [i, end) of the first; the import-free stream of a
// sibling run none of whose ancestors is cut out is a contiguous range of the second.
//
// The lookups by byte range (`node_spanning`, `fragment_nodes`, `range_has_import_boilerplate`)
// walk down from the root and prune every node that does not contain the range, so they reach
// exactly the nodes all of whose proper ancestors contain it, in pre-order. Tables of those
// nodes by range answer each lookup without the walk, which on a wide tree (a bundle whose
// wrapper holds thousands of statements) scans every child of every level for every fragment.
// The nodes a subtree holds, without the inner nodes its literal leaves stand for.
static std::size_t held_node_count(const AstNode& node) {
  std::size_t count = 1;
  for (const auto& child : node.children())
    count += held_node_count(child);
  return count;
}

class TreeSigner::Impl {
public:
  Impl(const AstNode& root, std::optional<std::string_view> language)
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
      const std::uint64_t lo = std::max(above_lo, node.start_byte());
      const std::uint64_t hi = std::min(above_hi, node.end_byte());
      // Reached by the walks for its own range: every ancestor contains that range.
      if (lo == node.start_byte() && hi == node.end_byte())
        spans_.push_back({node.start_byte(), node.end_byte(), index});
      return Frame{node, 0, index, lo, hi};
    };
    // Sized first: a bundle has a million nodes, and growing the lists step by step copies and
    // faults in several times their size.
    const auto count = held_node_count(root);
    nodes_.reserve(count);
    end_.reserve(count);
    spans_.reserve(count);
    std::vector<Frame> frames{open(root, 0, std::numeric_limits<std::uint64_t>::max())};
    while (!frames.empty()) {
      Frame& top = frames.back();
      if (top.next < top.node.children().size()) {
        const AstNode child = top.node.children()[top.next++];
        const Frame frame = open(child, top.lo, top.hi);
        frames.push_back(frame);
      } else {
        end_[top.index] = static_cast<std::uint32_t>(nodes_.size());
        frames.pop_back();
      }
    }
    std::sort(spans_.begin(), spans_.end());
  }

  MinHashSignature signature(const Fingerprint& fingerprint) {
    if (language_ &&
        (lang::profile_named(*language_).hide.signatures_always_skip_imports ||
         range_has_boilerplate(fingerprint.start_byte, fingerprint.end_byte))) {
      if (auto sig = import_free_signature(fingerprint, /*canonical=*/false))
        return *sig;
      return fingerprint_signature(fingerprint, root_, language_);
    }
    const auto spanning = spanning_index(fingerprint.start_byte, fingerprint.end_byte);
    if (!spanning)
      return unique_signature(fingerprint);
    std::call_once(full_once_,
                   [this] { full_.emplace(stream_of([](std::size_t) { return true; }, false)); });
    return range_signature(*full_, *spanning, end_[*spanning], fingerprint);
  }

  void signatures(std::span<const Fingerprint> fragments, std::span<MinHashSignature> out,
                  std::span<std::uint8_t> unique) {
    const bool always_skip_imports =
        language_ && lang::profile_named(*language_).hide.signatures_always_skip_imports;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted; // (node, fragment)
    std::vector<std::uint32_t> import_free;                       // fragments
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

  // The minimum of every block of positions of the full stream, each block on a thread when
  // outside a parallel loop. Only for a large tree: then the subtrees of more than
  // `kLargeSubtree` nodes (the wrappers of a bundle) are signed from these, and the pass of the
  // batch that holds one no longer walks most of the file on one thread.
  void prepare_large_subtrees() {
    const std::size_t n = nodes_.size();
    if (n < 4 * kLargeSubtree || !block_minima_.empty())
      return;
    // Made now, on all threads, rather than by the first batch while the others wait for it.
    if (language_)
      prepare_imports();
    const std::size_t positions = n - kShingleLength + 1;
    block_minima_.resize((positions + kBlockPositions - 1) / kBlockPositions);
    parallel::for_each_index(block_minima_.size(), [&](std::size_t b) {
      std::string buffer;
      MinHashSignature sig = all_max();
      const std::size_t last = std::min(positions, (b + 1) * kBlockPositions);
      for (std::size_t p = b * kBlockPositions; p < last; ++p)
        fold_min(sig, lasting_shingle_values(shingle_at(p), buffer));
      block_minima_[b] = sig;
    });
  }

  MinHashSignature canonical(const Fingerprint& fingerprint) {
    if (auto sig = import_free_signature(fingerprint, /*canonical=*/true))
      return *sig;
    return canonical_signature(fingerprint, root_, language_);
  }

private:
  static constexpr std::size_t kLargeSubtree = 16384;
  static constexpr std::size_t kBlockPositions = 1024;

  std::array<Token, kShingleLength> shingle_at(std::size_t p) const {
    std::array<Token, kShingleLength> shingle;
    for (std::size_t t = 0; t < kShingleLength; ++t)
      shingle[t] = nodes_[p + t].kind();
    return shingle;
  }

  // The minimum over the full stream's shingles at positions first ... last (inclusive), from
  // `block_minima_` and the positions of the partial blocks at either end.
  MinHashSignature positions_min(std::size_t first, std::size_t last) const {
    MinHashSignature sig = all_max();
    std::string buffer;
    const std::size_t lo = (first + kBlockPositions - 1) / kBlockPositions; // whole blocks [lo, hi)
    const std::size_t hi = (last + 1) / kBlockPositions;
    if (lo >= hi) {
      for (std::size_t p = first; p <= last; ++p)
        fold_min(sig, lasting_shingle_values(shingle_at(p), buffer));
      return sig;
    }
    for (std::size_t p = first; p < lo * kBlockPositions; ++p)
      fold_min(sig, lasting_shingle_values(shingle_at(p), buffer));
    for (std::size_t b = lo; b < hi; ++b)
      fold_min(sig, block_minima_[b]);
    for (std::size_t p = hi * kBlockPositions; p <= last; ++p)
      fold_min(sig, lasting_shingle_values(shingle_at(p), buffer));
    return sig;
  }

  // A node reached by the walks for its own range.
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t index;

    friend auto operator<=>(const Span&, const Span&) = default;
  };

  // A node's first child with a given start byte: where `fragment_nodes` may open a sibling
  // run. `lo`, `hi` as in the constructor, for the parent.
  struct RunStart {
    std::uint64_t start;
    std::uint32_t parent;
    std::uint32_t child;
    std::uint64_t hi;

    friend auto operator<=>(const RunStart&, const RunStart&) = default;
  };

  std::span<const Span> spans_of(std::uint64_t start, std::uint64_t end) const {
    const auto first = std::lower_bound(spans_.begin(), spans_.end(), Span{start, end, 0});
    auto last = first;
    while (last != spans_.end() && last->start == start && last->end == end)
      ++last;
    return {first, last};
  }

  // `node_spanning` from the root, as a pre-order index.
  std::optional<std::uint32_t> spanning_index(std::uint64_t start, std::uint64_t end) const {
    const auto found = spans_of(start, end);
    if (found.empty())
      return std::nullopt;
    return found.front().index;
  }

  // `fragment_nodes` from the root, as the pre-order indices [first, next) of the node or run;
  // none when nothing spans the range. The walk stops at the first node, in pre-order, that
  // spans the range itself or whose children hold a spanning run; a node is tested before its
  // children's run, its children's run before the children themselves.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> spanning_nodes(std::uint64_t start,
                                                                        std::uint64_t end) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> best;
    std::uint64_t best_time = std::numeric_limits<std::uint64_t>::max();
    if (const auto node = spanning_index(start, end)) {
      best = std::pair{*node, end_[*node]};
      best_time = 2 * std::uint64_t{*node};
      // Nothing comes before the root: a file's whole range (a file with imports, in most
      // languages its one import-free fragment) needs no table of runs.
      if (*node == 0)
        return best;
    }
    prepare_runs();
    const auto first = std::lower_bound(runs_.begin(), runs_.end(), RunStart{start, 0, 0, 0});
    for (auto it = first; it != runs_.end() && it->start == start; ++it) {
      const std::uint64_t time = 2 * std::uint64_t{it->parent} + 1;
      if (time >= best_time || it->hi < end)
        continue;
      // Only the first child starting at `start` may open a run; it ends at the first child
      // ending at `end` and fails at one ending beyond it.
      for (std::uint32_t c = it->child; c < end_[it->parent]; c = end_[c]) {
        if (nodes_[c].end_byte() > end)
          break;
        if (nodes_[c].end_byte() == end) {
          best = std::pair{it->child, end_[c]};
          best_time = time;
          break;
        }
      }
    }
    return best;
  }

  void prepare_runs() {
    std::call_once(runs_once_, [this] { make_runs(); });
  }

  void make_runs() {
    // The range intersections again (the constructor keeps none): a parent takes part only
    // for ranges within it and all its ancestors.
    std::vector<std::uint64_t> lo(nodes_.size());
    std::vector<std::uint64_t> hi(nodes_.size());
    lo[0] = nodes_[0].start_byte();
    hi[0] = nodes_[0].end_byte();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> children; // (start, index)
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      children.clear();
      for (std::size_t c = i + 1; c < end_[i]; c = end_[c]) {
        lo[c] = std::max(lo[i], nodes_[c].start_byte());
        hi[c] = std::min(hi[i], nodes_[c].end_byte());
        // A range starting before the intersection never gets past an ancestor.
        if (nodes_[c].start_byte() >= lo[i])
          children.emplace_back(nodes_[c].start_byte(), static_cast<std::uint32_t>(c));
      }
      // Sorted by (start, index): the first of each start is the child order's first.
      std::sort(children.begin(), children.end());
      for (std::size_t k = 0; k < children.size(); ++k)
        if (k == 0 || children[k].first != children[k - 1].first)
          runs_.push_back(RunStart{children[k].first, static_cast<std::uint32_t>(i),
                                   children[k].second, hi[i]});
    }
    std::sort(runs_.begin(), runs_.end());
  }

  // The full-stream signature of each wanted node, written to `out` at its fragment index: for
  // node i the minimum over the shingles starting at positions i ... end_[i] - 5. In one
  // pre-order pass, each position goes to the deepest open node that it lies within by that
  // rule; a node, when it closes, passes its minimum on to its parent, whose range of positions
  // holds the child's. So every position and every node is folded once, and only the open
  // path's minima are held, where a range-minimum table holds a quarter KiB per token.
  //
  // The pass covers the wanted subtrees only, from the first wanted node to the end of the last
  // wanted subtree: a position outside goes to no node whose minimum is wanted, and no ancestor
  // of the first wanted node is wanted or below a wanted node. So a batch of fragments from one
  // part of a large file costs that part, not the file.
  void subtree_minima(std::vector<std::pair<std::uint32_t, std::uint32_t>>& wanted,
                      std::span<MinHashSignature> out) const {
    std::sort(wanted.begin(), wanted.end());
    const std::size_t n = nodes_.size();
    const std::size_t from = wanted.front().first;
    std::size_t to = from;
    for (const auto& [node, fragment] : wanted)
      to = std::max<std::size_t>(to, end_[node]);
    // By pre-order index less `from`. 1: the node is wanted; 2: it or an ancestor is, so its
    // minimum is worth making.
    std::vector<std::uint8_t> need(to - from, 0);
    for (const auto& [node, fragment] : wanted)
      need[node - from] = 3;
    for (std::size_t i = from; i < to; ++i)
      if (need[i - from] != 0)
        for (std::size_t c = i + 1; c < end_[i]; c = end_[c])
          need[c - from] |= 2;

    // The open path; minima[d] is the minimum of open[d] once `any` says it holds one (the
    // minima are kept apart so that opening a node does not clear a KiB).
    struct Open {
      std::uint32_t node;
      bool any;
    };
    std::vector<Open> open;
    std::vector<MinHashSignature> minima;
    std::string buffer;
    const auto fold_into = [&](std::size_t depth, const MinHashSignature& values) {
      if (open[depth].any) {
        fold_min(minima[depth], values);
      } else {
        minima[depth] = values;
        open[depth].any = true;
      }
    };
    const auto close = [&] {
      const std::size_t depth = open.size() - 1;
      const Open top = open.back();
      const std::uint8_t top_need = need[top.node - from];
      if (top_need & 1) {
        auto it = std::lower_bound(wanted.begin(), wanted.end(),
                                   std::pair<std::uint32_t, std::uint32_t>{top.node, 0});
        for (; it != wanted.end() && it->first == top.node; ++it)
          out[it->second] = top.any ? minima[depth] : all_max();
      }
      if (depth >= 1 && top.any && need[open[depth - 1].node - from] != 0)
        fold_into(depth - 1, minima[depth]);
      open.pop_back();
    };
    for (std::size_t p = from; p < to; ++p) {
      while (!open.empty() && end_[open.back().node] <= p)
        close();
      open.push_back(Open{static_cast<std::uint32_t>(p), false});
      if (minima.size() < open.size())
        minima.resize(open.size());
      if (p + kShingleLength > n)
        continue;
      // The open nodes are p's ancestors and p, their ends falling towards the top.
      for (std::size_t k = open.size(); k-- > 0;) {
        if (end_[open[k].node] < p + kShingleLength)
          continue;
        if (need[open[k].node - from] != 0)
          fold_into(k, lasting_shingle_values(shingle_at(p), buffer));
        break;
      }
    }
    while (!open.empty())
      close();
  }

  template <typename Keep>
  std::vector<Token> stream_of(Keep keep, bool canonical) const {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      if (keep(i))
        tokens.push_back(canonical ? canonical_token(nodes_[i].kind()) : nodes_[i].kind());
    return tokens;
  }

  static MinHashSignature range_signature(const ShingleRanges& ranges, std::size_t first,
                                          std::size_t end, const Fingerprint& fingerprint) {
    if (end - first < kShingleLength)
      return unique_signature(fingerprint);
    return ranges.range_min(first, end - kShingleLength);
  }

  void prepare_imports() {
    std::call_once(imports_once_, [this] { make_imports(); });
  }

  void make_imports() {
    const std::size_t n = nodes_.size();
    cut_.assign(n, 0);
    boilerplate_below_.assign(n, 0);
    cut_above_.assign(n, 0);
    if (language_) {
      // Each node is judged on its own: in blocks, on all threads outside a parallel loop.
      const lang::LanguageProfile& profile = lang::profile_named(*language_);
      constexpr std::size_t kJudgeBlock = 16384;
      parallel::for_each_index((n + kJudgeBlock - 1) / kJudgeBlock, [&](std::size_t block) {
        const std::size_t last = std::min(n, (block + 1) * kJudgeBlock);
        for (std::size_t i = block * kJudgeBlock; i < last; ++i) {
          const bool boilerplate = is_import_boilerplate(profile, nodes_[i]);
          boilerplate_below_[i] = boilerplate ? 1 : 0;
          cut_[i] = boilerplate || is_import_like(profile, nodes_[i].kind()) ? 1 : 0;
        }
      });
      for (std::size_t i = n; i-- > 0;)
        for (std::size_t c = i + 1; c < end_[i] && !boilerplate_below_[i]; c = end_[c])
          boilerplate_below_[i] = boilerplate_below_[c];
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = i + 1; c < end_[i]; c = end_[c])
        cut_above_[c] = cut_above_[i] || cut_[i] ? 1 : 0;
    kept_before_.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
      kept_before_[i + 1] = kept_before_[i] + (kept(i) ? 1 : 0);
  }

  bool kept(std::size_t i) const { return !cut_[i] && !cut_above_[i]; }

  // `signature` of each of the `chosen` fragments, all of which take the import-free way. In a
  // language that cuts imports only where they are (not Python), that is a file's few fragments
  // around its imports, often only the file's root: a range-minimum table of the whole import-free
  // stream for them costs several times the plain fold over their own shingles, so they are
  // folded directly unless the table is made already or their ranges add up to more than twice
  // the stream. Either way gives the same minima.
  void import_free_signatures(std::span<const Fingerprint> fragments,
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
      MinHashSignature sig = all_max();
      for (std::size_t p = 0; p + kShingleLength <= tokens.size(); ++p)
        fold_min(sig,
                 lasting_shingle_values(std::span(tokens).subspan(p, kShingleLength), buffer));
      out[r.fragment] = sig;
    }
  }

  // `range_has_import_boilerplate` from the root. Of the nodes spanning the range it reaches
  // only the outermost, but a node's answer covers its whole subtree, so asking every one of
  // them gives the same answer.
  bool range_has_boilerplate(std::uint64_t start, std::uint64_t end) {
    prepare_imports();
    const auto found = spans_of(start, end);
    return std::any_of(found.begin(), found.end(),
                       [this](const Span& span) { return boilerplate_below_[span.index] != 0; });
  }

  // None when the fragment's nodes lie inside a cut-out subtree, so that the caller takes the
  // plain way.
  std::optional<MinHashSignature> import_free_signature(const Fingerprint& fingerprint,
                                                        bool canonical) {
    const auto nodes = spanning_nodes(fingerprint.start_byte, fingerprint.end_byte);
    if (!nodes)
      return unique_signature(fingerprint);
    prepare_imports();
    // The nodes of a run are siblings: one answer for all of them.
    if (cut_above_[nodes->first])
      return std::nullopt;
    std::optional<ShingleRanges>& ranges = canonical ? canonical_free_ : free_;
    std::call_once(canonical ? canonical_free_once_ : free_once_, [&] {
      ranges.emplace(stream_of([this](std::size_t i) { return kept(i); }, canonical));
      if (!canonical)
        free_made_.store(true, std::memory_order_release);
    });
    return range_signature(*ranges, kept_before_[nodes->first], kept_before_[nodes->second],
                           fingerprint);
  }

  AstNode root_;
  std::optional<std::string_view> language_;
  std::vector<AstNode> nodes_;        // pre-order
  std::vector<std::uint32_t> end_;    // one past the last pre-order index of each subtree
  std::vector<Span> spans_;           // sorted by (start, end, index)

  // The tables below are made on first use, once, also when several threads sign at once.
  std::once_flag runs_once_;
  std::vector<RunStart> runs_; // sorted by (start, parent)

  std::once_flag imports_once_;
  std::vector<std::uint8_t> cut_;               // the node is left out with its subtree
  std::vector<std::uint8_t> cut_above_;         // some proper ancestor is left out
  std::vector<std::uint8_t> boilerplate_below_; // `contains_import_boilerplate`
  std::vector<std::uint32_t> kept_before_;      // kept nodes before each pre-order index

  std::once_flag full_once_;
  std::once_flag free_once_;
  std::atomic<bool> free_made_{false}; // `free_` is there
  std::once_flag canonical_free_once_;
  std::vector<MinHashSignature> block_minima_; // see `prepare_large_subtrees`

  std::optional<ShingleRanges> full_;
  std::optional<ShingleRanges> free_;
  std::optional<ShingleRanges> canonical_free_;
};

TreeSigner::TreeSigner(const AstNode& root, std::optional<std::string_view> language)
    : impl_(std::make_unique<Impl>(root, language)) {}
TreeSigner::~TreeSigner() = default;
TreeSigner::TreeSigner(TreeSigner&&) noexcept = default;
TreeSigner& TreeSigner::operator=(TreeSigner&&) noexcept = default;

MinHashSignature TreeSigner::signature(const Fingerprint& fingerprint) {
  return impl_->signature(fingerprint);
}

void TreeSigner::signatures(std::span<const Fingerprint> fragments,
                            std::span<MinHashSignature> out) {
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

// The bytes a fragment's unique signature is drawn from: its hash and byte range.
static std::array<std::uint8_t, 48> unique_signature_input(const Fingerprint& fingerprint) {
  std::array<std::uint8_t, 48> input{};
  std::memcpy(input.data(), fingerprint.hash.data(), 32);
  for (int i = 0; i < 8; ++i) {
    input[static_cast<std::size_t>(32 + i)] =
        static_cast<std::uint8_t>(std::uint64_t{fingerprint.start_byte} >> (8 * i));
    input[static_cast<std::size_t>(40 + i)] =
        static_cast<std::uint8_t>(std::uint64_t{fingerprint.end_byte} >> (8 * i));
  }
  return input;
}

MinHashSignature unique_signature(const Fingerprint& fingerprint) {
  const auto input = unique_signature_input(fingerprint);
  return xof_slots(input.data(), input.size());
}

bool is_unique_signature(const MinHashSignature& signature, const Fingerprint& fingerprint) {
  // The output of a shorter read is the start of the longer one's.
  const auto input = unique_signature_input(fingerprint);
  constexpr std::size_t kPrefixSlots = 8;
  std::uint8_t prefix[kPrefixSlots * sizeof(std::uint64_t)];
  xof_64(input, prefix);
  for (std::size_t k = 0; k < kPrefixSlots; ++k) {
    std::uint64_t v = 0;
    std::memcpy(&v, prefix + 8 * k, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
      v = std::byteswap(v);
    if (v != signature.slots[k])
      return false;
  }
  return signature == unique_signature(fingerprint);
}

} // namespace kovrix::core
