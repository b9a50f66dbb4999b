/*
 * Turns a reported cluster of copies into statement runs in a fresh raw parse that a refactoring
 * can replace. The path runs from refactorable_occurrences, which drops unsuitable clusters,
 * through merge_sites, which yields sorted ranges within one file, to statement_runs, which maps
 * each range onto tree nodes and checks that all copies share a scope. Nothing is kept between
 * calls, and a step that cannot be completed answers with an empty optional rather than a partial
 * list. The remaining functions compare the text of copies or find their nodes in the normalised
 * tree.
 */
#include "core/refactor/sites.h"

#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/refactor/node_range.h"
#include "core/report/bucket.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

namespace kovrix::core::refactor {

namespace {

bool is_visible(const report::ReportOccurrence& occ) {
  return !occ.hidden;
}

} // namespace

// Needs a site with at least one statement, since front() and back() on an empty vector are
// undefined. Sites built by site_statement_run meet this, because every run they come from has at
// least one node.
SiteRange statement_span(const MergeSite& site) {
  return SiteRange{start_of(site.statements.front()), end_of(site.statements.back())};
}

std::vector<SiteRange> statement_spans(std::span<const MergeSite> sites) {
  std::vector<SiteRange> spans;
  spans.reserve(sites.size());
  for (const MergeSite& site : sites)
    spans.push_back(statement_span(site));
  return spans;
}

// Hidden occurrences are left out before their path is keyed, so a cluster with two visible copies
// in one file and a hidden one in another counts as 1.
std::size_t distinct_file_count(const report::ReportCluster& cluster) {
  std::unordered_set<paths::PathKey, paths::PathKeyHash> files;
  for (const auto& occ : cluster.occurrences)
    if (is_visible(occ))
      files.insert(paths::PathKey(occ.path));
  return files.size();
}

std::optional<std::vector<const report::ReportOccurrence*>>
refactorable_occurrences(const report::ReportCluster& cluster) {
  switch (cluster.clone_bucket()) {
  case report::CloneBucket::Identical:
  case report::CloneBucket::NearlyIdentical:
  case report::CloneBucket::StructuralOnly:
    break;
  case report::CloneBucket::LooselySimilar:
  case report::CloneBucket::SameBehavior:
    return std::nullopt;
  }
  // A truncated list hides copies the edit would have to change as well.
  if (cluster.occurrences_truncated)
    return std::nullopt;
  // The list may hold zero or one entry even when the cluster is accepted, so a caller that needs
  // a pair has to check the size, as merge_sites does.
  std::vector<const report::ReportOccurrence*> out;
  for (const auto& occ : cluster.occurrences)
    if (is_visible(occ))
      out.push_back(&occ);
  return out;
}

std::optional<std::vector<SiteRange>> merge_sites(const report::ReportCluster& cluster) {
  const auto occurrences = refactorable_occurrences(cluster);
  if (!occurrences || occurrences->size() < 2)
    return std::nullopt;
  const paths::PathKey file(occurrences->front()->path);
  std::vector<SiteRange> ranges;
  ranges.reserve(occurrences->size());
  for (const auto* occ : *occurrences) {
    if (paths::PathKey(occ->path) != file)
      return std::nullopt;
    ranges.push_back(SiteRange{occ->start_byte, occ->end_byte});
  }
  // Sorting by start lets the loop below find overlaps by looking at neighbours only. For example,
  // [10,20) and [20,30) pass because 20 is not below 20, while [10,25) and [20,30) are refused
  // because 20 is below 25.
  std::sort(ranges.begin(), ranges.end(), [](const SiteRange& a, const SiteRange& b) {
    return a.start_byte != b.start_byte ? a.start_byte < b.start_byte : a.end_byte < b.end_byte;
  });
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].start_byte < ranges[i - 1].end_byte)
      return std::nullopt;
  return ranges;
}

// Refusing an empty container here keeps StatementRun::statements from being empty, which
// statement_span relies on.
static std::optional<StatementRun> whole_container(TSNode container) {
  auto statements = named_children(container);
  if (statements.empty())
    return std::nullopt;
  return StatementRun{container, std::move(statements)};
}

std::optional<StatementRun> function_body_run(TSNode function, const lang::ScopeTables& scopes) {
  auto node = lang::field_child(function, "body");
  if (!node)
    return std::nullopt;
  // Bodies are often wrapped (a Dart function body around its block, an expression-bodied
  // member); two steps through single-child wrappers reach the block without guessing further.
  for (int step = 0; step <= 2; ++step) {
    // Step 0 tests the body itself, step 1 its only named child and step 2 that child's only named
    // child. A wrapper with two named children ends the search, as there is no single block to
    // follow.
    if (lang::kind_in(*node, scopes.statement_containers))
      return whole_container(*node);
    if (step == 2 || ts_node_named_child_count(*node) != 1)
      return std::nullopt;
    *node = ts_node_named_child(*node, 0);
  }
  return std::nullopt;
}

// The container test comes first, so a whole block yields all its statements, while a node that is
// neither a container nor a function counts only as a run of one beneath a container.
std::optional<StatementRun> statement_run_of_node(TSNode node, const lang::ScopeTables& scopes) {
  if (lang::kind_in(node, scopes.statement_containers))
    return whole_container(node);
  if (lang::kind_in(node, scopes.function_kinds))
    return function_body_run(node, scopes);
  const TSNode parent = ts_node_parent(node);
  if (!ts_node_is_null(parent) && lang::kind_in(parent, scopes.statement_containers))
    return StatementRun{parent, {node}};
  return std::nullopt;
}

// The run of a node larger than the site: a function whose body lies inside the site, or the
// container statements from the one starting at `start` to the one ending at `end`.
static std::optional<StatementRun> run_inside(TSNode node, SiteRange range,
                                              const lang::ScopeTables& scopes) {
  if (lang::kind_in(node, scopes.function_kinds)) {
    // The body has to lie wholly inside the range; a range that covers only part of it does not
    // stand for the function.
    const auto body = lang::field_child(node, "body");
    if (!body || start_of(*body) < range.start_byte || end_of(*body) > range.end_byte)
      return std::nullopt;
    return function_body_run(node, scopes);
  }
  if (!lang::kind_in(node, scopes.statement_containers))
    return std::nullopt;
  const auto children = named_children(node);
  // Both ends must meet a child boundary exactly. With children [0,5), [6,10) and [11,20), the
  // range 6 to 20 gives the last two, and 7 to 20 gives none. The order check below rejects an
  // empty range between touching children, where the child ending there precedes the one starting
  // there.
  const auto first = std::find_if(children.begin(), children.end(),
                                  [&](TSNode c) { return start_of(c) == range.start_byte; });
  const auto last = std::find_if(children.begin(), children.end(),
                                 [&](TSNode c) { return end_of(c) == range.end_byte; });
  if (first == children.end() || last == children.end() || last < first)
    return std::nullopt;
  return StatementRun{node, std::vector<TSNode>(first, last + 1)};
}

static std::optional<StatementRun> run_of_range(TSNode root, SiteRange range,
                                                const lang::ScopeTables& scopes) {
  // tree-sitter offsets are 32-bit; a range past them cannot match any node.
  constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
  if (range.start_byte > kMaxOffset || range.end_byte > kMaxOffset)
    return std::nullopt;
  // This returns the smallest named node spanning the range, which may be larger than the range
  // itself. Only an exact match goes on to statement_run_of_node; a larger node is searched by
  // run_inside.
  TSNode node =
      ts_node_named_descendant_for_byte_range(root, static_cast<std::uint32_t>(range.start_byte),
                                              static_cast<std::uint32_t>(range.end_byte));
  if (ts_node_is_null(node))
    return std::nullopt;
  if (start_of(node) != range.start_byte || end_of(node) != range.end_byte)
    return run_inside(node, range, scopes);
  if (auto run = statement_run_of_node(node, scopes))
    return run;
  // The smallest node may be an expression that fills its statement (a call that is a whole
  // expression statement): climb through the ancestors of the same range.
  for (TSNode parent = ts_node_parent(node);
       !ts_node_is_null(parent) && start_of(parent) == start_of(node) &&
       end_of(parent) == end_of(node);
       parent = ts_node_parent(node))
    node = parent;
  return statement_run_of_node(node, scopes);
}

// The search starts at the parent, so `from` is not its own scope. The separate test of the root
// matters when `from` is the root, which has no parent to visit.
static std::optional<TSNode> enclosing_scope_of(TSNode root, TSNode from,
                                                const lang::ScopeTables& scopes) {
  for (TSNode n = ts_node_parent(from); !ts_node_is_null(n); n = ts_node_parent(n))
    if (lang::kind_in(n, scopes.type_scope_kinds))
      return n;
  if (lang::kind_in(root, scopes.type_scope_kinds))
    return root;
  return std::nullopt;
}

std::optional<MergeSite> site_statement_run(TSNode root, SiteRange range,
                                            const lang::ScopeTables& scopes) {
  auto run = run_of_range(root, range, scopes);
  if (!run)
    return std::nullopt;
  // The function is looked up by the container's range, not the statements' range, so a site
  // consisting of a nested function definition inside another body is tied to the function around
  // that body.
  const auto function = lang::innermost_node_of_kinds(
      root, start_of(run->container), end_of(run->container), scopes.function_kinds);
  // Outside any function only the top level of a file whose language runs module-level code
  // can host a site.
  if (!function && !(ts_node_eq(run->container, root) && scopes.module_level_code))
    return std::nullopt;
  // Starting from the function, when there is one, places the scope outside that function, where a
  // helper can stand beside it.
  const auto scope = enclosing_scope_of(root, function ? *function : run->container, scopes);
  if (!scope)
    return std::nullopt;
  return MergeSite{function, std::move(run->statements), *scope};
}

std::optional<std::vector<MergeSite>> statement_runs(TSNode root, std::span<const SiteRange> ranges,
                                                     const lang::ScopeTables& scopes) {
  if (ranges.empty())
    return std::nullopt;
  std::vector<MergeSite> sites;
  sites.reserve(ranges.size());
  // One range that fails rejects the whole list, because replacing just some of the copies would
  // not be the requested merge.
  for (const auto& range : ranges) {
    auto site = site_statement_run(root, range, scopes);
    if (!site)
      return std::nullopt;
    sites.push_back(std::move(*site));
  }
  // One helper serves all copies only when they share one class, impl, module or file scope.
  for (const auto& site : sites)
    if (!ts_node_eq(site.enclosing_scope, sites.front().enclosing_scope))
      return std::nullopt;
  return sites;
}

bool sites_byte_identical(std::string_view source, std::span<const SiteRange> ranges) {
  std::vector<std::string_view> texts;
  texts.reserve(ranges.size());
  for (const auto& range : ranges) {
    // The reversed case must be caught before the subtraction, which is unsigned and would wrap to
    // a huge length. An end past the source would make substr silently shorten the text.
    if (range.end_byte < range.start_byte || range.end_byte > source.size())
      return false;
    texts.push_back(source.substr(range.start_byte, range.end_byte - range.start_byte));
  }
  return all_texts_equal(texts);
}

bool all_texts_equal(std::span<const std::string_view> texts) {
  if (texts.size() < 2)
    return true;
  // Comparing each text with the first is enough because equality is transitive, and the first is
  // collapsed only once.
  const std::string first = text::collapse_whitespace(texts.front());
  return std::all_of(texts.begin() + 1, texts.end(),
                     [&](std::string_view t) { return text::collapse_whitespace(t) == first; });
}

std::optional<std::vector<std::vector<lang::AstNode>>>
site_subtrees(std::span<const SiteRange> ranges, const lang::AstNode& root) {
  std::vector<std::vector<lang::AstNode>> out;
  out.reserve(ranges.size());
  for (const auto& range : ranges) {
    // The range is clipped so that a copy reaching past the root can still be covered. With a root
    // of 10 to 100 and a range of 0 to 50, the search uses 10 to 50.
    const std::uint64_t lo = std::max(range.start_byte, root.start_byte());
    const std::uint64_t hi = std::min(range.end_byte, root.end_byte());
    if (hi <= lo)
      return std::nullopt;
    // The root is the fallback when no single child covers the clipped range, as happens when the
    // copy spans several top-level nodes. The filter below then picks the children that lie
    // inside.
    lang::AstNode site = root;
    for (const auto& child : root.children())
      if (const auto found = lang::innermost_node_covering(lo, hi, child)) {
        site = *found;
        break;
      }
    std::vector<lang::AstNode> nodes;
    for (const auto& child : site.children())
      if (range.start_byte <= child.start_byte() && child.end_byte() <= range.end_byte)
        nodes.push_back(child);
    if (nodes.empty())
      nodes.push_back(site);
    out.push_back(std::move(nodes));
  }
  return out;
}

} // namespace kovrix::core::refactor
