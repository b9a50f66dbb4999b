#include "core/detection/cluster/subsume.h"

#include "core/base/log.h"
#include "core/base/parallel.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>

namespace kovrix::core::cluster {

namespace {

// Every cluster's members per file, sorted by start, with the running maximum of their ends from
// the front and the running minimum from the back: whether some member contains a range, or lies
// inside it, is then two binary searches instead of a walk over every member. All clusters share
// flat arrays (cluster i's members fill the positions from `member_begin_[i]` on), built on all
// threads: lists of their own would cost several allocations per cluster of two or three members.
class SubsumeMemberIndexes {
public:
  explicit SubsumeMemberIndexes(const std::vector<RankedCluster>& clusters) {
    member_begin_.resize(clusters.size() + 1);
    member_begin_[0] = 0;
    for (std::size_t i = 0; i < clusters.size(); ++i)
      member_begin_[i + 1] = member_begin_[i] + clusters[i].members.size();
    const std::size_t total = member_begin_.back();
    // Left unset here: each cluster's build writes its own positions first, so the pages are
    // first touched on all threads rather than cleared on this one.
    starts_ = std::make_unique_for_overwrite<std::uint64_t[]>(total);
    max_end_ = std::make_unique_for_overwrite<std::uint64_t[]>(total);
    min_end_ = std::make_unique_for_overwrite<std::uint64_t[]>(total);
    files_ = std::make_unique_for_overwrite<std::uint32_t[]>(total);
    file_end_ = std::make_unique_for_overwrite<std::size_t[]>(total);
    file_count_.resize(clusters.size());
    parallel::for_each_index(
        clusters.size(), [&](std::size_t i) { build(clusters[i], i); }, 256);
  }

  [[nodiscard]] std::size_t size() const { return file_count_.size(); }

  /// The distinct files of the members of cluster `i`, ascending.
  [[nodiscard]] std::span<const std::uint32_t> files(std::size_t i) const {
    return {files_.get() + member_begin_[i], file_count_[i]};
  }

  /// Some member of cluster `i` of the same file spans `m`: starts at or before it and ends at
  /// or after it.
  [[nodiscard]] bool contains(std::size_t i, const Fingerprint& m) const {
    const auto [lo, hi] = file_range(i, m.file_id);
    const std::uint64_t* starts = starts_.get();
    const auto k =
        static_cast<std::size_t>(std::upper_bound(starts + lo, starts + hi, m.start_byte) - starts);
    return k > lo && max_end_[k - 1] >= m.end_byte;
  }

  /// Some member of cluster `i` of the same file lies within `m`: starts at or after it and
  /// ends at or before it.
  [[nodiscard]] bool contained_in(std::size_t i, const Fingerprint& m) const {
    const auto [lo, hi] = file_range(i, m.file_id);
    const std::uint64_t* starts = starts_.get();
    const auto k =
        static_cast<std::size_t>(std::lower_bound(starts + lo, starts + hi, m.start_byte) - starts);
    return k < hi && min_end_[k] <= m.end_byte;
  }

private:
  void build(const RankedCluster& cluster, std::size_t i) {
    const std::size_t base = member_begin_[i];
    const std::size_t n = cluster.members.size();
    thread_local std::vector<const Fingerprint*> sorted;
    sorted.clear();
    for (const Fingerprint& member : cluster.members)
      sorted.push_back(&member);
    // Members of one file with equal starts may come in any order: the running ends are read
    // only after or before all of them, so no answer depends on it.
    std::sort(sorted.begin(), sorted.end(), [](const Fingerprint* x, const Fingerprint* y) {
      return std::tie(x->file_id, x->start_byte) < std::tie(y->file_id, y->start_byte);
    });
    std::size_t file_total = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const Fingerprint& member = *sorted[k];
      const bool new_file = file_total == 0 || files_[base + file_total - 1] != member.file_id;
      if (new_file) {
        if (file_total > 0)
          file_end_[base + file_total - 1] = base + k;
        files_[base + file_total] = member.file_id;
        ++file_total;
      }
      starts_[base + k] = member.start_byte;
      max_end_[base + k] = new_file
                               ? member.end_byte
                               : std::max(max_end_[base + k - 1], std::uint64_t{member.end_byte});
      min_end_[base + k] = member.end_byte;
    }
    if (file_total > 0)
      file_end_[base + file_total - 1] = base + n;
    file_count_[i] = file_total;
    std::size_t from = base;
    for (std::size_t f = 0; f < file_total; ++f) {
      const std::size_t to = file_end_[base + f];
      for (std::size_t k = to - 1; k > from; --k)
        min_end_[k - 1] = std::min(min_end_[k - 1], min_end_[k]);
      from = to;
    }
  }

  // Positions of cluster i's members of the file; empty when it has none there.
  [[nodiscard]] std::pair<std::size_t, std::size_t> file_range(std::size_t i,
                                                               std::uint32_t file) const {
    const std::span<const std::uint32_t> list = files(i);
    const auto at = std::lower_bound(list.begin(), list.end(), file);
    if (at == list.end() || *at != file)
      return {0, 0};
    const auto f = static_cast<std::size_t>(at - list.begin());
    const std::size_t base = member_begin_[i];
    return {f == 0 ? base : file_end_[base + f - 1], file_end_[base + f]};
  }

  std::vector<std::size_t> member_begin_; // per cluster, then the total
  std::unique_ptr<std::uint64_t[]> starts_;
  std::unique_ptr<std::uint64_t[]> max_end_; // over the file's members up to here
  std::unique_ptr<std::uint64_t[]> min_end_; // over the file's members from here on
  std::unique_ptr<std::uint32_t[]> files_;   // a cluster's first `file_count_` positions: its files
  std::unique_ptr<std::size_t[]> file_end_;  // the same positions: where each file's members end
  std::vector<std::size_t> file_count_;
};

} // namespace

/// Every member of `from` nests with at least one member of cluster `with`, of the same file.
static bool all_nest(const RankedCluster& from, const SubsumeMemberIndexes& indexes,
                     std::size_t with) {
  return std::all_of(from.members.begin(), from.members.end(), [&](const Fingerprint& m) {
    return indexes.contains(with, m) || indexes.contained_in(with, m);
  });
}

static bool related(const std::vector<RankedCluster>& clusters, const SubsumeMemberIndexes& indexes,
                    std::size_t x, std::size_t y) {
  return all_nest(clusters[y], indexes, x) && all_nest(clusters[x], indexes, y);
}

/// Every member of `inner` is contained in some member of cluster `outer` of the same file.
static bool lies_inside(const RankedCluster& inner, const SubsumeMemberIndexes& indexes,
                        std::size_t outer) {
  return std::all_of(inner.members.begin(), inner.members.end(),
                     [&](const Fingerprint& m) { return indexes.contains(outer, m); });
}

// NaN compares false, so a NaN embedding signal never makes a cluster semantic-only.
static bool semantic_only(const RankedCluster& cluster) {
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

// A list of file ids as a key: FNV-1a over the ids in order, and equality of the lists.
struct SubsumeFilesKey {
  std::size_t operator()(std::span<const std::uint32_t> files) const {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::uint32_t file : files)
      h = (h ^ file) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h);
  }
  bool operator()(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y) const {
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }
};

// Positions of the clusters per set of files they cover, each list in ranking order, and for
// each cluster its list and its place in it.
static std::vector<std::vector<std::size_t>>
same_file_groups(const SubsumeMemberIndexes& indexes, std::vector<std::size_t>& group_of,
                 std::vector<std::size_t>& place_in_group) {
  std::unordered_map<std::span<const std::uint32_t>, std::size_t, SubsumeFilesKey, SubsumeFilesKey>
      group_by_files;
  std::vector<std::vector<std::size_t>> groups;
  group_of.assign(indexes.size(), 0);
  place_in_group.assign(indexes.size(), 0);
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const auto [entry, inserted] = group_by_files.try_emplace(indexes.files(i), groups.size());
    if (inserted)
      groups.emplace_back();
    group_of[i] = entry->second;
    place_in_group[i] = groups[entry->second].size();
    groups[entry->second].push_back(i);
  }
  return groups;
}

namespace {

// The members of one group's clusters in one file, for finding the clusters with a member that
// nests with a given range: sorted by start, with a tree of the largest and smallest end over
// each span of them, so that a query visits only the spans holding a hit.
class NestingIndex {
public:
  struct Entry {
    std::uint64_t start;
    std::uint64_t end;
    std::size_t owner;
  };

  explicit NestingIndex(std::vector<Entry> entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) {
      return std::tie(x.start, x.end, x.owner) < std::tie(y.start, y.end, y.owner);
    });
    leaves_ = 1;
    while (leaves_ < entries_.size())
      leaves_ *= 2;
    max_end_.assign(2 * leaves_, 0);
    min_end_.assign(2 * leaves_, std::numeric_limits<std::uint64_t>::max());
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      max_end_[leaves_ + k] = entries_[k].end;
      min_end_[leaves_ + k] = entries_[k].end;
    }
    for (std::size_t node = leaves_; node-- > 1;) {
      max_end_[node] = std::max(max_end_[2 * node], max_end_[2 * node + 1]);
      min_end_[node] = std::min(min_end_[2 * node], min_end_[2 * node + 1]);
    }
  }

  /// Adds the owner of every entry that spans [start, end] or lies within it.
  void owners_nesting_with(std::uint64_t start, std::uint64_t end,
                           std::vector<std::size_t>& out) const {
    const auto first_after = std::upper_bound(
        entries_.begin(), entries_.end(), start,
        [](std::uint64_t value, const Entry& entry) { return value < entry.start; });
    const auto first_from = std::lower_bound(
        entries_.begin(), entries_.end(), start,
        [](const Entry& entry, std::uint64_t value) { return entry.start < value; });
    // Spanning: starts at or before `start`, ends at or after `end`.
    collect(1, 0, leaves_, 0, static_cast<std::size_t>(first_after - entries_.begin()), out,
            [&](std::size_t node) { return max_end_[node] >= end; });
    // Within: starts at or after `start`, ends at or before `end`.
    collect(1, 0, leaves_, static_cast<std::size_t>(first_from - entries_.begin()), entries_.size(),
            out, [&](std::size_t node) { return min_end_[node] <= end; });
  }

private:
  // Adds the owners of the entries in [from, to) under `node` (covering [lo, hi)) that `holds`,
  // descending only into spans where some entry may hold.
  template <typename Holds>
  void collect(std::size_t node, std::size_t lo, std::size_t hi, std::size_t from, std::size_t to,
               std::vector<std::size_t>& out, const Holds& holds) const {
    if (to <= lo || hi <= from || !holds(node))
      return;
    if (hi - lo == 1) {
      out.push_back(entries_[lo].owner);
      return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    collect(2 * node, lo, mid, from, to, out, holds);
    collect(2 * node + 1, mid, hi, from, to, out, holds);
  }

  std::vector<Entry> entries_;
  std::size_t leaves_ = 1;
  std::vector<std::uint64_t> max_end_;
  std::vector<std::uint64_t> min_end_;
};

} // namespace

// The nesting index of a group over the first of its files, which every cluster of the group has
// members in; owners are places in the group.
static NestingIndex group_nesting_index(const std::vector<RankedCluster>& clusters,
                                        const std::vector<std::size_t>& group, std::uint32_t file) {
  std::vector<NestingIndex::Entry> entries;
  for (std::size_t place = 0; place < group.size(); ++place) {
    for (const Fingerprint& member : clusters[group[place]].members) {
      if (member.file_id == file)
        entries.push_back({member.start_byte, member.end_byte, place});
    }
  }
  return NestingIndex(std::move(entries));
}

// The first cluster of a group is never dropped before its turn (only a cluster ranked before
// it in the group could drop it), so every group of two or more, whose first cluster has
// members, needs its nesting index: they are all built up front, on all threads.
static std::vector<std::optional<NestingIndex>>
group_nesting_indexes(const std::vector<RankedCluster>& clusters,
                      const std::vector<std::vector<std::size_t>>& groups,
                      const SubsumeMemberIndexes& indexes) {
  std::vector<std::optional<NestingIndex>> nesting(groups.size());
  parallel::for_each_index(
      groups.size(),
      [&](std::size_t g) {
        const std::vector<std::size_t>& group = groups[g];
        if (group.size() < 2 || clusters[group.front()].members.empty())
          return;
        nesting[g].emplace(
            group_nesting_index(clusters, group, indexes.files(group.front()).front()));
      },
      4);
  return nesting;
}

namespace {

// Two clusters of a group that met: which one survived and whether the outer one was dropped.
struct SubsumeMeeting {
  std::size_t survivor;
  std::size_t discarded;
  bool drop_outer;
};

} // namespace

// Walks one group in ranking order: each cluster still in meets the later clusters of the group
// with a member nesting with its first member in the group's first file, and of two related
// clusters one is dropped. Records each meeting in `logged` when it is given.
static void walk_group(const std::vector<RankedCluster>& clusters,
                       const SubsumeMemberIndexes& indexes, const std::vector<std::size_t>& group,
                       const std::optional<NestingIndex>& nesting,
                       std::vector<std::uint8_t>& dropped, std::vector<SubsumeMeeting>* logged) {
  std::vector<std::size_t> candidates;
  for (std::size_t place = 0; place + 1 < group.size(); ++place) {
    const std::size_t i = group[place];
    if (dropped[i] || clusters[i].members.empty())
      continue;
    const std::uint32_t file = indexes.files(i).front();
    const NestingIndex& index = *nesting;
    const Fingerprint& anchor =
        *std::find_if(clusters[i].members.begin(), clusters[i].members.end(),
                      [&](const Fingerprint& member) { return member.file_id == file; });
    candidates.clear();
    index.owners_nesting_with(anchor.start_byte, anchor.end_byte, candidates);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (auto at = std::upper_bound(candidates.begin(), candidates.end(), place);
         at != candidates.end(); ++at) {
      const std::size_t j = group[*at];
      if (dropped[j])
        continue;
      const RankedCluster& a = clusters[i];
      const RankedCluster& b = clusters[j];
      if (b.members.empty() || !related(clusters, indexes, i, j))
        continue;
      // Related clusters cover the same files, so neither file set is a strict part of the
      // other: which one encloses the other decides.
      const bool a_is_inner = lies_inside(a, indexes, j) && !lies_inside(b, indexes, i);
      const RankedCluster& inner = a_is_inner ? a : b;
      const RankedCluster& outer = a_is_inner ? b : a;
      const bool drop_outer = inner.structural > outer.structural && !semantic_only(outer);
      const bool drop_a = a_is_inner != drop_outer;

      if (drop_a) {
        dropped[i] = 1;
        if (logged != nullptr)
          logged->push_back({j, i, true});
        break; // A takes no further part
      }
      dropped[j] = 1;
      if (logged != nullptr)
        logged->push_back({i, j, false});
    }
  }
}

// Logs the meetings in the order one walk over the whole list in ranking order meets them: by
// the earlier cluster of each meeting, then as its group's walk met them.
static void log_meetings(const std::vector<RankedCluster>& clusters,
                         const std::vector<std::vector<SubsumeMeeting>>& logged) {
  std::vector<SubsumeMeeting> all;
  for (const auto& meetings : logged)
    all.insert(all.end(), meetings.begin(), meetings.end());
  const auto earlier = [](const SubsumeMeeting& m) { return std::min(m.survivor, m.discarded); };
  std::stable_sort(all.begin(), all.end(), [&](const SubsumeMeeting& x, const SubsumeMeeting& y) {
    return earlier(x) < earlier(y);
  });
  for (const SubsumeMeeting& m : all)
    log_subsumption(clusters[m.survivor], clusters[m.discarded],
                    m.drop_outer ? "drop_outer" : "drop_inner");
}

std::vector<std::uint8_t> subsumed_clusters(const std::vector<RankedCluster>& clusters) {
  const SubsumeMemberIndexes indexes(clusters);
  std::vector<std::size_t> group_of;
  std::vector<std::size_t> place_in_group;
  const auto groups = same_file_groups(indexes, group_of, place_in_group);
  const std::vector<std::optional<NestingIndex>> nesting =
      group_nesting_indexes(clusters, groups, indexes);
  // Two clusters are only ever related when they cover the same files: each member of one must
  // nest with a member of the other, and nesting needs the same file. Within those, a related
  // cluster has a member nesting with the first member of this one in the group's first file.
  // So every cluster meets only such later clusters of its group, in ranking order, as a scan
  // of all later clusters would (it would pass over the others): the decisions and their order
  // stay the same. A meeting reads and drops clusters of one group alone, so the groups are
  // walked on all threads, each in ranking order, the largest first.
  std::vector<std::uint8_t> dropped(clusters.size(), 0);
  const bool logging = log::enabled(log::Level::Debug, "kovrix_core::cluster::subsume");
  std::vector<std::vector<SubsumeMeeting>> logged(logging ? groups.size() : 0);
  std::vector<std::size_t> walk_order(groups.size());
  std::iota(walk_order.begin(), walk_order.end(), std::size_t{0});
  std::stable_sort(walk_order.begin(), walk_order.end(), [&](std::size_t x, std::size_t y) {
    return groups[x].size() > groups[y].size();
  });
  parallel::for_each_index(walk_order.size(), [&](std::size_t k) {
    const std::size_t g = walk_order[k];
    if (groups[g].size() < 2)
      return;
    walk_group(clusters, indexes, groups[g], nesting[g], dropped, logging ? &logged[g] : nullptr);
  });
  if (logging)
    log_meetings(clusters, logged);
  return dropped;
}

std::vector<RankedCluster> subsume_clusters(std::vector<RankedCluster> clusters) {
  const std::vector<std::uint8_t> dropped = subsumed_clusters(clusters);
  std::vector<RankedCluster> survivors;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (dropped[i] == 0)
      survivors.push_back(std::move(clusters[i]));
  }
  return survivors;
}

} // namespace kovrix::core::cluster
