/*
 * Compares clusters pairwise in input order, marks the loser of each related pair, and finally
 * moves the unmarked ones out. Two clusters are related when each member on either side nests with
 * some member of the other; containment and structural likeness then settle which one goes. Losers
 * are flagged and not erased, so indexes and references into the vector stay valid through both
 * loops.
 */
#include "core/cluster/subsume.h"

#include "core/log.h"

#include <algorithm>
#include <set>

namespace kovrix::core::cluster {

static bool contains(const Fingerprint& outer, const Fingerprint& inner) {
  return outer.file_id == inner.file_id && outer.start_byte <= inner.start_byte &&
         inner.end_byte <= outer.end_byte;
}

// Partial overlap does not count: 10..40 and 20..30 nest, 10..30 and 20..40 do not. Equal ranges
// nest.
static bool nests(const Fingerprint& x, const Fingerprint& y) {
  return contains(x, y) || contains(y, x);
}

/// Every member of `from` nests with at least one member of `with`.
static bool all_nest(const RankedCluster& from, const RankedCluster& with) {
  return std::all_of(from.members.begin(), from.members.end(), [&](const Fingerprint& m) {
    return std::any_of(with.members.begin(), with.members.end(),
                       [&](const Fingerprint& other) { return nests(m, other); });
  });
}

// Both directions are needed: a copy in x that nests with nothing in y would go unreported if x
// were dropped, so such a pair is left alone.
static bool related(const RankedCluster& x, const RankedCluster& y) {
  return all_nest(y, x) && all_nest(x, y);
}

/// Every member of `inner` is contained in some member of `outer` of the same file.
static bool lies_inside(const RankedCluster& inner, const RankedCluster& outer) {
  return std::all_of(inner.members.begin(), inner.members.end(), [&](const Fingerprint& m) {
    return std::any_of(outer.members.begin(), outer.members.end(),
                       [&](const Fingerprint& other) { return contains(other, m); });
  });
}

static std::set<std::uint32_t> file_set(const RankedCluster& cluster) {
  std::set<std::uint32_t> files;
  for (const Fingerprint& member : cluster.members)
    files.insert(member.file_id);
  return files;
}

static bool strict_subset(const std::set<std::uint32_t>& x, const std::set<std::uint32_t>& y) {
  return x.size() < y.size() && std::includes(y.begin(), y.end(), x.begin(), x.end());
}

// NaN compares false, so a NaN embedding signal never makes a cluster semantic-only.
static bool semantic_only(const RankedCluster& cluster) {
  // The same thresholds by which RankedCluster::create weights a cluster down.
  return cluster.structural < 0.1 && cluster.embedding_cos >= 0.9;
}

void log_subsumption(const RankedCluster& survivor, const RankedCluster& discarded,
                     std::string_view decision) {
  log::debug("kovrix_core::cluster::subsume", "cross-cluster subsumption",
             {{"decision", decision},
              {"survivor", survivor.id},
              {"survivor_size", static_cast<std::uint64_t>(survivor.members.size())},
              {"survivor_structural", survivor.structural},
              {"discarded", discarded.id},
              {"discarded_size", static_cast<std::uint64_t>(discarded.members.size())},
              {"discarded_structural", discarded.structural}});
}

std::vector<RankedCluster> subsume_clusters(std::vector<RankedCluster> clusters) {
  std::vector<bool> dropped(clusters.size(), false);
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (dropped[i])
      continue;
    for (std::size_t j = i + 1; j < clusters.size(); ++j) {
      if (dropped[j])
        continue;
      const RankedCluster& a = clusters[i];
      const RankedCluster& b = clusters[j];
      // Two empty clusters would pass as related, since all_of holds over no members, so they are
      // skipped first.
      if (a.members.empty() || b.members.empty() || !related(a, b))
        continue;
      const std::set<std::uint32_t> files_a = file_set(a);
      const std::set<std::uint32_t> files_b = file_set(b);

      bool drop_a = false;
      if (strict_subset(files_b, files_a)) {
        drop_a = false;
      } else if (strict_subset(files_a, files_b)) {
        drop_a = true;
      } else if (files_a != files_b) {
        continue;
      } else {
        // When each lies inside the other, as with equal ranges, or neither does, this is false
        // and b is treated as the inner one.
        const bool a_is_inner = lies_inside(a, b) && !lies_inside(b, a);
        const RankedCluster& inner = a_is_inner ? a : b;
        const RankedCluster& outer = a_is_inner ? b : a;
        const bool drop_outer = inner.structural > outer.structural && !semantic_only(outer);
        // A goes when it is the inner one and the outer stays, or when it is the outer one and the
        // outer goes. With a outer at 0.8 and b inner at 0.95, drop_outer is true and a is
        // dropped; at equal scores b is.
        drop_a = a_is_inner != drop_outer;
      }

      if (drop_a) {
        dropped[i] = true;
        log_subsumption(b, a, "drop_outer");
        break; // A takes no further part
      }
      dropped[j] = true;
      log_subsumption(a, b, "drop_inner");
    }
  }

  std::vector<RankedCluster> survivors;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (!dropped[i])
      survivors.push_back(std::move(clusters[i]));
  }
  return survivors;
}

} // namespace kovrix::core::cluster
