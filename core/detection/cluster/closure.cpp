#include "core/detection/cluster/closure.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace kovrix::core::cluster {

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
// a run's closure then writes a fraction of the memory, each fresh page of which costs a fault.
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

} // namespace kovrix::core::cluster
