#include "core/detection/cluster/merge.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/detection/cluster/file_ids_hash.h"
#include "core/detection/cluster/region.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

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

// The first member in occurrence order (its range: members of equal position have one range).
static Fingerprint first_occurrence(const RankedCluster& cluster) {
  if (cluster.members.empty())
    return {};
  return *std::min_element(cluster.members.begin(), cluster.members.end(),
                           [](const Fingerprint& x, const Fingerprint& y) {
                             return std::tie(x.file_id, x.start_byte, x.end_byte) <
                                    std::tie(y.file_id, y.start_byte, y.end_byte);
                           });
}

// The run of whole siblings that x and y cover together, when both are runs of that parent.
// The union may be one node whose children x and y are runs of (two windows that together cover
// a whole function body): then the run is that node's children.
static std::optional<SiblingRun> union_run(const Fingerprint& x, const Fingerprint& y,
                                           const FileTable& files) {
  const auto tree = files.tree(x.file_id);
  if (!tree)
    return std::nullopt;
  auto run =
      sibling_run(*tree, std::min(x.start_byte, y.start_byte), std::max(x.end_byte, y.end_byte));
  while (run && !(aligned_within(*run, x.start_byte, x.end_byte) &&
                  aligned_within(*run, y.start_byte, y.end_byte))) {
    const lang::AstNode node = run->parent.children()[run->first];
    const lang::AstChildren children = node.children();
    if (run->first != run->last || children.empty() ||
        children.front().start_byte() != node.start_byte() ||
        children.back().end_byte() != node.end_byte())
      return std::nullopt;
    run = SiblingRun{node, 0, children.size() - 1};
  }
  return run;
}

// `same_shifted_duplication` once the sizes and structural values are known to agree, with each
// cluster's occurrence order at hand.
static bool shifted_partners(const RankedCluster& a, std::span<const std::size_t> order_a,
                             const RankedCluster& b, std::span<const std::size_t> order_b,
                             const FileTable& files) {
  const std::size_t n = a.members.size();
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

bool same_shifted_duplication(const RankedCluster& a, const RankedCluster& b,
                              const FileTable& files) {
  const std::size_t n = a.members.size();
  // Only equally alike parts merge: a shifted window that matched only loosely would otherwise
  // drag an exact region down to its own structural value (the weaker one is what a merged
  // cluster claims), and subsumption would then prefer the exact fragments inside it again.
  // NaN is never equal, so such a cluster never merges.
  if (n == 0 || n != b.members.size() || !(a.structural == b.structural))
    return false;
  return shifted_partners(a, occurrence_order(a), b, occurrence_order(b), files);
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
      merged.node_count =
          run ? fingerprint_node_count(run_node_count(*run)) : std::max(x.node_count, y.node_count);
    }
  }
  RankedCluster merged = RankedCluster::create(
      std::move(members), weaker(a.structural, b.structural),
      weaker(a.token_jaccard, b.token_jaccard), weaker(a.embedding_cos, b.embedding_cos));
  merged.id = lead.id;
  return merged;
}

// No occurrence is more than the size ratio larger than another, in nodes or in bytes.
static bool one_size(const RankedCluster& cluster) {
  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> spans;
  for (const Fingerprint& member : cluster.members) {
    nodes.push_back(member.node_count);
    spans.push_back(member.end_byte > member.start_byte ? member.end_byte - member.start_byte : 0);
  }
  return size_parts(nodes, spans).size() <= 1;
}

// Positions of the clusters that can merge with one another, one list per multiset of member
// files, ascending; the lists ordered by their multiset.
static std::vector<std::vector<std::size_t>>
same_files_groups(const std::vector<RankedCluster>& clusters) {
  std::unordered_map<std::vector<std::uint32_t>, std::size_t, FileIdsHash> group_by_files;
  std::vector<std::vector<std::uint32_t>> keys;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    std::vector<std::uint32_t> files;
    files.reserve(clusters[i].members.size());
    for (const Fingerprint& member : clusters[i].members)
      files.push_back(member.file_id);
    std::sort(files.begin(), files.end());
    const auto [entry, inserted] = group_by_files.try_emplace(files, groups.size());
    if (inserted) {
      keys.push_back(std::move(files));
      groups.emplace_back();
    }
    groups[entry->second].push_back(i);
  }
  std::vector<std::size_t> by_key(groups.size());
  std::iota(by_key.begin(), by_key.end(), std::size_t{0});
  std::sort(by_key.begin(), by_key.end(),
            [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
  std::vector<std::vector<std::size_t>> ordered;
  ordered.reserve(groups.size());
  for (const std::size_t g : by_key)
    ordered.push_back(std::move(groups[g]));
  return ordered;
}

namespace {

// One merge as the debug log reports it, held until the groups before it have been reported.
struct MergeEvent {
  std::string survivor;
  std::string first;
  std::string second;
  std::uint64_t size = 0;
};

} // namespace

// Merges within one group of clusters with the same files; answers the number of merges. Reads
// and writes only the group's own clusters and marks.
static std::size_t merge_group(const std::vector<std::size_t>& positions,
                               std::vector<RankedCluster>& clusters, const FileTable& files,
                               std::vector<std::uint8_t>& merged_away,
                               std::vector<MergeEvent>* events) {
  std::size_t count = 0;
  // Within a group, only clusters of equal structural value merge; a merge keeps that value
  // (the weaker of two equal ones), and a NaN never merges. Each cluster is paired only with the
  // later ones of its value, in the order a scan of the whole group would meet them.
  //
  // Partners overlap occurrence for occurrence, the first ones (in occurrence order) too: each
  // peer's first occurrence is held beside it, so that most pairs are passed over on that alone,
  // without the peer's full order.
  struct Peers {
    std::vector<std::size_t> at;
    std::vector<Fingerprint> first;
  };
  std::map<double, Peers> by_structural;
  std::vector<std::pair<Peers*, std::size_t>> peers(positions.size(), {nullptr, 0});
  for (const std::size_t i : positions) {
    const double structural = clusters[i].structural;
    if (std::isnan(structural))
      continue;
    Peers& same = by_structural[structural == 0.0 ? 0.0 : structural];
    same.at.push_back(i);
    same.first.push_back(first_occurrence(clusters[i]));
  }
  for (std::size_t x = 0; x < positions.size(); ++x) {
    const double structural = clusters[positions[x]].structural;
    if (std::isnan(structural))
      continue;
    Peers& same = by_structural[structural == 0.0 ? 0.0 : structural];
    const auto at = std::lower_bound(same.at.begin(), same.at.end(), positions[x]);
    peers[x] = {&same, static_cast<std::size_t>(at - same.at.begin())};
  }
  std::map<std::size_t, std::vector<std::size_t>> orders;
  const auto order_of = [&](std::size_t i) -> const std::vector<std::size_t>& {
    auto found = orders.find(i);
    if (found == orders.end())
      found = orders.emplace(i, occurrence_order(clusters[i])).first;
    return found->second;
  };
  // A merged cluster may now overlap a cluster it did not overlap before: repeat until a whole
  // pass merges nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t x = 0; x < positions.size(); ++x) {
      const std::size_t i = positions[x];
      if (merged_away[i] != 0 || peers[x].first == nullptr || clusters[i].members.empty())
        continue;
      Peers& same = *peers[x].first;
      for (std::size_t y = peers[x].second + 1; y < same.at.size(); ++y) {
        const std::size_t j = same.at[y];
        if (merged_away[j] != 0 || !overlaps(same.first[peers[x].second], same.first[y]) ||
            !shifted_partners(clusters[i], order_of(i), clusters[j], order_of(j), files))
          continue;
        RankedCluster merged = merge_pair(clusters[i], clusters[j], files);
        // A merge must not grow some copies past the size ratio of the others: the cluster
        // would no longer be copies of one thing.
        if (!one_size(merged))
          continue;
        if (events != nullptr)
          events->push_back({merged.id, clusters[i].id, clusters[j].id,
                             static_cast<std::uint64_t>(merged.members.size())});
        clusters[i] = std::move(merged);
        same.first[peers[x].second] = first_occurrence(clusters[i]);
        orders.erase(i);
        merged_away[j] = 1;
        ++count;
        changed = true;
      }
    }
  }
  return count;
}

std::size_t merge_shifted_clusters_in_place(std::vector<RankedCluster>& clusters,
                                            const FileTable& files,
                                            std::vector<std::uint8_t>& merged_away) {
  // Only clusters with the same files, occurrence for occurrence, can merge, so the groups are
  // independent: they are merged on all threads and their merges reported in group order.
  const std::vector<std::vector<std::size_t>> groups = same_files_groups(clusters);
  merged_away.assign(clusters.size(), 0); // bytes: groups mark concurrently
  const bool logging = log::enabled(log::Level::Debug, "kovrix_core::cluster::merge");
  std::vector<std::vector<MergeEvent>> events(logging ? groups.size() : 0);
  const std::vector<std::size_t> group_merges = parallel::map_indices(
      groups.size(),
      [&](std::size_t g) {
        return merge_group(groups[g], clusters, files, merged_away, logging ? &events[g] : nullptr);
      },
      1);
  std::size_t count = 0;
  for (const std::size_t n : group_merges)
    count += n;
  for (const std::vector<MergeEvent>& group_events : events) {
    for (const MergeEvent& event : group_events)
      log::debug("kovrix_core::cluster::merge", "shifted clusters merged",
                 {{"survivor", event.survivor},
                  {"first", event.first},
                  {"second", event.second},
                  {"size", event.size}});
  }
  return count;
}

std::vector<RankedCluster> merge_shifted_clusters(std::vector<RankedCluster> clusters,
                                                  const FileTable& files, std::size_t* merges) {
  std::vector<std::uint8_t> merged_away;
  const std::size_t count = merge_shifted_clusters_in_place(clusters, files, merged_away);
  if (merges != nullptr)
    *merges = count;
  std::vector<RankedCluster> out;
  out.reserve(clusters.size() - count);
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (merged_away[i] == 0)
      out.push_back(std::move(clusters[i]));
  }
  return out;
}

} // namespace kovrix::core::cluster
