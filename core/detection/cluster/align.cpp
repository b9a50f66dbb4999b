#include "core/detection/cluster/align.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/base/text.h"
#include "core/detection/cluster/region.h"
#include "core/detection/fingerprint.h"
#include "core/detection/pair.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

namespace kovrix::core::cluster {
namespace {

// Past this many compared child pairs the search keeps to the occurrences themselves, and past
// the larger bound a pair is left alone: the work stays linear in practice while a function
// body of a few hundred statements is still searched around its copies.
constexpr std::uint64_t kAlignWideCells = std::uint64_t{1} << 20;
constexpr std::uint64_t kAlignMostCells = std::uint64_t{1} << 22;

// A subtree's shape as two independent 64-bit lanes: kind ids are interned per kind text, so
// two subtrees of equal shape get equal values, and two of different shape equal values only by
// a 2^-128 chance, as with their BLAKE3 subtree hashes. Children are only compared for
// equality, and these cost a fraction of the BLAKE3 hashes (which a parent's children would
// otherwise hash down to every leaf); the real hash is taken only where an id is made of one.
struct AlignShape {
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  friend bool operator==(const AlignShape&, const AlignShape&) = default;
};

// The high and low halves of the 128-bit product, folded: one round of a multiply-mix.
std::uint64_t align_fold(std::uint64_t x, std::uint64_t y) {
  const unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
  return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
}

// Each lane reads the node's kind, then each child's two lanes, then the number of children.
struct AlignShapeHasher {
  static constexpr std::uint64_t kLaneA = 0xa0761d6478bd642fULL;
  static constexpr std::uint64_t kLaneB = 0xe7037ed1a0b428dbULL;
  static constexpr std::uint64_t kWordA = 0x8ebc6af09c88c6e3ULL;
  static constexpr std::uint64_t kWordB = 0x589965cc75374cc3ULL;

  std::uint64_t a;
  std::uint64_t b;

  explicit AlignShapeHasher(lang::KindId kind)
      : a(align_fold(kLaneA ^ kind, kWordA)), b(align_fold(kLaneB ^ kind, kWordB)) {}

  void add(std::uint64_t word) {
    a = align_fold(a ^ word, kWordA);
    b = align_fold(b ^ word, kWordB);
  }

  [[nodiscard]] AlignShape finish(std::uint64_t children) const {
    return {align_fold(a ^ children, kLaneA ^ kWordB), align_fold(b ^ children, kLaneB ^ kWordA)};
  }
};

struct AlignDigest {
  AlignShape shape;
  std::uint64_t node_count = 0;
};

AlignDigest align_digest(const lang::AstNode& node) {
  AlignShapeHasher hasher(node.kind_id());
  // Sizes count the inner nodes a literal leaf stands for, as fingerprints do.
  std::uint64_t count = 1 + std::uint64_t{node.inner_node_count()};
  std::uint64_t children = 0;
  for (const lang::AstNode& child : node.children()) {
    const AlignDigest digest = align_digest(child);
    hasher.add(digest.shape.a);
    hasher.add(digest.shape.b);
    count = text::sat_add(count, digest.node_count);
    ++children;
  }
  return {hasher.finish(children), count};
}

// The shape and node count of every child of a parent, and the prefix sums of the counts.
struct AlignChildren {
  std::vector<AlignShape> hashes;
  std::vector<std::uint64_t> prefix; // prefix[i] = nodes of children 0 .. i-1
};

// The children of each parent asked for, made once however many threads ask: the first asker
// makes them while the others wait for that entry alone. Entries are never removed, so a
// reference handed out stays valid for the table's life.
class AlignChildTable {
public:
  const AlignChildren& of(const lang::AstNode& parent) {
    Shard& shard = shards_[NodeHash{}(parent) % kShards];
    Entry* entry = nullptr;
    {
      const std::lock_guard lock(shard.mutex);
      entry = &shard.table.try_emplace(parent).first->second;
    }
    std::call_once(entry->made, [&] {
      AlignChildren& children = entry->children;
      const lang::AstChildren nodes = parent.children();
      children.hashes.reserve(nodes.size());
      children.prefix.reserve(nodes.size() + 1);
      children.prefix.push_back(0);
      for (const lang::AstNode& child : nodes) {
        const AlignDigest digest = align_digest(child);
        children.hashes.push_back(digest.shape);
        children.prefix.push_back(text::sat_add(children.prefix.back(), digest.node_count));
      }
    });
    return entry->children;
  }

private:
  // Every file has one tree, so the file id and the index tell the parents apart.
  struct NodeHash {
    std::size_t operator()(const lang::AstNode& node) const {
      return std::hash<std::uint64_t>{}((std::uint64_t{node.file_id()} << 32) | node.index());
    }
  };
  struct Entry {
    std::once_flag made;
    AlignChildren children;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<lang::AstNode, Entry, NodeHash> table;
  };
  static constexpr std::size_t kShards = 64;
  std::array<Shard, kShards> shards_;
};

// Children [first, last] of one parent.
struct AlignSpan {
  std::size_t first = 0;
  std::size_t last = 0;

  [[nodiscard]] bool overlaps(const AlignSpan& other) const {
    return first <= other.last && other.first <= last;
  }
};

std::uint64_t align_nodes(const AlignChildren& children, const AlignSpan& span) {
  return text::sat_sub(children.prefix[span.last + 1], children.prefix[span.first]);
}

// The bytes of children [first, last]: comments between statements count, so two runs of equal
// children can still differ in length beyond the size ratio a cluster allows.
std::uint64_t align_bytes(const SiblingRun& where, const AlignSpan& span) {
  const std::uint64_t start = where.parent.children()[span.first].start_byte();
  const std::uint64_t end = where.parent.children()[span.last].end_byte();
  return end > start ? end - start : 0;
}

bool align_bytes_within_ratio(const SiblingRun& rx, const AlignSpan& x, const SiblingRun& ry,
                              const AlignSpan& y) {
  const std::uint64_t bx = align_bytes(rx, x);
  const std::uint64_t by = align_bytes(ry, y);
  return within_size_ratio(std::min(bx, by), std::max(bx, by));
}

// The run reads as whole lines of its file (see `on_whole_lines`); true without the text.
bool align_on_whole_lines(const FileTable& files, std::uint32_t file, const SiblingRun& where,
                          const AlignSpan& span) {
  const auto text = files.bytes(file);
  return !text || on_whole_lines(*text, where.parent.children()[span.first].start_byte(),
                                 where.parent.children()[span.last].end_byte());
}

// A run pair that can stand as a cluster: copies of one size, each on whole lines.
bool align_reportable(const FileTable& files, const Fingerprint& fx, const SiblingRun& rx,
                      const AlignSpan& x, const Fingerprint& fy, const SiblingRun& ry,
                      const AlignSpan& y) {
  return align_bytes_within_ratio(rx, x, ry, y) && align_on_whole_lines(files, fx.file_id, rx, x) &&
         align_on_whole_lines(files, fy.file_id, ry, y);
}

// A pair of runs with equal children, one in each occurrence's parent.
struct AlignedRun {
  AlignSpan x;
  AlignSpan y;
  std::uint64_t nodes = 0;
};

// The maximal runs of equal children shared by x's and y's parents that overlap both
// occurrences, each grown as far as the children stay equal.
std::vector<AlignedRun> shared_runs(const AlignChildren& cx, const AlignSpan& ox,
                                    const AlignChildren& cy, const AlignSpan& oy,
                                    bool same_parent) {
  const std::size_t nx = cx.hashes.size();
  const std::size_t ny = cy.hashes.size();
  std::size_t margin = std::max(ox.last - ox.first, oy.last - oy.first) + 1;
  const auto cells = [&](std::size_t m) {
    const std::uint64_t wx = std::min(nx, ox.last + 1 + m) - (ox.first > m ? ox.first - m : 0);
    const std::uint64_t wy = std::min(ny, oy.last + 1 + m) - (oy.first > m ? oy.first - m : 0);
    return wx * wy;
  };
  if (cells(margin) > kAlignWideCells)
    margin = 0;
  if (cells(margin) > kAlignMostCells)
    return {};
  const std::size_t xa = ox.first > margin ? ox.first - margin : 0;
  const std::size_t xb = std::min(nx, ox.last + 1 + margin);
  const std::size_t ya = oy.first > margin ? oy.first - margin : 0;
  const std::size_t yb = std::min(ny, oy.last + 1 + margin);

  std::set<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> seen;
  std::vector<AlignedRun> out;
  // Lengths of the equal runs ending at (i, j), one row at a time.
  std::vector<std::size_t> previous(yb - ya + 1, 0);
  std::vector<std::size_t> current(yb - ya + 1, 0);
  for (std::size_t i = xa; i < xb; ++i) {
    for (std::size_t j = ya; j < yb; ++j) {
      const std::size_t at = j - ya + 1;
      current[at] = cx.hashes[i] == cy.hashes[j] ? previous[at - 1] + 1 : 0;
      const std::size_t length = current[at];
      if (length == 0)
        continue;
      // Only where the run cannot go on inside the searched rectangle.
      if (i + 1 < xb && j + 1 < yb && cx.hashes[i + 1] == cy.hashes[j + 1])
        continue;
      AlignSpan x{i + 1 - length, i};
      AlignSpan y{j + 1 - length, j};
      // The rectangle may have cut the run: follow it beyond on both sides.
      while (x.first > 0 && y.first > 0 && cx.hashes[x.first - 1] == cy.hashes[y.first - 1]) {
        --x.first;
        --y.first;
      }
      while (x.last + 1 < nx && y.last + 1 < ny && cx.hashes[x.last + 1] == cy.hashes[y.last + 1]) {
        ++x.last;
        ++y.last;
      }
      if (!x.overlaps(ox) || !y.overlaps(oy) || (same_parent && x.overlaps(y)))
        continue;
      if (!seen.emplace(x.first, x.last, y.first, y.last).second)
        continue;
      out.push_back({x, y, align_nodes(cx, x)});
    }
    std::swap(previous, current);
  }
  return out;
}

// The runs kept of those found: longest first, none overlapping a run kept before on its side
// (in one parent, on either side), each of at least `min_nodes` nodes.
std::vector<AlignedRun> chosen_runs(std::vector<AlignedRun> runs, bool same_parent,
                                    std::uint64_t min_nodes) {
  std::stable_sort(runs.begin(), runs.end(), [](const AlignedRun& a, const AlignedRun& b) {
    return std::tie(b.nodes, a.x.first, a.y.first) < std::tie(a.nodes, b.x.first, b.y.first);
  });
  std::vector<AlignedRun> kept;
  for (const AlignedRun& run : runs) {
    if (run.nodes < min_nodes)
      continue;
    const bool clashes = std::any_of(kept.begin(), kept.end(), [&](const AlignedRun& k) {
      return run.x.overlaps(k.x) || run.y.overlaps(k.y) ||
             (same_parent && (run.x.overlaps(k.y) || run.y.overlaps(k.x)));
    });
    if (!clashes)
      kept.push_back(run);
  }
  return kept;
}

// Nodes of the occurrence `o` inside the kept runs on its side.
std::uint64_t covered_nodes(const AlignChildren& children, const AlignSpan& o,
                            const std::vector<AlignedRun>& kept, bool x_side) {
  std::uint64_t covered = 0;
  for (const AlignedRun& run : kept) {
    const AlignSpan& side = x_side ? run.x : run.y;
    if (!side.overlaps(o))
      continue;
    covered = text::sat_add(covered, align_nodes(children, {std::max(side.first, o.first),
                                                            std::min(side.last, o.last)}));
  }
  return covered;
}

// Mixed into the hashes of a pair cut out of a cluster, so that each such pair gets an id of its
// own: the first child's hash, with the two runs' first bytes folded in.
FingerprintHash pair_salt(const SiblingRun& rx, const AlignSpan& x, const SiblingRun& ry,
                          const AlignSpan& y) {
  FingerprintHash salt = subtree_hash(rx.parent.children()[x.first]);
  const std::uint64_t sx = rx.parent.children()[x.first].start_byte();
  const std::uint64_t sy = ry.parent.children()[y.first].start_byte();
  for (std::size_t k = 0; k < 8; ++k) {
    salt[k] = static_cast<std::uint8_t>(salt[k] ^ ((sx >> (8 * k)) & 0xff));
    salt[8 + k] = static_cast<std::uint8_t>(salt[8 + k] ^ ((sy >> (8 * k)) & 0xff));
  }
  return salt;
}

Fingerprint run_member(const Fingerprint& original, const SiblingRun& where, const AlignSpan& span,
                       std::uint64_t nodes, const FingerprintHash* salt) {
  Fingerprint member =
      make_fingerprint(original.hash, where.parent.children()[span.first].start_byte(),
                       where.parent.children()[span.last].end_byte(), nodes, original.file_id);
  if (salt != nullptr) {
    for (std::size_t k = 0; k < member.hash.size(); ++k)
      member.hash[k] = static_cast<std::uint8_t>(member.hash[k] ^ (*salt)[k]);
  }
  return member;
}

// The clusters that replace `cluster`, or none when it stays as it is.
std::vector<RankedCluster> aligned_clusters(const RankedCluster& cluster, const FileTable& files,
                                            std::uint64_t min_nodes, AlignChildTable& table) {
  if (cluster.members.size() != 2)
    return {};
  const Fingerprint& fx = cluster.members[0];
  const Fingerprint& fy = cluster.members[1];
  const auto tx = files.tree(fx.file_id);
  const auto ty = files.tree(fy.file_id);
  if (!tx || !ty)
    return {};
  const auto rx = sibling_run(*tx, fx.start_byte, fx.end_byte);
  const auto ry = sibling_run(*ty, fy.start_byte, fy.end_byte);
  // Single nodes (a function, a statement) are copies as they stand; only runs of siblings are
  // cut out of their parents by windows.
  if (!rx || !ry || rx->first == rx->last || ry->first == ry->last)
    return {};
  const bool same_parent = rx->parent == ry->parent;
  const AlignChildren& cx = table.of(rx->parent);
  const AlignChildren& cy = table.of(ry->parent);
  const AlignSpan ox{rx->first, rx->last};
  const AlignSpan oy{ry->first, ry->last};
  auto found = shared_runs(cx, ox, cy, oy, same_parent);
  std::erase_if(found, [&](const AlignedRun& run) {
    return !align_reportable(files, fx, *rx, run.x, fy, *ry, run.y);
  });
  const auto kept = chosen_runs(std::move(found), same_parent, min_nodes);
  if (kept.empty())
    return {};
  if (kept.size() == 1 && kept[0].x.first == ox.first && kept[0].x.last == ox.last &&
      kept[0].y.first == oy.first && kept[0].y.last == oy.last)
    return {};
  if (2 * covered_nodes(cx, ox, kept, true) < align_nodes(cx, ox) ||
      2 * covered_nodes(cy, oy, kept, false) < align_nodes(cy, oy))
    return {};
  std::vector<RankedCluster> out;
  for (const AlignedRun& run : kept) {
    // The first run keeps the cluster's id and so its members' hashes: no salt to work out.
    const FingerprintHash salt =
        out.empty() ? FingerprintHash{} : pair_salt(*rx, run.x, *ry, run.y);
    const FingerprintHash* mixed = out.empty() ? nullptr : &salt;
    std::vector<Fingerprint> members{run_member(fx, *rx, run.x, run.nodes, mixed),
                                     run_member(fy, *ry, run.y, align_nodes(cy, run.y), mixed)};
    RankedCluster aligned = RankedCluster::create(std::move(members), 1.0, cluster.token_jaccard,
                                                  cluster.embedding_cos);
    if (out.empty())
      aligned.id = cluster.id;
    out.push_back(std::move(aligned));
  }
  return out;
}

// Grows a pair of equal runs outward while the children on both sides stay equal, never into
// each other when they share a parent.
void grow_equal_runs(const AlignChildren& cx, AlignSpan& x, const AlignChildren& cy, AlignSpan& y,
                     bool same_parent) {
  const std::size_t nx = cx.hashes.size();
  const std::size_t ny = cy.hashes.size();
  while (x.first > 0 && y.first > 0 && cx.hashes[x.first - 1] == cy.hashes[y.first - 1] &&
         !(same_parent && (AlignSpan{x.first - 1, x.last}.overlaps(y) ||
                           AlignSpan{y.first - 1, y.last}.overlaps(x)))) {
    --x.first;
    --y.first;
  }
  while (x.last + 1 < nx && y.last + 1 < ny && cx.hashes[x.last + 1] == cy.hashes[y.last + 1] &&
         !(same_parent && (AlignSpan{x.first, x.last + 1}.overlaps(y) ||
                           AlignSpan{y.first, y.last + 1}.overlaps(x)))) {
    ++x.last;
    ++y.last;
  }
}

bool equal_children(const AlignChildren& cx, const AlignSpan& x, const AlignChildren& cy,
                    const AlignSpan& y) {
  return x.last - x.first == y.last - y.first &&
         std::equal(cx.hashes.begin() + static_cast<std::ptrdiff_t>(x.first),
                    cx.hashes.begin() + static_cast<std::ptrdiff_t>(x.last + 1),
                    cy.hashes.begin() + static_cast<std::ptrdiff_t>(y.first));
}

// A cluster of more than two copies of one shape can hold two that are parts of one much longer
// copied run (two bodies that share a long stretch in which the shape recurs). Each occurrence's
// partner is the one its run grows furthest with; two occurrences that are each other's partner
// and grow to at least twice the nodes of the larger of them become a cluster of their own. The
// cluster itself stays: its copies are still copies of one another. Partners chosen this way keep
// a copy from also being paired with the same shape a step further on.
std::vector<RankedCluster> grown_pairs(const RankedCluster& cluster, const FileTable& files,
                                       std::uint64_t min_nodes, AlignChildTable& table) {
  constexpr std::size_t kMostOccurrences = 16;
  std::vector<RankedCluster> out;
  const std::size_t n = cluster.members.size();
  if (n < 3 || n > kMostOccurrences)
    return out;
  std::vector<std::optional<SiblingRun>> runs;
  for (const Fingerprint& member : cluster.members) {
    const auto tree = files.tree(member.file_id);
    auto run = !tree ? std::nullopt : sibling_run(*tree, member.start_byte, member.end_byte);
    if (run && run->first == run->last)
      run.reset();
    runs.push_back(run);
  }
  struct Grown {
    AlignSpan x;
    AlignSpan y;
    std::uint64_t nodes = 0;
    std::uint64_t before = 0;
  };
  std::vector<std::vector<std::optional<Grown>>> grown(n, std::vector<std::optional<Grown>>(n));
  std::vector<std::optional<std::size_t>> partner(n);
  const auto better = [&](std::size_t i, std::size_t j) {
    return !partner[i] || grown[i][j]->nodes > grown[i][*partner[i]]->nodes;
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!runs[i] || !runs[j])
        continue;
      const SiblingRun& ri = *runs[i];
      const SiblingRun& rj = *runs[j];
      const AlignChildren& ci = table.of(ri.parent);
      const AlignChildren& cj = table.of(rj.parent);
      Grown g{{ri.first, ri.last}, {rj.first, rj.last}, 0, 0};
      if (!equal_children(ci, g.x, cj, g.y))
        continue;
      g.before = std::max(align_nodes(ci, g.x), align_nodes(cj, g.y));
      grow_equal_runs(ci, g.x, cj, g.y, ri.parent == rj.parent);
      g.nodes = align_nodes(ci, g.x);
      grown[i][j] = g;
      grown[j][i] = Grown{g.y, g.x, g.nodes, g.before};
      if (better(i, j))
        partner[i] = j;
      if (better(j, i))
        partner[j] = i;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!partner[i] || *partner[i] < i || partner[*partner[i]] != i)
      continue;
    const std::size_t j = *partner[i];
    const Grown& g = *grown[i][j];
    const SiblingRun& ri = *runs[i];
    const SiblingRun& rj = *runs[j];
    if (g.nodes < 2 * g.before || g.nodes < min_nodes ||
        !align_reportable(files, cluster.members[i], ri, g.x, cluster.members[j], rj, g.y))
      continue;
    const FingerprintHash salt = pair_salt(ri, g.x, rj, g.y);
    std::vector<Fingerprint> members{run_member(cluster.members[i], ri, g.x, g.nodes, &salt),
                                     run_member(cluster.members[j], rj, g.y, g.nodes, &salt)};
    out.push_back(RankedCluster::create(std::move(members), 1.0, cluster.token_jaccard,
                                        cluster.embedding_cos));
  }
  return out;
}

} // namespace

std::vector<RankedCluster> align_copied_runs(std::vector<RankedCluster> clusters,
                                             const FileTable& files, std::uint64_t min_nodes,
                                             std::size_t* changed) {
  // Each cluster is looked at on its own (the shared table only caches children), so they are
  // worked out on all threads and their outcomes put together in list order.
  struct AlignOutcome {
    std::vector<RankedCluster> aligned; // replaces the cluster
    std::vector<RankedCluster> grown;   // follows it
  };
  AlignChildTable table;
  std::vector<AlignOutcome> outcomes = parallel::map_indices(
      clusters.size(),
      [&](std::size_t i) {
        AlignOutcome outcome;
        outcome.aligned = aligned_clusters(clusters[i], files, min_nodes, table);
        if (outcome.aligned.empty())
          outcome.grown = grown_pairs(clusters[i], files, min_nodes, table);
        return outcome;
      },
      16);
  std::vector<RankedCluster> out;
  out.reserve(clusters.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    RankedCluster& cluster = clusters[i];
    AlignOutcome& outcome = outcomes[i];
    if (outcome.aligned.empty()) {
      out.push_back(std::move(cluster));
      if (outcome.grown.empty())
        continue;
      log::debug(
          "kovrix_core::cluster::align", "copied runs grown out of a cluster",
          {{"cluster", out.back().id}, {"runs", static_cast<std::uint64_t>(outcome.grown.size())}});
      ++count;
      for (RankedCluster& pair : outcome.grown)
        out.push_back(std::move(pair));
      continue;
    }
    log::debug(
        "kovrix_core::cluster::align", "copied runs aligned",
        {{"cluster", cluster.id}, {"runs", static_cast<std::uint64_t>(outcome.aligned.size())}});
    ++count;
    for (RankedCluster& part : outcome.aligned)
      out.push_back(std::move(part));
  }
  if (changed != nullptr)
    *changed = count;
  return out;
}

} // namespace kovrix::core::cluster
