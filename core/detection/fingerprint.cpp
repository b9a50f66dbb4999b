#include "core/detection/fingerprint.h"

#include "core/base/parallel.h"
#include "core/base/text.h"
#include "core/lang/language.h"

#include <blake3.h>

#include <algorithm>
#include <unordered_map>

namespace kovrix::core {

using lang::AstNode;

namespace {

constexpr std::string_view kSiblingWindowTag = "__sibling_window__";

// Kept out of line so the ~2 KiB hasher lives in this frame only, not in every frame of the
// recursive walks (trees nest up to 500 levels).
[[gnu::noinline]] FingerprintHash hash_node(std::string_view kind,
                                            std::span<const FingerprintHash> child_hashes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kind.data(), kind.size());
  const std::uint8_t zero = 0;
  blake3_hasher_update(&hasher, &zero, 1);
  for (const auto& h : child_hashes)
    blake3_hasher_update(&hasher, h.data(), h.size());
  FingerprintHash out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

[[gnu::noinline]] FingerprintHash hash_window(std::span<const FingerprintHash> child_hashes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kSiblingWindowTag.data(), kSiblingWindowTag.size());
  const auto width = static_cast<std::uint32_t>(child_hashes.size());
  const std::uint8_t header[5] = {
      0, static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
      static_cast<std::uint8_t>(width >> 16), static_cast<std::uint8_t>(width >> 24)};
  blake3_hasher_update(&hasher, header, sizeof header);
  for (const auto& h : child_hashes)
    blake3_hasher_update(&hasher, h.data(), h.size());
  FingerprintHash out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// The profile of an optional language name; null without one.
const lang::LanguageProfile* profile_of(std::optional<std::string_view> language) {
  return language ? &lang::profile_named(*language) : nullptr;
}

bool suppressed_here(const AstNode& node, const lang::LanguageProfile* language, bool suppressed) {
  if (suppressed)
    return true;
  if (language &&
      (is_import_like(*language, node.kind()) || is_import_boilerplate(*language, node)))
    return true;
  return is_literal_collection(node);
}

// The node itself and the inner nodes it stands for (a literal the analysis tree holds as one
// leaf weighs what its full subtree does), so that sizes do not depend on the tree's form.
std::uint64_t own_node_count(const AstNode& node) {
  return 1 + std::uint64_t{node.inner_node_count()};
}

bool is_covered_root(const AstNode& node) {
  // The file root around one child covering the same bytes is the same fragment twice.
  return node.kind_id() == lang::kFileKindId && node.children().size() == 1 &&
         node.children()[0].start_byte() == node.start_byte() &&
         node.children()[0].end_byte() == node.end_byte();
}

// Subtree hash, node count and number of nodes of every node of a tree, by pre-order index,
// so that the window pass hashes each node once instead of once per ancestor.
struct NodeDigest {
  FingerprintHash hash{};
  std::uint64_t node_count = 0;
  std::size_t size = 0;
};

// Post-order hashing walk; emits subtree fingerprints when `out` is set and records digests
// when `table` is set.
class SubtreeWalk {
public:
  SubtreeWalk(std::uint64_t min_nodes, std::vector<Fingerprint>* out,
              const lang::LanguageProfile* language, std::vector<NodeDigest>* table)
      : min_nodes_(min_nodes), out_(out), language_(language), table_(table) {}

  SubtreeDigest visit(const AstNode& node, bool suppressed) {
    std::size_t slot = 0;
    if (table_ != nullptr) {
      slot = table_->size();
      table_->emplace_back();
    }
    const bool suppress = out_ != nullptr && suppressed_here(node, language_, suppressed);
    const std::size_t mark = scratch_.size();
    std::uint64_t count = own_node_count(node);
    for (const auto& child : node.children()) {
      const SubtreeDigest digest = visit(child, suppress);
      scratch_.push_back(digest.hash);
      count = text::sat_add(count, digest.node_count);
    }
    const FingerprintHash hash =
        hash_node(node.kind(), std::span<const FingerprintHash>(scratch_).subspan(mark));
    scratch_.resize(mark);
    if (table_ != nullptr)
      (*table_)[slot] = NodeDigest{hash, count, table_->size() - slot};
    if (out_ != nullptr && !suppress && count >= min_nodes_ && !is_covered_root(node))
      out_->push_back(
          make_fingerprint(hash, node.start_byte(), node.end_byte(), count, node.file_id()));
    return SubtreeDigest{hash, count};
  }

private:
  std::uint64_t min_nodes_;
  std::vector<Fingerprint>* out_;
  const lang::LanguageProfile* language_;
  std::vector<NodeDigest>* table_;
  std::vector<FingerprintHash> scratch_; // children's hashes of the nodes on the current path
};

void emit_windows(lang::AstChildren children, std::span<const FingerprintHash> hashes,
                  std::span<const std::uint64_t> counts, std::uint64_t min_nodes,
                  std::vector<Fingerprint>& out, const lang::LanguageProfile* language) {
  const std::size_t n = children.size();
  if (n < kMinWindowWidth)
    return;
  // A run of identical siblings (ten equal statements) would only produce windows that
  // match each other.
  if (std::all_of(hashes.begin(), hashes.end(), [&](const auto& h) { return h == hashes[0]; }))
    return;

  std::vector<std::uint64_t> prefix(n + 1, 0);
  std::vector<char> boilerplate(n, 0);
  std::vector<char> literal(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    prefix[i + 1] = text::sat_add(prefix[i], counts[i]);
    boilerplate[i] = language && is_import_boilerplate(*language, children[i]);
    literal[i] =
        children[i].kind_id() == lang::kLiteralKindId || is_literal_collection(children[i]);
  }

  for (std::size_t width = kMinWindowWidth; width <= std::min(kMaxWindowWidth, n); ++width) {
    for (std::size_t l = 0; l + width <= n; ++l) {
      const auto first = static_cast<std::ptrdiff_t>(l);
      const auto last = static_cast<std::ptrdiff_t>(l + width);
      if (std::any_of(boilerplate.begin() + first, boilerplate.begin() + last,
                      [](char b) { return b != 0; }))
        continue;
      if (std::all_of(literal.begin() + first, literal.begin() + last,
                      [](char b) { return b != 0; }))
        continue;
      const std::uint64_t nodes = text::sat_sub(prefix[l + width], prefix[l]);
      if (nodes < min_nodes)
        continue;
      out.push_back(make_fingerprint(hash_window(hashes.subspan(l, width)),
                                     children[l].start_byte(), children[l + width - 1].end_byte(),
                                     nodes, children[l].file_id()));
    }
  }
}

class WindowWalk {
public:
  WindowWalk(const std::vector<NodeDigest>& table, std::uint64_t min_nodes,
             std::vector<Fingerprint>& out, const lang::LanguageProfile* language)
      : table_(table), min_nodes_(min_nodes), out_(out), language_(language) {}

  void visit(const AstNode& node, std::size_t index, bool suppressed) {
    const bool suppress = suppressed_here(node, language_, suppressed);
    if (!suppress && node.children().size() >= kMinWindowWidth) {
      std::vector<FingerprintHash> hashes;
      std::vector<std::uint64_t> counts;
      hashes.reserve(node.children().size());
      counts.reserve(node.children().size());
      for (std::size_t child = index + 1, k = 0; k < node.children().size(); ++k) {
        hashes.push_back(table_[child].hash);
        counts.push_back(table_[child].node_count);
        child += table_[child].size;
      }
      emit_windows(node.children(), hashes, counts, min_nodes_, out_, language_);
    }
    std::size_t child = index + 1;
    for (const auto& c : node.children()) {
      visit(c, child, suppress);
      child += table_[child].size;
    }
  }

private:
  const std::vector<NodeDigest>& table_;
  std::uint64_t min_nodes_;
  std::vector<Fingerprint>& out_;
  const lang::LanguageProfile* language_;
};

bool all_children(const AstNode& node, auto&& pred) {
  const lang::AstChildren children = node.children();
  return std::all_of(children.begin(), children.end(), pred);
}

// The fingerprints of a large tree on all threads. The tree is cut into subtrees of at most
// `kTaskNodes` nodes ("tasks"), each the child of a node too large to be one (the "top" nodes,
// the root among them). Each task is walked as the whole tree would be, into lists of its own:
// its subtree fingerprints (post-order) and its windows (pre-order of parents). The top nodes are
// then walked in the same orders, each task's lists spliced in where its root comes, so the
// result is exactly the sequential one, whatever the number of threads.
class SplitFingerprints {
public:
  SplitFingerprints(std::uint64_t min_nodes, const lang::LanguageProfile* language)
      : min_nodes_(min_nodes), language_(language) {}

  // Empty when the tree is small enough for one thread.
  std::optional<std::vector<Fingerprint>> run(const AstNode& root) {
    if (count(root) <= kTaskNodes)
      return std::nullopt;
    plan(root, /*suppressed=*/false);
    std::vector<std::size_t> by_size(tasks_.size());
    for (std::size_t t = 0; t < tasks_.size(); ++t)
      by_size[t] = t;
    // Largest first, so that no large task starts last.
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
      return tasks_[a].nodes > tasks_[b].nodes;
    });
    parallel::for_each_index(tasks_.size(), [&](std::size_t k) {
      Task& task = tasks_[by_size[k]];
      std::vector<NodeDigest> table;
      task.digest = SubtreeWalk(min_nodes_, &task.subtrees, language_, &table)
                        .visit(task.node, task.suppressed);
      WindowWalk(table, min_nodes_, task.windows, language_).visit(task.node, 0, task.suppressed);
    });
    std::vector<Fingerprint> out;
    std::size_t total = 0;
    for (const Task& task : tasks_)
      total += task.subtrees.size() + task.windows.size();
    out.reserve(total + top_.size() * 64);
    subtrees(root, /*suppressed=*/false, out);
    windows(root, /*suppressed=*/false, out);
    return out;
  }

private:
  static constexpr std::uint64_t kTaskNodes = 16384;

  struct Task {
    AstNode node;
    bool suppressed = false; // as its parent passes it on
    std::uint64_t nodes = 0;
    SubtreeDigest digest;
    std::vector<Fingerprint> subtrees;
    std::vector<Fingerprint> windows;
  };

  // The subtree's node count; nodes over `kTaskNodes` are noted as top nodes, with the counts of
  // their children.
  std::uint64_t count(const AstNode& node) {
    std::uint64_t n = own_node_count(node);
    const std::size_t mark = child_counts_.size();
    for (const auto& child : node.children()) {
      const std::uint64_t c = count(child);
      child_counts_.emplace_back(child.index(), c);
      n += c;
    }
    if (n > kTaskNodes) {
      top_.emplace(node.index(), SubtreeDigest{{}, n});
      for (std::size_t k = mark; k < child_counts_.size(); ++k)
        counted_.insert(child_counts_[k]);
    }
    child_counts_.resize(mark);
    return n;
  }

  void plan(const AstNode& node, bool suppressed) {
    const bool suppress = suppressed_here(node, language_, suppressed);
    for (const auto& child : node.children()) {
      if (top_.contains(child.index())) {
        plan(child, suppress);
      } else {
        task_of_.emplace(child.index(), tasks_.size());
        tasks_.push_back(Task{child, suppress, counted_.at(child.index()), {}, {}, {}});
      }
    }
  }

  // As `SubtreeWalk::visit` over a top node.
  SubtreeDigest subtrees(const AstNode& node, bool suppressed, std::vector<Fingerprint>& out) {
    const bool suppress = suppressed_here(node, language_, suppressed);
    std::vector<FingerprintHash> hashes;
    std::uint64_t count = own_node_count(node);
    for (const auto& child : node.children()) {
      SubtreeDigest digest;
      if (const auto it = task_of_.find(child.index()); it != task_of_.end()) {
        Task& task = tasks_[it->second];
        out.insert(out.end(), task.subtrees.begin(), task.subtrees.end());
        std::vector<Fingerprint>().swap(task.subtrees);
        digest = task.digest;
      } else {
        digest = subtrees(child, suppress, out);
      }
      hashes.push_back(digest.hash);
      count = text::sat_add(count, digest.node_count);
    }
    const FingerprintHash hash = hash_node(node.kind(), hashes);
    top_[node.index()] = SubtreeDigest{hash, count};
    if (!suppress && count >= min_nodes_ && !is_covered_root(node))
      out.push_back(
          make_fingerprint(hash, node.start_byte(), node.end_byte(), count, node.file_id()));
    return SubtreeDigest{hash, count};
  }

  // As `WindowWalk::visit` over a top node.
  void windows(const AstNode& node, bool suppressed, std::vector<Fingerprint>& out) {
    const bool suppress = suppressed_here(node, language_, suppressed);
    if (!suppress && node.children().size() >= kMinWindowWidth) {
      std::vector<FingerprintHash> hashes;
      std::vector<std::uint64_t> counts;
      for (const auto& child : node.children()) {
        const auto task = task_of_.find(child.index());
        const SubtreeDigest& digest =
            task != task_of_.end() ? tasks_[task->second].digest : top_.at(child.index());
        hashes.push_back(digest.hash);
        counts.push_back(digest.node_count);
      }
      emit_windows(node.children(), hashes, counts, min_nodes_, out, language_);
    }
    for (const auto& child : node.children()) {
      if (const auto it = task_of_.find(child.index()); it != task_of_.end()) {
        Task& task = tasks_[it->second];
        out.insert(out.end(), task.windows.begin(), task.windows.end());
        std::vector<Fingerprint>().swap(task.windows);
      } else {
        windows(child, suppress, out);
      }
    }
  }

  std::uint64_t min_nodes_;
  const lang::LanguageProfile* language_;
  std::unordered_map<std::uint32_t, SubtreeDigest> top_;     // by record index
  std::unordered_map<std::uint32_t, std::size_t> task_of_;   // task root's record index -> task
  std::unordered_map<std::uint32_t, std::uint64_t> counted_; // a top node's child -> its nodes
  std::vector<std::pair<std::uint32_t, std::uint64_t>> child_counts_; // on the counting path
  std::vector<Task> tasks_;                                           // in pre-order of their roots
};

} // namespace

std::vector<Fingerprint> fingerprint_tree(const AstNode& root, std::uint64_t min_nodes,
                                          std::optional<std::string_view> language) {
  const lang::LanguageProfile* profile = profile_of(language);
  // Inside a parallel loop (a file among many) there are no threads to spare.
  if (!parallel::in_worker() && parallel::thread_count() > 1)
    if (auto split = SplitFingerprints(min_nodes, profile).run(root)) {
      split->shrink_to_fit();
      return std::move(*split);
    }
  std::vector<Fingerprint> out;
  std::vector<NodeDigest> table;
  SubtreeWalk(min_nodes, &out, profile, &table).visit(root, /*suppressed=*/false);
  WindowWalk(table, min_nodes, out, profile).visit(root, 0, /*suppressed=*/false);
  // The list is kept with its file for the whole run: without the slack doubling left in it.
  out.shrink_to_fit();
  return out;
}

SubtreeDigest fingerprint_subtrees(const AstNode& node, std::uint64_t min_nodes,
                                   std::vector<Fingerprint>& out,
                                   std::optional<std::string_view> language, bool suppressed) {
  return SubtreeWalk(min_nodes, &out, profile_of(language), nullptr).visit(node, suppressed);
}

void fingerprint_sibling_windows(const AstNode& node, std::uint64_t min_nodes,
                                 std::vector<Fingerprint>& out,
                                 std::optional<std::string_view> language, bool suppressed) {
  std::vector<NodeDigest> table;
  SubtreeWalk(0, nullptr, nullptr, &table).visit(node, false);
  WindowWalk(table, min_nodes, out, profile_of(language)).visit(node, 0, suppressed);
}

void hash_sibling_windows(lang::AstChildren children, std::uint64_t min_nodes,
                          std::vector<Fingerprint>& out, std::optional<std::string_view> language) {
  std::vector<FingerprintHash> hashes;
  std::vector<std::uint64_t> counts;
  for (const auto& child : children) {
    const SubtreeDigest digest = SubtreeWalk(0, nullptr, nullptr, nullptr).visit(child, false);
    hashes.push_back(digest.hash);
    counts.push_back(digest.node_count);
  }
  emit_windows(children, hashes, counts, min_nodes, out, profile_of(language));
}

FingerprintHash subtree_hash(const AstNode& node) {
  return SubtreeWalk(0, nullptr, nullptr, nullptr).visit(node, false).hash;
}

std::uint64_t subtree_node_count(const AstNode& node) {
  std::uint64_t count = own_node_count(node);
  for (const auto& child : node.children())
    count = text::sat_add(count, subtree_node_count(child));
  return count;
}

static void collect_import_ranges(const AstNode& node, const lang::LanguageProfile& profile,
                                  std::vector<ImportRange>& out) {
  if (is_import_like(profile, node.kind())) {
    out.push_back(
        ImportRange{std::string(profile.name), node.start_byte(), node.end_byte(), node.file_id()});
    return;
  }
  for (const auto& child : node.children())
    collect_import_ranges(child, profile, out);
}

void collect_import_ranges(const AstNode& node, std::string_view language,
                           std::vector<ImportRange>& out) {
  collect_import_ranges(node, lang::profile_named(language), out);
}

bool is_import_like(const lang::LanguageProfile& language, std::string_view kind) {
  return std::find(language.import_kinds.begin(), language.import_kinds.end(), kind) !=
         language.import_kinds.end();
}

bool is_import_like(std::string_view language, std::string_view kind) {
  return is_import_like(lang::profile_named(language), kind);
}

bool is_import_boilerplate(const lang::LanguageProfile& language, const AstNode& node) {
  if (is_import_like(language, node.kind()))
    return true;
  if (language.hide.reexports_are_import_boilerplate && node.kind() == "export_statement") {
    const auto is_export_part = [](const AstNode& c) {
      return c.kind() == "namespace_export" || c.kind() == "export_clause";
    };
    const lang::AstChildren children = node.children();
    if (std::any_of(children.begin(), children.end(), is_export_part) &&
        all_children(node, [&](const AstNode& c) {
          return is_export_part(c) || c.kind_id() == lang::kLiteralKindId;
        }))
      return true;
  }
  if (language.hide.prologue_is_import_boilerplate && is_prologue(language, node))
    return true;
  return !node.children().empty() &&
         all_children(node, [&](const AstNode& c) { return is_import_boilerplate(language, c); });
}

bool is_import_boilerplate(std::string_view language, const AstNode& node) {
  return is_import_boilerplate(lang::profile_named(language), node);
}

bool is_prologue(const lang::LanguageProfile& language, const AstNode& node) {
  if (node.kind() == "expression_statement")
    return !node.children().empty() &&
           all_children(node, [](const AstNode& c) { return c.kind_id() == lang::kLiteralKindId; });
  if (node.kind() != "block" && node.kind() != "if_statement")
    return false;
  if (node.children().empty())
    return false;
  return all_children(node, [&](const AstNode& c) {
    if (c.kind_id() == lang::kLiteralKindId || c.kind_id() == lang::kIdentKindId)
      return true;
    if (is_import_like(language, c.kind()) || is_prologue(language, c))
      return true;
    return !c.children().empty() &&
           all_children(c, [&](const AstNode& g) { return is_import_boilerplate(language, g); });
  });
}

bool is_literal_collection(const AstNode& node) {
  const std::string_view k = node.kind();
  if (k != "set" && k != "pair" && k != "list" && k != "tuple" && k != "dictionary")
    return false;
  return !node.children().empty() && all_children(node, [](const AstNode& c) {
    return c.kind_id() == lang::kLiteralKindId || is_literal_collection(c);
  });
}

} // namespace kovrix::core
