#include "core/detection/cluster.h"

#include "core/base/digest.h"
#include "core/base/parallel.h"
#include "core/base/text.h"
#include "core/detection/cluster/occurrences.h"
#include "core/detection/cluster/scoring.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>

namespace kovrix::core {

static constexpr std::uint64_t kTwoPow53 = std::uint64_t{1} << 53;

std::string short_hex_id(const FingerprintHash& hash) {
  return hex_digits(std::span(hash).first<8>());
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
    spanned = text::sat_add(spanned, cluster::span_of(member));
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

double cosine_similarity(std::span<const float> x, std::span<const float> y) {
  return cluster::cosine_of_normalised(cluster::normalised(x), cluster::normalised(y));
}

std::vector<std::uint64_t> cluster_members(std::span<const Fingerprint> fingerprints,
                                           std::span<const std::uint64_t> component) {
  std::vector<std::uint64_t> kept;
  for (const cluster::Occurrence& occurrence :
       cluster::component_occurrences(fingerprints, component, nullptr))
    kept.push_back(occurrence.keeper);
  std::sort(kept.begin(), kept.end());
  return kept;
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
    // take the part's spans out of the ratio. None has more nodes than the representative.
    std::vector<std::size_t> part{representative};
    placed[representative] = true;
    std::uint64_t least_span = spans[representative];
    std::uint64_t most_span = spans[representative];
    for (std::size_t m = k + 1; m < n; ++m) {
      const std::size_t candidate = order[m];
      if (placed[candidate])
        continue;
      if (!within_size_ratio(nodes[candidate], nodes[representative]))
        break; // sorted by nodes: none further is within it either
      const std::uint64_t least = std::min(least_span, spans[candidate]);
      const std::uint64_t most = std::max(most_span, spans[candidate]);
      if (!within_size_ratio(least, most))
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
  std::vector<cluster::Occurrence> occurrences =
      cluster::component_occurrences(fingerprints, component, files);
  std::vector<RankedCluster> out;
  if (occurrences.size() < 2)
    return out;
  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> spans;
  for (const cluster::Occurrence& occurrence : occurrences) {
    nodes.push_back(occurrence.node_count);
    spans.push_back(occurrence.end_byte > occurrence.start_byte
                        ? occurrence.end_byte - occurrence.start_byte
                        : 0);
  }
  const auto parts = size_parts(nodes, spans);
  if (parts.size() == 1) {
    out.push_back(
        cluster::occurrences_cluster(fingerprints, std::move(occurrences), signatures, embeddings));
    return out;
  }
  for (const auto& part : parts) {
    if (part.size() < 2)
      continue;
    std::vector<cluster::Occurrence> chosen;
    for (const std::size_t at : part)
      chosen.push_back(std::move(occurrences[at]));
    out.push_back(
        cluster::occurrences_cluster(fingerprints, std::move(chosen), signatures, embeddings));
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

} // namespace kovrix::core
