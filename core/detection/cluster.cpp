#include "core/detection/cluster.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/base/text.h"
#include "core/detection/cluster/region.h"
#include "core/detection/cluster/signals.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

namespace kovrix::core {

static constexpr std::uint64_t kTwoPow53 = std::uint64_t{1} << 53;
static constexpr std::uint64_t kMaxMeanDivisor = std::numeric_limits<std::uint32_t>::max();
// Clusters whose ranking keys one thread reads at a time: a short list is read on one thread.
static constexpr std::size_t kRankingKeyGrain = 4096;

static std::uint64_t span_of(const Fingerprint& fp) {
  return fp.end_byte > fp.start_byte ? fp.end_byte - fp.start_byte : 0;
}

std::uint64_t find_root(std::map<std::uint64_t, std::uint64_t>& parent, std::uint64_t index) {
  std::vector<std::uint64_t> path;
  std::uint64_t root = index;
  for (auto entry = parent.find(root); entry != parent.end() && entry->second != root;
       entry = parent.find(root)) {
    path.push_back(root);
    root = entry->second;
  }
  for (std::uint64_t visited : path)
    parent[visited] = root;
  return root;
}

// Union-find over dense positions: the same links as `find_root` on a map (the root of a pair's
// first member is linked under the root of its second), so every set ends with the same root.
template <typename Index>
static Index dense_root(std::vector<Index>& parent, Index at) {
  Index root = at;
  while (parent[root] != root)
    root = parent[root];
  while (parent[at] != root) {
    const Index up = parent[at];
    parent[at] = root;
    at = up;
  }
  return root;
}

// The two members a pair links, whichever way the pair is held.
static FragmentPair closure_ends(const CandidatePair& pair) {
  return {pair.a, pair.b};
}
static FragmentPair closure_ends(const FragmentPair& pair) {
  return pair;
}

// Links the pairs' members by dense position, `dense(index)` being the position of an index
// among `indices`, the sorted distinct members; `parent` starts with every position its own.
template <typename Pair, typename Dense>
static void link_dense_pairs(std::span<const Pair> pairs, const Dense& dense,
                             std::vector<std::size_t>& parent) {
  for (const Pair& pair : pairs) {
    const std::size_t ra = dense_root(parent, dense(closure_ends(pair).first));
    const std::size_t rb = dense_root(parent, dense(closure_ends(pair).second));
    if (ra != rb)
      parent[ra] = rb;
  }
}

// Union-find over the indices themselves, for members dense below 2^31: the same links as
// `link_dense_pairs` (positions keep the order of indices, so every set ends with the same root)
// in one table of 32-bit parents, where the general path holds five tables of 64-bit positions:
// a run's closure writes tens of megabytes less, each fresh page of which costs a fault.
template <typename Pair>
static std::vector<Component> close_dense_pairs(std::span<const Pair> pairs, std::uint64_t top) {
  const auto size = static_cast<std::size_t>(top) + 1;
  constexpr std::uint32_t kRootBit = std::uint32_t{1} << 31;
  std::vector<std::uint32_t> parent(size);
  std::iota(parent.begin(), parent.end(), std::uint32_t{0});
  std::vector<std::uint64_t> member_bits((size + 63) / 64, 0);
  const auto root_of = [&](std::uint32_t at) { return dense_root(parent, at); };
  for (const Pair& pair : pairs) {
    const auto a = static_cast<std::uint32_t>(closure_ends(pair).first);
    const auto b = static_cast<std::uint32_t>(closure_ends(pair).second);
    member_bits[a / 64] |= std::uint64_t{1} << (a % 64);
    member_bits[b / 64] |= std::uint64_t{1} << (b % 64);
    const std::uint32_t ra = root_of(a);
    const std::uint32_t rb = root_of(b);
    if (ra != rb)
      parent[ra] = rb;
  }
  const auto is_member = [&](std::size_t i) { return (member_bits[i / 64] >> (i % 64) & 1U) != 0; };
  // Every member straight under its root; then each root's entry holds its component's number,
  // marked, numbered in index order.
  for (std::size_t i = 0; i < size; ++i)
    if (is_member(i))
      parent[i] = root_of(static_cast<std::uint32_t>(i));
  std::vector<std::uint32_t> sizes;
  for (std::size_t i = 0; i < size; ++i) {
    if (is_member(i) && parent[i] == i) {
      parent[i] = kRootBit | static_cast<std::uint32_t>(sizes.size());
      sizes.push_back(0);
    }
  }
  const auto component_of = [&](std::size_t i) {
    const std::uint32_t up = parent[i];
    return (up & kRootBit) != 0 ? up & ~kRootBit : parent[up] & ~kRootBit;
  };
  for (std::size_t i = 0; i < size; ++i)
    if (is_member(i))
      ++sizes[component_of(i)];
  std::vector<Component> components(sizes.size());
  for (std::size_t c = 0; c < sizes.size(); ++c)
    components[c].reserve(sizes[c]);
  for (std::size_t i = 0; i < size; ++i)
    if (is_member(i))
      components[component_of(i)].push_back(i);
  return components;
}

template <typename Pair>
static std::vector<Component> close_pairs_of(std::span<const Pair> pairs) {
  std::vector<std::uint64_t> indices;
  std::vector<std::size_t> parent;
  std::uint64_t top = 0;
  for (const Pair& pair : pairs)
    top = std::max({top, closure_ends(pair).first, closure_ends(pair).second});
  // Where the members are dense (fragment indices of a run are), a table by index gives the
  // positions without a sort and a search per member; sparse members are sorted.
  if (!pairs.empty() && top / 4 < pairs.size() && top < (std::uint64_t{1} << 31) - 1)
    return close_dense_pairs(pairs, top);
  if (!pairs.empty() && top / 4 < pairs.size()) {
    constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> position(static_cast<std::size_t>(top) + 1, kAbsent);
    for (const Pair& pair : pairs) {
      position[closure_ends(pair).first] = 0;
      position[closure_ends(pair).second] = 0;
    }
    for (std::size_t index = 0; index < position.size(); ++index) {
      if (position[index] != kAbsent) {
        position[index] = indices.size();
        indices.push_back(index);
      }
    }
    parent.resize(indices.size());
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    link_dense_pairs(
        pairs, [&](std::uint64_t index) { return position[index]; }, parent);
  } else {
    indices.reserve(pairs.size() * 2);
    for (const Pair& pair : pairs) {
      indices.push_back(closure_ends(pair).first);
      indices.push_back(closure_ends(pair).second);
    }
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    parent.resize(indices.size());
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    link_dense_pairs(
        pairs,
        [&](std::uint64_t index) {
          return static_cast<std::size_t>(std::lower_bound(indices.begin(), indices.end(), index) -
                                          indices.begin());
        },
        parent);
  }
  // Dense positions keep the order of the indices, so numbering the roots in position order
  // orders the components by root index.
  constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> slot(indices.size(), kUnset);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (parent[i] == i) {
      slot[i] = sizes.size();
      sizes.push_back(0);
    }
  }
  std::vector<std::size_t> root_of(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i) {
    root_of[i] = dense_root(parent, i);
    ++sizes[slot[root_of[i]]];
  }
  std::vector<Component> components(sizes.size());
  for (std::size_t c = 0; c < sizes.size(); ++c)
    components[c].reserve(sizes[c]);
  for (std::size_t i = 0; i < indices.size(); ++i)
    components[slot[root_of[i]]].push_back(indices[i]);
  return components;
}

std::vector<Component> close_pairs(std::span<const CandidatePair> pairs) {
  return close_pairs_of(pairs);
}

std::vector<Component> close_pairs(std::span<const FragmentPair> pairs) {
  return close_pairs_of(pairs);
}

std::vector<Component> filter_and_close_pairs(std::span<const CandidatePair> pairs) {
  const SurvivingPairs survivors = filter_surviving_pairs(pairs);
  return close_pairs(survivors.pairs);
}

std::string short_hex_id(const FingerprintHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(16);
  for (std::size_t i = 0; i < 8; ++i) {
    id.push_back(kDigits[hash[i] >> 4]);
    id.push_back(kDigits[hash[i] & 0x0f]);
  }
  return id;
}

static std::vector<float> normalised(std::span<const float> v) {
  float sum = 0.0f;
  for (float c : v)
    sum += c * c; // deliberately not fused: the norm must match the neighbour index
  const float norm = std::sqrt(sum);
  std::vector<float> out(v.size(), 0.0f);
  if (norm <= std::numeric_limits<float>::epsilon())
    return out;
  for (std::size_t i = 0; i < v.size(); ++i)
    out[i] = v[i] / norm;
  return out;
}

static double cosine_of_normalised(std::span<const float> x, std::span<const float> y) {
  float dot = 0.0f;
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i)
    dot = std::fmaf(x[i], y[i], dot);
  const float distance = 1.0f - dot;
  return std::clamp(1.0 - static_cast<double>(distance), 0.0, 1.0);
}

double cosine_similarity(std::span<const float> x, std::span<const float> y) {
  return cosine_of_normalised(normalised(x), normalised(y));
}

// The hashes that occur in more than one file of the component, sorted: a member carrying one has
// an exact copy elsewhere.
namespace {
class CrossFileHashes {
public:
  CrossFileHashes(std::span<const Fingerprint> fingerprints,
                  std::span<const std::uint64_t> component) {
    std::vector<std::pair<FingerprintHash, std::uint32_t>> seen;
    seen.reserve(component.size());
    for (std::uint64_t index : component) {
      if (index < fingerprints.size())
        seen.emplace_back(fingerprints[index].hash, fingerprints[index].file_id);
    }
    std::sort(seen.begin(), seen.end());
    // Sorted by hash and then file: a hash is in two files when its first and last differ.
    for (std::size_t from = 0; from < seen.size();) {
      std::size_t to = from + 1;
      while (to < seen.size() && seen[to].first == seen[from].first)
        ++to;
      if (seen[to - 1].second != seen[from].second)
        hashes_.push_back(seen[from].first);
      from = to;
    }
  }

  [[nodiscard]] bool contains(const FingerprintHash& hash) const {
    return std::binary_search(hashes_.begin(), hashes_.end(), hash);
  }

private:
  std::vector<FingerprintHash> hashes_;
};
} // namespace

// The component's members grouped per file (files ascending) into families of overlapping
// ranges, each family in walk order (start ascending, end descending, then component order):
// `bounds` ends each family's stretch of the returned list.
static std::vector<std::uint64_t> overlapping_families(std::span<const Fingerprint> fingerprints,
                                                       std::span<const std::uint64_t> component,
                                                       std::vector<std::size_t>& bounds) {
  std::vector<std::uint64_t> walk;
  walk.reserve(component.size());
  for (std::uint64_t index : component) {
    if (index < fingerprints.size())
      walk.push_back(index);
  }
  std::stable_sort(walk.begin(), walk.end(), [&](std::uint64_t x, std::uint64_t y) {
    const Fingerprint& fx = fingerprints[x];
    const Fingerprint& fy = fingerprints[y];
    if (fx.file_id != fy.file_id)
      return fx.file_id < fy.file_id;
    if (fx.start_byte != fy.start_byte)
      return fx.start_byte < fy.start_byte;
    return fx.end_byte > fy.end_byte;
  });
  bounds.clear();
  std::uint64_t running_end = 0;
  for (std::size_t k = 0; k < walk.size(); ++k) {
    const Fingerprint& fp = fingerprints[walk[k]];
    if (k > 0 && fp.file_id == fingerprints[walk[k - 1]].file_id && fp.start_byte < running_end) {
      running_end = std::max(running_end, std::uint64_t{fp.end_byte});
      continue;
    }
    if (k > 0)
      bounds.push_back(k);
    running_end = fp.end_byte;
  }
  if (!walk.empty())
    bounds.push_back(walk.size());
  return walk;
}

// The family's representative: among the members with an exact copy in another file (all members
// when none has one), the longest range; the first in walk order among equals. Preferring the
// exact copy keeps a copied function from being traded for a loosely similar container of it.
static std::uint64_t family_keeper(std::span<const Fingerprint> fingerprints,
                                   std::span<const std::uint64_t> family,
                                   const CrossFileHashes& shared) {
  const bool any_shared = std::any_of(family.begin(), family.end(), [&](std::uint64_t index) {
    return shared.contains(fingerprints[index].hash);
  });
  std::optional<std::uint64_t> keeper;
  for (std::uint64_t index : family) {
    if (any_shared && !shared.contains(fingerprints[index].hash))
      continue;
    if (!keeper || span_of(fingerprints[index]) > span_of(fingerprints[*keeper]))
      keeper = index;
  }
  return *keeper;
}

namespace {

// One occurrence of a component while its occurrences are worked out.
struct Occurrence {
  std::uint64_t keeper = 0; // the fragment that represents it (its hash, its signals)
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint64_t node_count = 0;
  std::vector<FingerprintHash> hashes;    // of every fragment it covers, sorted, unique
  std::optional<cluster::SiblingRun> run; // where it sits in its file's tree, when known
  bool has_copy = false; // some fragment of its family has an exact copy in another file
};

} // namespace

static std::optional<lang::AstNode> tree_of(const FileTable* files, std::uint32_t file_id) {
  return files == nullptr ? std::nullopt : files->tree(file_id);
}

// Grows the occurrence's run by the family's other candidates that are runs of the same parent
// overlapping or touching it, until none is left to join.
static void grow_within_family(Occurrence& occurrence, const lang::AstNode& root,
                               std::span<const Fingerprint> fingerprints,
                               std::span<const std::uint64_t> family,
                               const CrossFileHashes& shared) {
  struct Candidate {
    cluster::SiblingRun run;
    const FingerprintHash* hash;
    bool joined;
  };
  std::vector<Candidate> candidates;
  for (std::uint64_t index : family) {
    const Fingerprint& fp = fingerprints[index];
    if (index == occurrence.keeper || (occurrence.has_copy && !shared.contains(fp.hash)))
      continue;
    const auto run = cluster::sibling_run(root, fp.start_byte, fp.end_byte);
    if (run && run->parent == occurrence.run->parent)
      candidates.push_back({*run, &fp.hash, false});
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (Candidate& candidate : candidates) {
      cluster::SiblingRun& run = *occurrence.run;
      if (candidate.joined || candidate.run.first > run.last + 1 ||
          candidate.run.last + 1 < run.first)
        continue;
      run.first = std::min(run.first, candidate.run.first);
      run.last = std::max(run.last, candidate.run.last);
      occurrence.hashes.push_back(*candidate.hash);
      candidate.joined = true;
      grew = true;
    }
  }
}

// The component's occurrences, in file order and, within a file, in byte order. Each family of
// overlapping members gives one, represented by its keeper. With the trees at hand it covers the
// region the family shows: the union of the keeper and the family's other candidates that are
// runs of the same parent, and of the next family's region when that continues the same run
// (adjacent children, both with or both without exact copies). A region is a run of whole
// children, so it can be cut out and compared like any fragment.
static std::vector<Occurrence> component_occurrences(std::span<const Fingerprint> fingerprints,
                                                     std::span<const std::uint64_t> component,
                                                     const FileTable* files) {
  const CrossFileHashes shared(fingerprints, component);
  std::vector<Occurrence> out;
  std::optional<std::uint32_t> last_file;
  std::vector<std::size_t> bounds;
  const std::vector<std::uint64_t> walk = overlapping_families(fingerprints, component, bounds);
  for (std::size_t f = 0; f < bounds.size(); ++f) {
    const std::size_t from = f == 0 ? 0 : bounds[f - 1];
    const std::span<const std::uint64_t> family(walk.data() + from, bounds[f] - from);
    const std::uint64_t keeper = family_keeper(fingerprints, family, shared);
    const Fingerprint& fp = fingerprints[keeper];
    Occurrence occurrence;
    occurrence.keeper = keeper;
    occurrence.start_byte = fp.start_byte;
    occurrence.end_byte = fp.end_byte;
    occurrence.node_count = fp.node_count;
    occurrence.hashes.push_back(fp.hash);
    occurrence.has_copy = shared.contains(fp.hash);
    if (const auto root = tree_of(files, fp.file_id)) {
      occurrence.run = cluster::sibling_run(*root, fp.start_byte, fp.end_byte);
      if (occurrence.run && family.size() > 1)
        grow_within_family(occurrence, *root, fingerprints, family, shared);
    }
    const bool same_file = last_file == fp.file_id;
    last_file = fp.file_id;
    if (same_file && !out.empty()) {
      Occurrence& previous = out.back();
      if (previous.run && occurrence.run && previous.run->parent == occurrence.run->parent &&
          previous.has_copy == occurrence.has_copy &&
          previous.run->last + 1 == occurrence.run->first) {
        previous.run->last = occurrence.run->last;
        previous.hashes.insert(previous.hashes.end(), occurrence.hashes.begin(),
                               occurrence.hashes.end());
        if (span_of(fp) > span_of(fingerprints[previous.keeper]))
          previous.keeper = keeper;
        continue;
      }
    }
    out.push_back(std::move(occurrence));
  }
  for (Occurrence& occurrence : out) {
    std::sort(occurrence.hashes.begin(), occurrence.hashes.end());
    occurrence.hashes.erase(std::unique(occurrence.hashes.begin(), occurrence.hashes.end()),
                            occurrence.hashes.end());
    if (!occurrence.run)
      continue;
    const std::uint64_t start = occurrence.run->start_byte();
    const std::uint64_t end = occurrence.run->end_byte();
    if (start == occurrence.start_byte && end == occurrence.end_byte) {
      // The keeper itself: its own record stays.
      const Fingerprint& keeper = fingerprints[occurrence.keeper];
      occurrence.start_byte = keeper.start_byte;
      occurrence.end_byte = keeper.end_byte;
      occurrence.node_count = keeper.node_count;
      continue;
    }
    occurrence.start_byte = start;
    occurrence.end_byte = end;
    occurrence.node_count = cluster::run_node_count(*occurrence.run);
  }
  // A copy is reported as the lines it covers, so a span that stops or starts in the middle of a
  // line (a prefix of a long `||` chain, a slice of a one-line list) is no occurrence to show:
  // the enclosing statement, when it is copied, is found as its own fragment.
  if (files != nullptr) {
    std::erase_if(out, [&](const Occurrence& occurrence) {
      const auto text = files->bytes(fingerprints[occurrence.keeper].file_id);
      return text && !cluster::on_whole_lines(*text, occurrence.start_byte, occurrence.end_byte);
    });
  }
  return out;
}

std::vector<std::uint64_t> cluster_members(std::span<const Fingerprint> fingerprints,
                                           std::span<const std::uint64_t> component) {
  std::vector<std::uint64_t> kept;
  for (const Occurrence& occurrence : component_occurrences(fingerprints, component, nullptr))
    kept.push_back(occurrence.keeper);
  std::sort(kept.begin(), kept.end());
  return kept;
}

RankedCluster RankedCluster::create(std::vector<Fingerprint> members, double structural,
                                    double token_jaccard, double embedding_cos) {
  std::uint64_t nodes = 0;
  if (!members.empty()) {
    nodes = std::min_element(members.begin(), members.end(), [](const auto& x, const auto& y) {
              return x.node_count < y.node_count;
            })->node_count;
  }
  // A cluster found only by the semantic pass is weighted down: its copies need not share shape.
  if (structural < 0.1 && embedding_cos >= 0.9)
    nodes = std::max<std::uint64_t>(nodes / 10, 1);

  std::uint64_t spanned = 0;
  for (const Fingerprint& member : members)
    spanned = text::sat_add(spanned, span_of(member));
  const std::uint64_t span_term = std::min(text::sat_add<std::uint64_t>(spanned, 1), kTwoPow53);
  const std::uint64_t pairs_factor =
      members.empty() ? 0 : std::min<std::uint64_t>(members.size() - 1, kTwoPow53);
  const double weight =
      (static_cast<double>(pairs_factor) * static_cast<double>(std::min(nodes, kTwoPow53))) *
      std::log2(static_cast<double>(span_term));

  FingerprintHash smallest{};
  if (!members.empty()) {
    smallest = std::min_element(members.begin(), members.end(), [](const auto& x, const auto& y) {
                 return x.hash < y.hash;
               })->hash;
  }

  RankedCluster cluster;
  cluster.id = short_hex_id(smallest);
  cluster.members = std::move(members);
  cluster.weight = weight;
  cluster.structural = structural;
  cluster.token_jaccard = token_jaccard;
  cluster.embedding_cos = embedding_cos;
  return cluster;
}

static std::uint32_t saturated_count(std::uint64_t count) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

static std::uint64_t pairs_among(std::uint64_t n) {
  return n < 2 ? 0 : n * (n - 1) / 2;
}

// Below this many pairs of signatures their summed token Jaccard is exact however it is added
// up: each term is a count of equal slots over 128, exact in a double, and the sum stays below
// 2^53/128.
static constexpr std::uint64_t kExactJaccardPairs = (std::uint64_t{1} << 53) / kMinHashSlots;

// The sum of the token Jaccard of every pair of signatures: counted per slot while that is exact,
// the same value a walk over every pair adds up.
static double jaccard_sum_over_pairs(std::span<const MinHashSignature* const> signatures) {
  if (pairs_among(signatures.size()) >= kExactJaccardPairs) {
    double sum = 0.0;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      for (std::size_t j = i + 1; j < signatures.size(); ++j)
        sum += signature_jaccard(*signatures[i], *signatures[j]);
    }
    return sum;
  }
  return static_cast<double>(cluster::equal_slots_over_pairs(signatures)) /
         static_cast<double>(kMinHashSlots);
}

namespace {

// What a fragment's unique signature is drawn from.
struct UniqueSignatureKey {
  FingerprintHash hash;
  std::uint64_t start_byte;
  std::uint64_t end_byte;

  friend auto operator<=>(const UniqueSignatureKey&, const UniqueSignatureKey&) = default;
};

} // namespace

// The number of pairs of equal keys.
static std::uint64_t pairs_of_equal_keys(std::vector<UniqueSignatureKey>& keys) {
  std::sort(keys.begin(), keys.end());
  std::uint64_t pairs = 0;
  for (std::size_t from = 0; from < keys.size();) {
    std::size_t to = from + 1;
    while (to < keys.size() && keys[to] == keys[from])
      ++to;
    pairs += pairs_among(to - from);
    from = to;
  }
  return pairs;
}

// The cluster of a set of at least two occurrences. Two occurrences count as structurally equal
// when they share a fragment hash: for single fragments that is hash equality, for regions an
// exact copy of some part of each. Each signal is its mean over all pairs of occurrences.
static RankedCluster occurrences_cluster(std::span<const Fingerprint> fingerprints,
                                         std::vector<Occurrence> occurrences,
                                         SignatureView signatures,
                                         const EmbeddingsByFragment& embeddings) {
  std::sort(occurrences.begin(), occurrences.end(),
            [](const Occurrence& x, const Occurrence& y) { return x.keeper < y.keeper; });

  std::vector<std::vector<FingerprintHash>> hashes;
  hashes.reserve(occurrences.size());
  std::size_t signed_count = 0;
  for (Occurrence& occurrence : occurrences) {
    hashes.push_back(std::move(occurrence.hashes));
    signed_count += occurrence.keeper < signatures.size() ? 1U : 0U;
  }
  // A unique signature is drawn from its fragment's hash and range: it agrees with no other
  // signature, but in every slot with the unique signature of a fragment of the same hash and
  // range (the same code in two files). Such keepers are counted by that key, so their
  // signatures, 1 KiB of hash output each, are never made. The sum over every pair, taken where
  // the count per slot would not be exact, reads them all.
  const bool counted_per_slot = pairs_among(signed_count) < kExactJaccardPairs;
  std::vector<UniqueSignatureKey> unique_keys;
  // The other keepers' signatures, read out of the run's table; reserved in full, so pointers
  // into it stay valid.
  std::vector<MinHashSignature> keeper_values;
  std::vector<const MinHashSignature*> keeper_signatures;
  keeper_values.reserve(signed_count);
  for (const Occurrence& occurrence : occurrences) {
    if (occurrence.keeper >= signatures.size())
      continue;
    if (counted_per_slot && signatures.is_unique(occurrence.keeper)) {
      const Fingerprint& keeper = fingerprints[occurrence.keeper];
      unique_keys.push_back({keeper.hash, keeper.start_byte, keeper.end_byte});
      continue;
    }
    keeper_values.push_back(signatures.at(occurrence.keeper));
    keeper_signatures.push_back(&keeper_values.back());
  }
  const std::uint32_t hash_pairs = saturated_count(pairs_among(occurrences.size()));
  const std::uint32_t equal_hashes = saturated_count(cluster::pairs_sharing_a_hash(hashes));
  const std::uint32_t signature_pairs = saturated_count(pairs_among(signed_count));
  const double jaccard_sum =
      counted_per_slot ? static_cast<double>(cluster::equal_slots_over_pairs(keeper_signatures) +
                                             kMinHashSlots * pairs_of_equal_keys(unique_keys)) /
                             static_cast<double>(kMinHashSlots)
                       : jaccard_sum_over_pairs(keeper_signatures);

  // Normalise each member's vector once; a pair then costs one dot product. Cosines are summed
  // pair by pair in member order: their rounding depends on it.
  std::vector<std::vector<float>> vectors;
  for (const Occurrence& occurrence : occurrences) {
    const auto found = embeddings.find(occurrence.keeper);
    if (found != embeddings.end())
      vectors.push_back(normalised(found->second));
  }
  std::uint32_t embedding_pairs = 0;
  double cosine_sum = 0.0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (std::size_t j = i + 1; j < vectors.size(); ++j) {
      embedding_pairs = text::sat_add<std::uint32_t>(embedding_pairs, 1);
      cosine_sum += cosine_of_normalised(vectors[i], vectors[j]);
    }
  }
  const double structural =
      hash_pairs == 0 ? 0.0 : static_cast<double>(equal_hashes) / static_cast<double>(hash_pairs);
  const double token_jaccard =
      signature_pairs == 0 ? 0.0 : jaccard_sum / static_cast<double>(signature_pairs);
  const double embedding_cos =
      embedding_pairs == 0 ? 0.0 : cosine_sum / static_cast<double>(embedding_pairs);

  // A region keeps its keeper's hash (and so the cluster its id) but reports its own range.
  std::vector<Fingerprint> copies;
  copies.reserve(occurrences.size());
  for (const Occurrence& occurrence : occurrences) {
    const Fingerprint& keeper = fingerprints[occurrence.keeper];
    copies.push_back(make_fingerprint(keeper.hash, occurrence.start_byte, occurrence.end_byte,
                                      occurrence.node_count, keeper.file_id));
  }
  return RankedCluster::create(std::move(copies), structural, token_jaccard, embedding_cos);
}

// Neither size is more than kSizeMismatchRatio times the other (a ceiling division, so that no
// product can overflow).
static bool within_ratio(std::uint64_t x, std::uint64_t y) {
  const std::uint64_t small = std::min(x, y);
  const std::uint64_t large = std::max(x, y);
  return small >= large / kSizeMismatchRatio + (large % kSizeMismatchRatio != 0 ? 1 : 0);
}

std::vector<std::vector<std::size_t>> size_parts(std::span<const std::uint64_t> nodes,
                                                 std::span<const std::uint64_t> spans) {
  const std::size_t n = std::min(nodes.size(), spans.size());
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return nodes[x] != nodes[y] ? nodes[x] > nodes[y] : spans[x] > spans[y];
  });
  std::vector<std::vector<std::size_t>> parts;
  std::vector<bool> placed(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t representative = order[k];
    if (placed[representative])
      continue;
    // Each later occurrence within the ratio of the representative joins, unless its span would
    // take the part's spans out of the ratio.
    std::vector<std::size_t> part{representative};
    placed[representative] = true;
    std::uint64_t least_span = spans[representative];
    std::uint64_t most_span = spans[representative];
    for (std::size_t m = k + 1; m < n; ++m) {
      const std::size_t candidate = order[m];
      if (placed[candidate])
        continue;
      if (!within_ratio(nodes[representative], nodes[candidate]))
        break; // sorted by nodes: none further is within it either
      const std::uint64_t least = std::min(least_span, spans[candidate]);
      const std::uint64_t most = std::max(most_span, spans[candidate]);
      if (!within_ratio(least, most))
        continue;
      least_span = least;
      most_span = most;
      part.push_back(candidate);
      placed[candidate] = true;
    }
    std::sort(part.begin(), part.end());
    parts.push_back(std::move(part));
  }
  return parts;
}

// The clusters of one component: one per part of copies of one size (see `size_parts`) that
// holds at least two occurrences; none when the component thins to fewer than two.
static std::vector<RankedCluster> component_clusters(std::span<const Fingerprint> fingerprints,
                                                     std::span<const std::uint64_t> component,
                                                     SignatureView signatures,
                                                     const EmbeddingsByFragment& embeddings,
                                                     const FileTable* files) {
  std::vector<Occurrence> occurrences = component_occurrences(fingerprints, component, files);
  std::vector<RankedCluster> out;
  if (occurrences.size() < 2)
    return out;
  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> spans;
  for (const Occurrence& occurrence : occurrences) {
    nodes.push_back(occurrence.node_count);
    spans.push_back(occurrence.end_byte > occurrence.start_byte
                        ? occurrence.end_byte - occurrence.start_byte
                        : 0);
  }
  const auto parts = size_parts(nodes, spans);
  if (parts.size() == 1) {
    out.push_back(
        occurrences_cluster(fingerprints, std::move(occurrences), signatures, embeddings));
    return out;
  }
  for (const auto& part : parts) {
    if (part.size() < 2)
      continue;
    std::vector<Occurrence> chosen;
    for (const std::size_t at : part)
      chosen.push_back(std::move(occurrences[at]));
    out.push_back(occurrences_cluster(fingerprints, std::move(chosen), signatures, embeddings));
  }
  return out;
}

RankedClusterIter::RankedClusterIter(std::vector<Component> components,
                                     std::span<const Fingerprint> fingerprints,
                                     SignatureView signatures,
                                     const EmbeddingsByFragment& embeddings, const FileTable* files)
    : components_(std::move(components)), fingerprints_(fingerprints), signatures_(signatures),
      embeddings_(&embeddings), files_(files) {}

void RankedClusterIter::build_all() {
  if (built_started_)
    return;
  built_started_ = true;
  // Components are independent: all of them are built on all threads in one pass, the largest
  // first, so that no thread ends the pass on a large component alone and none waits on the
  // others more than once; the clusters are handed out in component order.
  std::vector<std::size_t> order(components_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return components_[x].size() > components_[y].size();
  });
  built_.resize(components_.size());
  parallel::for_each_index(order.size(), [&](std::size_t k) {
    const std::size_t at = order[k];
    built_[at] =
        component_clusters(fingerprints_, components_[at], signatures_, *embeddings_, files_);
    // Read no further: its members are in the clusters now.
    components_[at] = Component();
  });
}

std::optional<RankedCluster> RankedClusterIter::next() {
  build_all();
  while (next_built_ < built_.size()) {
    std::vector<RankedCluster>& clusters = built_[next_built_];
    if (next_in_built_ < clusters.size())
      return std::move(clusters[next_in_built_++]);
    clusters = std::vector<RankedCluster>();
    ++next_built_;
    next_in_built_ = 0;
  }
  return std::nullopt;
}

std::vector<RankedCluster> RankedClusterIter::rest() {
  build_all();
  // Counted first: a list grown cluster by cluster would move every cluster again, onto fresh
  // pages, at each doubling.
  std::size_t count = 0;
  for (std::size_t b = next_built_; b < built_.size(); ++b)
    count += built_[b].size() - (b == next_built_ ? next_in_built_ : 0);
  std::vector<RankedCluster> out;
  out.reserve(count);
  for (; next_built_ < built_.size(); ++next_built_) {
    std::vector<RankedCluster>& clusters = built_[next_built_];
    for (; next_in_built_ < clusters.size(); ++next_in_built_)
      out.push_back(std::move(clusters[next_in_built_]));
    clusters = std::vector<RankedCluster>();
    next_in_built_ = 0;
  }
  return out;
}

std::optional<std::uint64_t> hex_cluster_id(std::string_view id) {
  if (id.size() != 16)
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : id) {
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    else
      return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

// Whether weight `xw` ranks before `yw`: higher first, NaN after every number.
static bool ranks_before(double xw, double yw) {
  const bool x_nan = std::isnan(xw);
  const bool y_nan = std::isnan(yw);
  if (x_nan != y_nan)
    return y_nan; // numbers before NaN
  return !x_nan && xw > yw;
}

// Whether `x` ranks before `y`: weight descending (NaN last), then id ascending.
static bool ranks_before(const RankedCluster& x, const RankedCluster& y) {
  if (ranks_before(x.weight, y.weight))
    return true;
  if (ranks_before(y.weight, x.weight))
    return false;
  return x.id.compare(y.id) < 0;
}

void sort_ranking_keys(std::span<RankingKey> keys) {
  std::sort(keys.begin(), keys.end(), [](const RankingKey& x, const RankingKey& y) {
    if (ranks_before(x.weight, y.weight))
      return true;
    if (ranks_before(y.weight, x.weight))
      return false;
    return x.id != y.id ? x.id < y.id : x.at < y.at;
  });
}

// The positions of `count` clusters, `at(i)` the i-th, in ranking order. Positions are sorted
// rather than the clusters themselves, so that each cluster moves about once; with the position
// as the last key, a sort gives the order a stable sort of the list would. Ids are nearly always
// 16 hex digits: compared as numbers, the sort reads no strings. Each id is a block of its own
// that the ranking reads nowhere else, so reading them is a cache miss each: they are read on
// all threads.
template <typename At>
static std::vector<std::size_t> ranking_order(std::size_t count, const At& at) {
  const auto keys = std::make_unique_for_overwrite<RankingKey[]>(count);
  std::atomic<bool> all_hex{true};
  parallel::for_each_index(
      count,
      [&](std::size_t i) {
        const RankedCluster& cluster = at(i);
        const auto id = hex_cluster_id(cluster.id);
        if (!id) {
          all_hex.store(false, std::memory_order_relaxed);
          return;
        }
        keys[i] = {cluster.weight, *id, i};
      },
      kRankingKeyGrain);
  std::vector<std::size_t> order(count);
  if (all_hex.load(std::memory_order_relaxed)) {
    sort_ranking_keys({keys.get(), count});
    for (std::size_t i = 0; i < count; ++i)
      order[i] = keys[i].at;
  } else {
    for (std::size_t i = 0; i < count; ++i)
      order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t xi, std::size_t yi) { return ranks_before(at(xi), at(yi)); });
  }
  return order;
}

std::vector<RankedCluster> rank_clusters(std::vector<RankedCluster> clusters) {
  const std::vector<std::size_t> order = ranking_order(
      clusters.size(), [&](std::size_t i) -> const RankedCluster& { return clusters[i]; });
  // The order is applied in place, one cycle of the permutation at a time: a second list would
  // be fresh pages for every cluster.
  std::vector<bool> placed(order.size(), false);
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (placed[start] || order[start] == start)
      continue;
    RankedCluster held = std::move(clusters[start]);
    std::size_t k = start;
    while (order[k] != start) {
      clusters[k] = std::move(clusters[order[k]]);
      placed[k] = true;
      k = order[k];
    }
    clusters[k] = std::move(held);
    placed[k] = true;
  }
  return clusters;
}

std::vector<const RankedCluster*> rank_clusters(std::vector<const RankedCluster*> clusters) {
  const std::vector<std::size_t> order = ranking_order(
      clusters.size(), [&](std::size_t i) -> const RankedCluster& { return *clusters[i]; });
  std::vector<const RankedCluster*> ranked;
  ranked.reserve(order.size());
  for (const std::size_t at : order)
    ranked.push_back(clusters[at]);
  return ranked;
}

void log_ranked_clusters_built(std::span<const RankedCluster> clusters, std::uint64_t input_total,
                               std::uint64_t dropped_below_min_members) {
  const double largest = clusters.empty() ? 0.0 : clusters.front().weight;
  double mean = 0.0;
  if (!clusters.empty()) {
    double sum = 0.0;
    for (const RankedCluster& cluster : clusters)
      sum += cluster.weight;
    const std::uint64_t divisor = std::min<std::uint64_t>(clusters.size(), kMaxMeanDivisor);
    mean = sum / static_cast<double>(divisor);
  }
  log::info("kovrix_core::cluster", "ranked clusters built",
            {{"total", static_cast<std::uint64_t>(clusters.size())},
             {"input_total", input_total},
             {"dropped_below_min_members", dropped_below_min_members},
             {"largest_weight", largest},
             {"mean_weight", mean}});
}

} // namespace kovrix::core
