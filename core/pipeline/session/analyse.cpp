// The analysis run: the whole detection pipeline over an open session's corpus, from fragments
// to the report. It reads the session and changes nothing in it.
#include "core/cluster.h"
#include "core/cluster/align.h"
#include "core/cluster/merge.h"
#include "core/cluster/subsume.h"
#include "core/content.h"
#include "core/log.h"
#include "core/lsh.h"
#include "core/pair.h"
#include "core/paths.h"
#include "core/pipeline/session.h"
#include "core/report/build.h"

#include <algorithm>

namespace kovrix::core::pipeline {

namespace {

// The target keeps the run's former module name: logs are output, and their readers match on it.
constexpr std::string_view kAnalyseLogTarget = "kovrix_core::pipeline::session::render";

// Frees a container's memory now rather than at the end of the run.
template <typename T> void release(T& container) {
  T().swap(container);
}

} // namespace

std::vector<std::uint32_t> run_file_order(const std::filesystem::path& root,
                                          std::span<const std::filesystem::path> file_paths,
                                          const std::vector<std::uint32_t>& ids) {
  const paths::PathKey root_key(root);
  struct Keyed {
    paths::PathKey relative;
    std::uint32_t id;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(ids.size());
  for (const auto id : ids) {
    paths::PathKey relative;
    if (id < file_paths.size()) {
      const paths::PathKey full(file_paths[id]);
      auto stripped = full.strip_prefix(root_key);
      relative = stripped ? std::move(*stripped) : full;
    }
    keyed.push_back({std::move(relative), id});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.relative != b.relative)
      return a.relative < b.relative;
    return a.id < b.id;
  });
  std::vector<std::uint32_t> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed)
    out.push_back(k.id);
  return out;
}

CoreResult<report::Report> PipelineSession::analyse(const RunSettings& settings,
                                                    std::uint64_t cache_hits,
                                                    std::uint64_t cache_misses) const {
  const auto order = run_file_order(root_, files_.paths(), files_.content_ids());

  std::vector<Fingerprint> fragments;
  std::size_t fragment_total = 0;
  for (const auto id : order)
    fragment_total += files_.content(id)->fingerprints.size();
  fragments.reserve(fragment_total);
  for (const auto id : order) {
    const auto& prints = files_.content(id)->fingerprints;
    fragments.insert(fragments.end(), prints.begin(), prints.end());
  }

  log::debug(kAnalyseLogTarget, "building signatures",
             {{"fingerprints", static_cast<std::uint64_t>(fragments.size())}});
  // Only the signatures that are not unique are held: in some languages most fragments sign
  // uniquely, and each held signature takes 1 KiB.
  auto signatures = compact_fingerprint_signatures(fragments, files_);

  const bool cross_language = config_->allow_cross_language_comparison;
  // Without cross-language comparison, pairs are formed per language so that a copy in another
  // language cannot be the only centre of a star and hide same-language pairs.
  auto star_classes =
      cross_language ? std::vector<std::uint32_t>{} : language_star_classes(fragments, files_);
  log::debug(kAnalyseLogTarget, "running LSH band collisions",
             {{"signatures", static_cast<std::uint64_t>(signatures.size())}});
  auto lsh_pairs = lsh_band_pairs_of_run(signatures, star_classes);
  auto canonical = cross_language ? canonical_signatures(fragments, files_)
                                        : std::vector<MinHashSignature>{};

  log::debug(kAnalyseLogTarget, "running embedding pass",
             {{"lsh_pairs", static_cast<std::uint64_t>(lsh_pairs.size())}});
  // The session's own texts serve the embedding pass and, later, the report build: no copy.
  const SourceLookup lookup = [this](std::uint32_t file_id) -> std::optional<std::string_view> {
    return files_.bytes(file_id);
  };
  auto pass = run_embedding_pass(fragments, lookup, settings.root, settings.options);
  if (!pass)
    return std::unexpected(std::move(pass.error()));

  log::debug(kAnalyseLogTarget, "collecting candidate pairs",
             {{"embedding_pairs", static_cast<std::uint64_t>(pass->pairs.size())}});
  std::vector<Component> components;
  if (cross_language) {
    auto candidates =
        collect_candidate_pairs(fragments, signatures, lsh_pairs, pass->pairs, star_classes);
    std::vector<FragmentPair>().swap(lsh_pairs);
    candidates =
        add_cross_language_candidates(std::move(candidates), fragments, canonical, files_);
    log::debug(kAnalyseLogTarget, "clustering by transitive closure",
               {{"candidate_pairs", static_cast<std::uint64_t>(candidates.size())}});
    components = filter_and_close_pairs(candidates);
  } else {
    // The full candidate list of a large corpus runs to millions of records of which only a
    // small share survives: judge each as it is made and keep only the survivors.
    SurvivingPairs survivors = surviving_same_language_pairs(
        fragments, signatures, lsh_pairs, pass->pairs, star_classes, files_);
    std::vector<FragmentPair>().swap(lsh_pairs);
    log::debug(kAnalyseLogTarget, "clustering by transitive closure",
               {{"candidate_pairs", survivors.counts.total}});
    log_pair_survival(survivors.counts);
    components = close_pairs(survivors.pairs);
  }
  const auto component_count = static_cast<std::uint64_t>(components.size());

  log::debug(kAnalyseLogTarget, "building ranked clusters", {{"clusters", component_count}});
  EmbeddingsByFragment embeddings;
  for (const auto& [index, vector] : pass->vectors)
    embeddings.emplace(index, vector);
  std::vector<RankedCluster> clusters;
  {
    RankedClusterIter iter(std::move(components), fragments,
                           cross_language ? SignatureView(canonical) : SignatureView(signatures),
                           embeddings, &files_);
    while (auto cluster = iter.next())
      clusters.push_back(std::move(*cluster));
  }
  // The clusters hold copies of their members: the per-fragment tables (the signatures alone
  // held take 1 KiB each) are not needed for the rest of the run.
  const auto fragment_count = static_cast<std::uint64_t>(fragments.size());
  signatures = RunSignatures();
  release(canonical);
  release(star_classes);
  release(embeddings);
  release(pass->vectors);
  release(pass->pairs);
  release(fragments);
  const auto built = static_cast<std::uint64_t>(clusters.size());
  auto survivors = cluster::subsume_clusters(rank_clusters(std::move(clusters)));
  // Merging comes after subsumption: the clusters that nest are gone by then, so what still
  // overlaps over the same files is one region seen through shifted windows, and a merge never
  // swallows a cleanly nested cluster that subsumption would have preferred for its stronger
  // signals. A merged cluster weighs more and may now nest in (or hold) another cluster, so the
  // list is ranked and subsumed again.
  std::size_t merges = 0;
  survivors = cluster::merge_shifted_clusters(std::move(survivors), files_, &merges);
  // Regions of two copies are cut along the runs their bodies really share: windows of
  // repetitive code also match a step further on, and regions built from them stop off the copy.
  std::size_t aligned = 0;
  survivors = cluster::align_copied_runs(std::move(survivors), files_, min_nodes_, &aligned);
  if (merges > 0 || aligned > 0)
    survivors = cluster::subsume_clusters(rank_clusters(std::move(survivors)));
  log_ranked_clusters_built(survivors, component_count,
                            component_count > built ? component_count - built : 0);

  attach_content_evidence(survivors, files_);
  log::info(kAnalyseLogTarget, "render complete",
            {{"ranked_clusters", static_cast<std::uint64_t>(survivors.size())},
             {"fingerprints", fragment_count}});

  report::ReportInput input;
  input.embedding_provenance = std::move(pass->provenance);
  input.clusters = std::move(survivors);
  input.files = &files_;
  input.root = root_;
  input.config = config_;
  input.import_ranges = import_ranges_;
  input.files_analysed = files_.analysed_count();
  input.cache_hits = cache_hits;
  input.cache_misses = cache_misses;
  input.min_nodes = min_nodes_;
  return report::build_report(input);
}

} // namespace kovrix::core::pipeline
