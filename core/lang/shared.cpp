#include "core/lang/shared.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kovrix::core::lang {

// Every analysed file's tree is held for the whole run: a node must stay this small.
static_assert(sizeof(AstRecord) == 16);
static_assert(std::random_access_iterator<AstChildren::iterator>);

namespace detail {
// Zero-initialised, so the untouched bulk of the table costs neither file size nor memory.
std::string_view kind_texts[kKindCapacity];
} // namespace detail

namespace {

constexpr std::uint32_t kMinAbi = 13;
constexpr std::uint32_t kMaxAbi = 15;

// The process's kind table. Ids are handed out under `shared_intern_mutex`; an id's text is written
// before the id leaves the lock, so readers that got the id look its text up without one.
std::mutex& shared_intern_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by shared_intern_mutex(). Keys view the leaked copies in detail::kind_texts.
std::unordered_map<std::string_view, KindId>& shared_interned_ids() {
  static std::unordered_map<std::string_view, KindId> ids{
      {kFileKind, kFileKindId}, {kIdentKind, kIdentKindId}, {kLiteralKind, kLiteralKindId}};
  return ids;
}

std::atomic<std::uint32_t> shared_kind_count{3};

// The placeholder kinds hold their fixed ids from the start.
[[maybe_unused]] const bool shared_placeholders_seeded = [] {
  detail::kind_texts[kFileKindId] = kFileKind;
  detail::kind_texts[kIdentKindId] = kIdentKind;
  detail::kind_texts[kLiteralKindId] = kLiteralKind;
  return true;
}();

} // namespace

std::optional<std::string_view> normalise_kind(std::string_view kind, KindList dropped,
                                               KindList idents, KindList literals) {
  for (const auto k : dropped)
    if (k == kind)
      return std::nullopt;
  for (const auto k : idents)
    if (k == kind)
      return kIdentKind;
  for (const auto k : literals)
    if (k == kind)
      return kLiteralKind;
  return kind;
}

static bool listed(KindList kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

KindTable::KindTable(const TSLanguage* grammar, KindList dropped, KindList idents,
                     KindList literals, KindList literal_like, KindList comment_containers)
    : dropped_(dropped), idents_(idents), literals_(literals), literal_like_(literal_like),
      comment_containers_(comment_containers) {
  // Symbol names are static text of the grammar, so the table may point into them.
  const std::uint32_t count = ts_language_symbol_count(grammar);
  by_symbol_.reserve(count);
  ids_by_symbol_.reserve(count);
  flags_by_symbol_.reserve(count);
  for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
    const char* name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(symbol));
    const auto kind = normalise_kind(name ? name : "", dropped, idents, literals);
    by_symbol_.push_back(kind);
    std::uint8_t flags = 0;
    if (kind && (*kind == kLiteralKind || listed(literal_like, *kind)))
      flags |= kAnalysisLeaf;
    if (kind && listed(comment_containers, *kind))
      flags |= kCommentContainer;
    flags_by_symbol_.push_back(flags);
    if (!kind) {
      ids_by_symbol_.emplace_back();
      continue;
    }
    const auto id = intern_kind(*kind);
    // Caches may only fill the table up to a margin far above every grammar's kinds together.
    assert(id && "kind table full");
    ids_by_symbol_.push_back(id);
  }
}

std::optional<std::string_view> KindTable::kind_of(TSSymbol symbol) const {
  return symbol < by_symbol_.size() ? by_symbol_[symbol] : std::nullopt;
}

std::uint8_t KindTable::flags_of(TSNode node) const {
  const TSSymbol symbol = ts_node_symbol(node);
  // The runtime's error symbols are neither literals nor containers.
  return symbol < flags_by_symbol_.size() ? flags_by_symbol_[symbol] : 0;
}

bool KindTable::is_analysis_leaf(TSNode node) const {
  return (flags_of(node) & kAnalysisLeaf) != 0;
}

bool KindTable::is_comment_container(TSNode node) const {
  return (flags_of(node) & kCommentContainer) != 0;
}

std::string incompatible_version_text(std::uint32_t version) {
  return "Incompatible language version " + std::to_string(version) + ". Expected minimum " +
         std::to_string(kMinAbi) + ", maximum " + std::to_string(kMaxAbi);
}

std::optional<KindId> KindTable::kind_id_of(TSNode node) const {
  const TSSymbol symbol = ts_node_symbol(node);
  if (symbol < ids_by_symbol_.size())
    return ids_by_symbol_[symbol];
  // The runtime's own error symbols lie past the grammar's; their names are static too.
  const auto kind = normalise_kind(ts_node_type(node), dropped_, idents_, literals_);
  if (!kind)
    return std::nullopt;
  return intern_kind(*kind);
}

CoreResult<TreePtr> parse_source(std::string_view language_name, const TSLanguage* grammar,
                                 std::string_view source) {
  // The version is read before the grammar is handed to the runtime, so a
  // grammar from an incompatible generator is refused without the runtime ever
  // touching its tables.
  const std::uint32_t abi = ts_language_abi_version(grammar);
  if (abi < kMinAbi || abi > kMaxAbi)
    return std::unexpected(CoreError::grammar_load(language_name, incompatible_version_text(abi)));
  ParserPtr parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar))
    return std::unexpected(CoreError::grammar_load(language_name, incompatible_version_text(abi)));
  TreePtr tree(ts_parser_parse_string_encoding(parser.get(), nullptr, source.data(),
                                               static_cast<std::uint32_t>(source.size()),
                                               TSInputEncodingUTF8));
  if (!tree)
    return std::unexpected(CoreError::parse_failed(language_name));
  return tree;
}

namespace {

// A comment container none of whose named children is kept.
bool holds_nothing_kept(TSNode node, const KindTable& kinds) {
  const std::uint32_t count = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i)
    if (kinds.kind_id_of(ts_node_named_child(node, i)))
      return false;
  return true;
}

// Below this the walk stands inside no analysis leaf.
constexpr std::uint64_t kOutsideLeaf = std::numeric_limits<std::uint64_t>::max();

std::uint32_t clamp_count(std::uint64_t count) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// Builds the kept named descendants of `top` into the builder's open node (the node of `top`),
// `top` standing at depth 0. `lo` and `hi` take the smallest start and the largest end of the
// kept children of `top`. When `top` is itself an analysis leaf nothing is built: its inner
// node count is added to `top_inner`.
std::optional<CoreError> build_below(TSNode top, const KindTable& kinds, TreeForm form,
                                     std::string_view language_name, AstTreeBuilder& builder,
                                     std::uint32_t& lo, std::uint32_t& hi, bool top_is_leaf,
                                     std::uint64_t& top_inner) {
  // One cursor walks the tree; the builder holds the nodes still open, so nesting depth costs
  // heap, not native stack. Every level the cursor stands below `top` is a kept node.
  Cursor cursor(top);
  TSTreeCursor* c = cursor.get();
  if (!ts_tree_cursor_goto_first_child(c))
    return std::nullopt;
  std::uint64_t depth = 1;
  // The depth of the analysis leaf whose insides the walk is in. They are walked as the full
  // tree's nodes would be, for the depth limit (so both forms of a tree fail alike) and to count
  // the nodes the full tree keeps there, which the leaf stands for in every size.
  std::uint64_t leaf_depth = top_is_leaf ? 0 : kOutsideLeaf;
  std::uint64_t inner = 0;
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(c);
    if (ts_node_is_named(node)) {
      if (depth > kAstDepthLimit)
        return CoreError::ast_too_deep(language_name, kAstDepthLimit);
      auto kind = kinds.kind_id_of(node);
      if (kind && kinds.is_comment_container(node) && holds_nothing_kept(node, kinds)) {
        // Goes with its comments, which the depth limit still counts.
        if (depth == kAstDepthLimit && ts_node_named_child_count(node) > 0)
          return CoreError::ast_too_deep(language_name, kAstDepthLimit);
        kind.reset();
      }
      if (kind) {
        const bool descend = ts_tree_cursor_goto_first_child(c);
        if (leaf_depth == kOutsideLeaf) {
          const std::uint32_t start = ts_node_start_byte(node);
          const std::uint32_t end = ts_node_end_byte(node);
          if (depth == 1) {
            lo = std::min(lo, start);
            hi = std::max(hi, end);
          }
          builder.open(*kind, start, end);
          if (form == TreeForm::Analysis && kinds.is_analysis_leaf(node)) {
            // Stays open, without children, until the walk leaves its insides.
            inner = 0;
            if (descend)
              leaf_depth = depth;
            else
              builder.close();
          } else if (!descend) {
            builder.close();
          }
        } else {
          ++inner;
        }
        if (descend) {
          ++depth;
          continue;
        }
      }
    }
    // Next sibling, or climb, closing each kept node we leave.
    while (!ts_tree_cursor_goto_next_sibling(c)) {
      if (!ts_tree_cursor_goto_parent(c) || --depth == 0) {
        if (top_is_leaf)
          top_inner += inner;
        return std::nullopt;
      }
      if (leaf_depth == kOutsideLeaf) {
        builder.close();
      } else if (depth == leaf_depth) {
        builder.close(clamp_count(inner));
        leaf_depth = kOutsideLeaf;
      }
    }
  }
}

} // namespace

CoreResult<AstTree> build_ast(const TSTree* tree, std::uint32_t file_id, const KindTable& kinds,
                              std::string_view language_name, TreeForm form) {
  const TSNode root = ts_tree_root_node(tree);
  AstTreeBuilder builder(file_id);
  // Every kept node is a visible node of the raw tree, whose count the tree holds: room for them
  // all at once spares the copies of a growing array beside the raw tree, the largest part of a
  // bundle's parse. What the normaliser drops is only reserved, never written. A smaller file's
  // array grows for less than that room costs: it counts the nodes dropped as well, and a
  // reservation past the C allocator's mapping threshold is a mapping of its own per file.
  if (ts_node_end_byte(root) >= kOwnArenaSourceBytes)
    builder.reserve(ts_node_descendant_count(root));
  builder.open(kFileKindId, ts_node_start_byte(root), ts_node_end_byte(root));
  // The root spans its kept children when it has any.
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t hi = 0;
  std::uint64_t no_inner = 0;
  if (auto failed = build_below(root, kinds, form, language_name, builder, lo, hi,
                                /*top_is_leaf=*/false, no_inner))
    return std::unexpected(std::move(*failed));
  if (lo <= hi)
    builder.set_range(lo, hi);
  builder.close();
  return builder.finish_keeping_slack();
}

std::optional<AstTree> build_ast_of_node(TSNode node, std::uint32_t file_id, const KindTable& kinds,
                                         TreeForm form) {
  if (ts_node_is_null(node))
    return std::nullopt;
  const auto kind = kinds.kind_id_of(node);
  if (!kind)
    return std::nullopt;
  AstTreeBuilder builder(file_id);
  builder.open(*kind, ts_node_start_byte(node), ts_node_end_byte(node));
  const bool leaf = form == TreeForm::Analysis && kinds.is_analysis_leaf(node);
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t hi = 0;
  std::uint64_t inner = 0;
  if (build_below(node, kinds, form, "", builder, lo, hi, leaf, inner))
    return std::nullopt;
  builder.close(clamp_count(inner));
  return builder.finish();
}

std::optional<AstNode> innermost_node_covering(std::uint64_t start, std::uint64_t end,
                                               AstNode node) {
  const auto covers = [&](AstNode n) { return n.start_byte() <= start && n.end_byte() >= end; };
  if (!covers(node))
    return std::nullopt;
  // A child that covers the range yields at least itself, so the first covering child decides
  // each level and the descent needs no backtracking.
  AstNode current = node;
  for (;;) {
    const AstChildren children = current.children();
    const auto next = std::find_if(children.begin(), children.end(), covers);
    if (next == children.end())
      return current;
    current = *next;
  }
}

std::optional<KindId> intern_kind(std::string_view text, std::uint32_t limit) {
  // Each thread remembers the ids it has seen, so a walk that interns a kind per node takes the
  // lock once per distinct kind.
  thread_local std::unordered_map<std::string_view, KindId> seen;
  if (const auto it = seen.find(text); it != seen.end())
    return it->second;
  const std::lock_guard lock(shared_intern_mutex());
  auto& ids = shared_interned_ids();
  if (const auto it = ids.find(text); it != ids.end()) {
    seen.emplace(it->first, it->second);
    return it->second;
  }
  const std::uint32_t count = shared_kind_count.load(std::memory_order_relaxed);
  if (count >= std::min(limit, kKindCapacity))
    return std::nullopt;
  // Texts are deliberately leaked: a kind lives as long as the process.
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  const std::string_view kept(copy, text.size());
  detail::kind_texts[count] = kept;
  ids.emplace(kept, count);
  shared_kind_count.store(count + 1, std::memory_order_release);
  seen.emplace(kept, count);
  return count;
}

AstTreeBuilder::AstTreeBuilder(std::uint32_t file_id) {
  tree_.file_id_ = file_id;
  // Slot 0 is the root's, filled in by `finish`.
  tree_.records_.resize(1);
}

void AstTreeBuilder::open(KindId kind, std::uint32_t start_byte, std::uint32_t end_byte) {
  if (levels_.size() < depth_ + 2)
    levels_.resize(depth_ + 2);
  assert(kind < kKindCapacity && "kind id out of range");
  levels_[depth_].push_back(AstRecord{.first_child = 0,
                                      .start_byte = start_byte,
                                      .end_byte = end_byte,
                                      .kind = static_cast<std::uint16_t>(kind),
                                      .child_count = 0});
  ++depth_;
}

void AstTreeBuilder::set_range(std::uint32_t start_byte, std::uint32_t end_byte) {
  assert(depth_ > 0 && "no open node");
  AstRecord& node = levels_[depth_ - 1].back();
  node.start_byte = start_byte;
  node.end_byte = end_byte;
}

void AstTreeBuilder::close(std::uint32_t inner_nodes) {
  assert(depth_ > 0 && "no open node");
  std::vector<AstRecord>& children = levels_[depth_];
  AstRecord& node = levels_[depth_ - 1].back();
  if (children.empty()) {
    node.child_count = 0;
    node.first_child = inner_nodes;
    --depth_;
    return;
  }
  assert(inner_nodes == 0 && "a node with children holds its nodes");
  if (children.size() >= kManyChildren) {
    tree_.records_.push_back(AstRecord{.first_child = static_cast<std::uint32_t>(children.size())});
    ++tree_.count_records_;
    node.child_count = kManyChildren;
  } else {
    node.child_count = static_cast<std::uint16_t>(children.size());
  }
  node.first_child = static_cast<std::uint32_t>(tree_.records_.size());
  tree_.records_.insert(tree_.records_.end(), children.begin(), children.end());
  children.clear();
  --depth_;
}

bool AstTree::set_inner_node_count(AstNode node, std::uint32_t count) {
  AstRecord& record = records_[node.index()];
  if (record.child_count != 0)
    return false;
  record.first_child = count;
  return true;
}

void AstTreeBuilder::reserve(std::size_t nodes) {
  tree_.records_.reserve(nodes);
}

AstTree AstTreeBuilder::finish_keeping_slack() {
  assert(depth_ == 0 && !levels_.empty() && levels_[0].size() == 1 && "not one closed root");
  tree_.records_[0] = levels_[0][0];
  levels_.clear();
  return std::move(tree_);
}

AstTree AstTreeBuilder::finish() {
  AstTree tree = finish_keeping_slack();
  // The tree is kept for the whole run: without the slack doubling left in it.
  tree.drop_slack();
  return tree;
}

} // namespace kovrix::core::lang
