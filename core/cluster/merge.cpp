#include "core/cluster/merge.h"

#include "core/cluster/region.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>

namespace kovrix::core::cluster {

static bool overlaps(const Fingerprint& x, const Fingerprint& y) {
  return x.file_id == y.file_id && x.start_byte < y.end_byte && y.start_byte < x.end_byte;
}

static bool nests(const Fingerprint& x, const Fingerprint& y) {
  return (x.start_byte <= y.start_byte && y.end_byte <= x.end_byte) ||
         (y.start_byte <= x.start_byte && x.end_byte <= y.end_byte);
}

// Member positions ordered by (file, start, end): the order in which occurrences pair up.
static std::vector<std::size_t> occurrence_order(const RankedCluster& cluster) {
  std::vector<std::size_t> order(cluster.members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const Fingerprint& fx = cluster.members[x];
    const Fingerprint& fy = cluster.members[y];
    return std::tie(fx.file_id, fx.start_byte, fx.end_byte) <
           std::tie(fy.file_id, fy.start_byte, fy.end_byte);
  });
  return order;
}

// The run of whole siblings that x and y cover together, when both are runs of that parent.
// The union may be one node whose children x and y are runs of (two windows that together cover
// a whole function body): then the run is that node's children.
static std::optional<SiblingRun> union_run(const Fingerprint& x, const Fingerprint& y,
                                           const FileTable& files) {
  const lang::AstNode* tree = files.tree(x.file_id);
  if (tree == nullptr)
    return std::nullopt;
  auto run = sibling_run(*tree, std::min(x.start_byte, y.start_byte),
                         std::max(x.end_byte, y.end_byte));
  while (run && !(aligned_within(*run, x.start_byte, x.end_byte) &&
                  aligned_within(*run, y.start_byte, y.end_byte))) {
    const lang::AstNode& node = run->parent->children[run->first];
    if (run->first != run->last || node.children.empty() ||
        node.children.front().start_byte != node.start_byte ||
        node.children.back().end_byte != node.end_byte)
      return std::nullopt;
    run = SiblingRun{&node, 0, node.children.size() - 1};
  }
  return run;
}

bool same_shifted_duplication(const RankedCluster& a, const RankedCluster& b,
                              const FileTable& files) {
  const std::size_t n = a.members.size();
  // Only equally alike parts merge: a shifted window that matched only loosely would otherwise
  // drag an exact region down to its own structural value (the weaker one is what a merged
  // cluster claims), and subsumption would then prefer the exact fragments inside it again.
  // NaN is never equal, so such a cluster never merges.
  if (n == 0 || n != b.members.size() || !(a.structural == b.structural))
    return false;
  const auto order_a = occurrence_order(a);
  const auto order_b = occurrence_order(b);
  const auto at_a = [&](std::size_t k) -> const Fingerprint& { return a.members[order_a[k]]; };
  const auto at_b = [&](std::size_t k) -> const Fingerprint& { return b.members[order_b[k]]; };
  bool loose = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!overlaps(at_a(k), at_b(k)))
      return false;
    // Occurrences of one cluster never overlap each other, so in (file, start) order only the
    // neighbours of the partner could overlap as well.
    for (const std::size_t d : {k - 1, k + 1}) {
      if (d < n && (overlaps(at_a(k), at_b(d)) || overlaps(at_b(k), at_a(d))))
        return false;
    }
    loose = loose || !nests(at_a(k), at_b(k));
  }
  if (!loose)
    return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!union_run(at_a(k), at_b(k), files))
      return false;
  }
  return true;
}

// The weaker of two signals; NaN, which no comparison trusts, stays NaN.
static double weaker(double x, double y) {
  if (std::isnan(x) || std::isnan(y))
    return std::nan("");
  return std::min(x, y);
}

RankedCluster merge_pair(const RankedCluster& a, const RankedCluster& b, const FileTable& files) {
  const bool b_leads = b.id.compare(a.id) < 0;
  const RankedCluster& lead = b_leads ? b : a;
  const RankedCluster& other = b_leads ? a : b;
  const auto order_lead = occurrence_order(lead);
  const auto order_other = occurrence_order(other);
  std::vector<Fingerprint> members = lead.members;
  for (std::size_t k = 0; k < order_lead.size(); ++k) {
    const Fingerprint& x = lead.members[order_lead[k]];
    const Fingerprint& y = other.members[order_other[k]];
    Fingerprint& merged = members[order_lead[k]];
    merged.start_byte = std::min(x.start_byte, y.start_byte);
    merged.end_byte = std::max(x.end_byte, y.end_byte);
    if (merged.start_byte == y.start_byte && merged.end_byte == y.end_byte)
      merged.node_count = y.node_count;
    else if (merged.start_byte != x.start_byte || merged.end_byte != x.end_byte) {
      const auto run = union_run(x, y, files);
      merged.node_count = run ? run_node_count(*run) : std::max(x.node_count, y.node_count);
    }
  }
  RankedCluster merged = RankedCluster::create(
      std::move(members), weaker(a.structural, b.structural),
      weaker(a.token_jaccard, b.token_jaccard), weaker(a.embedding_cos, b.embedding_cos));
  merged.id = lead.id;
  return merged;
}

std::vector<RankedCluster> merge_shifted_clusters(std::vector<RankedCluster> clusters,
                                                  const FileTable& files, std::size_t* merges) {
  // Only clusters with the same files, occurrence for occurrence, can merge.
  std::map<std::vector<std::uint32_t>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    std::vector<std::uint32_t> ids;
    for (const Fingerprint& member : clusters[i].members)
      ids.push_back(member.file_id);
    std::sort(ids.begin(), ids.end());
    groups[std::move(ids)].push_back(i);
  }
  std::vector<bool> merged_away(clusters.size(), false);
  std::size_t count = 0;
  for (const auto& [ids, positions] : groups) {
    // A merged cluster may now overlap a cluster it did not overlap before: repeat until a
    // whole pass merges nothing.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t x = 0; x < positions.size(); ++x) {
        const std::size_t i = positions[x];
        if (merged_away[i])
          continue;
        for (std::size_t y = x + 1; y < positions.size(); ++y) {
          const std::size_t j = positions[y];
          if (merged_away[j] || !same_shifted_duplication(clusters[i], clusters[j], files))
            continue;
          RankedCluster merged = merge_pair(clusters[i], clusters[j], files);
          log::debug("kovrix_core::cluster::merge", "shifted clusters merged",
                     {{"survivor", merged.id},
                      {"first", clusters[i].id},
                      {"second", clusters[j].id},
                      {"size", static_cast<std::uint64_t>(merged.members.size())}});
          clusters[i] = std::move(merged);
          merged_away[j] = true;
          ++count;
          changed = true;
        }
      }
    }
  }
  if (merges != nullptr)
    *merges = count;
  std::vector<RankedCluster> out;
  out.reserve(clusters.size() - count);
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (!merged_away[i])
      out.push_back(std::move(clusters[i]));
  }
  return out;
}

} // namespace kovrix::core::cluster
