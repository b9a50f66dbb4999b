// The analysis run: the whole detection pipeline over an open session's corpus, from fragments
// to the report, in steps. Of the session it changes only what an analysis keeps for the next,
// and for a single analysis the file content the run is done with.
#include "core/base/log.h"
#include "core/base/memory.h"
#include "core/base/parallel.h"
#include "core/base/paths.h"
#include "core/detection/cluster.h"
#include "core/detection/cluster/align.h"
#include "core/detection/cluster/merge.h"
#include "core/detection/cluster/subsume.h"
#include "core/detection/content.h"
#include "core/detection/kept/refinement.h"
#include "core/detection/lsh.h"
#include "core/detection/pair.h"
#include "core/pipeline/session.h"
#include "core/report/build.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kovrix::core::pipeline {

namespace {

// The target keeps the run's former module name: logs are output, and their readers match on it.
constexpr std::string_view kAnalyseLogTarget = "kovrix_core::pipeline::session::render";
// Where the run's time goes between those events, kept apart from the run's own event list.
constexpr std::string_view kAnalyseStageTarget = "kovrix_core::pipeline::session::stages";
// Freed memory held before the banding is handed back once it exceeds both of these: the floor,
// and an eighth of the memory in use. The corpus of a large tree leaves much freed memory that
// would lie under the banding's peak; on a small tree, handing back what little is held and
// faulting it in again costs more time than it is worth.
constexpr std::size_t kHeldBeforeBandingBytes = std::size_t{64} << 20;
constexpr std::size_t kHeldBeforeBandingShareDivisor = 8;

// Frees a container's memory now rather than at the end of the run.
template <typename T>
void release(T& container) {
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

namespace {

// Gives back the room `analyse_fragments` took.
struct FragmentRoomFree {
  std::size_t count = 0;
  void operator()(Fingerprint* room) const {
    std::allocator<Fingerprint>().deallocate(room, count);
  }
};

// The run's fragments, in room of their own.
using OwnFragments = std::unique_ptr<Fingerprint[], FragmentRoomFree>;

// The run's fragments: the fingerprints of every file with content, files in `order`. A large
// tree's list is long, and one thread clearing it and then copying into it, faulting its pages
// in on the way, would hold the whole run up: the files are copied side by side into room that
// is never cleared.
OwnFragments analyse_fragments(std::span<const std::uint32_t> order, const FileTable& files) {
  std::vector<std::size_t> start(order.size() + 1, 0);
  for (std::size_t k = 0; k < order.size(); ++k)
    start[k + 1] = start[k] + files.content(order[k])->fingerprints.size();
  const std::size_t count = start.back();
  OwnFragments fragments(std::allocator<Fingerprint>().allocate(count), FragmentRoomFree{count});
  parallel::for_each_index(order.size(), [&](std::size_t k) {
    const auto& prints = files.content(order[k])->fingerprints;
    std::uninitialized_copy(prints.begin(), prints.end(), fragments.get() + start[k]);
  });
  return fragments;
}

// The signatures of the fragments and the pairs their LSH bands give.
struct AnalyseBands {
  // Only the signatures that are not unique are held: in some languages most fragments sign
  // uniquely, and each held signature is `kMinHashSlots` hashes.
  RunSignatures signatures;
  // Cross-language comparison only: the signatures over language-neutral tokens.
  std::vector<MinHashSignature> canonical;
  // Without cross-language comparison: the fragments' star classes.
  std::vector<std::uint32_t> star_classes;
  BandPairs lsh_pairs;
};

// The signatures and star classes; the pairs come after.
AnalyseBands analyse_signatures(std::span<const Fingerprint> fragments, const FileTable& files,
                                bool cross_language) {
  AnalyseBands out;
  log::debug(kAnalyseLogTarget, "building signatures",
             {{"fingerprints", static_cast<std::uint64_t>(fragments.size())}});
  out.signatures = compact_fingerprint_signatures(fragments, files);
  // Without cross-language comparison, pairs are formed per language so that a copy in another
  // language cannot be the only centre of a star and hide same-language pairs.
  if (!cross_language)
    out.star_classes = language_star_classes(fragments, files);
  return out;
}

void analyse_band_pairs(std::span<const Fingerprint> fragments, const FileTable& files,
                        bool cross_language, AnalyseBands& bands) {
  // Each worker thread allocates from an arena of its own, and what a phase frees there stays
  // resident until handed back, so the banding's peak would stack on top of it. Only where that
  // is much: handing pages back walks every arena, and the banding then faults them in again,
  // which on a small tree costs more than the memory it would save.
  const auto held = memory::release_free_memory_held_beyond(kHeldBeforeBandingBytes,
                                                            kHeldBeforeBandingShareDivisor);
  log::debug(kAnalyseStageTarget,
             held.released ? "freed memory handed back" : "freed memory kept for the banding",
             {{"in_use_mib", static_cast<std::uint64_t>(held.in_use >> 20)},
              {"held_free_mib", static_cast<std::uint64_t>(held.held_free >> 20)}});
  log::debug(kAnalyseLogTarget, "running LSH band collisions",
             {{"signatures", static_cast<std::uint64_t>(bands.signatures.size())}});
  bands.lsh_pairs = lsh_band_pairs_of_run(bands.signatures, bands.star_classes);
  if (cross_language)
    bands.canonical = canonical_signatures(fragments, files);
}

// The candidate pairs, kept within one language or joined by the cross-language candidates,
// closed into components. The LSH pairs are released as soon as the candidates are made.
// `kept`, when given, is handed the same-language survivors for the next analysis.
std::vector<Component>
analyse_components(std::span<const Fingerprint> fragments, AnalyseBands& bands,
                   const std::vector<embedding::EmbeddingNeighbourPair>& embedding_pairs,
                   const FileTable& files, bool cross_language,
                   const std::function<void(const SurvivingPairs&)>& kept) {
  log::debug(kAnalyseLogTarget, "collecting candidate pairs",
             {{"embedding_pairs", static_cast<std::uint64_t>(embedding_pairs.size())}});
  if (cross_language) {
    auto candidates = collect_candidate_pairs(fragments, bands.signatures, bands.lsh_pairs,
                                              embedding_pairs, bands.star_classes);
    bands.lsh_pairs = BandPairs();
    candidates =
        add_cross_language_candidates(std::move(candidates), fragments, bands.canonical, files);
    log::debug(kAnalyseLogTarget, "clustering by transitive closure",
               {{"candidate_pairs", static_cast<std::uint64_t>(candidates.size())}});
    return filter_and_close_pairs(candidates);
  }
  // The full candidate list of a large corpus is long and only a small share of it survives:
  // judge each as it is made and keep only the survivors, and only their keys where nothing but
  // the closure reads them.
  if (!kept) {
    const SurvivingKeys survivors = surviving_same_language_keys(
        fragments, bands.signatures, bands.lsh_pairs, embedding_pairs, bands.star_classes, files);
    bands.lsh_pairs = BandPairs();
    log::debug(kAnalyseLogTarget, "clustering by transitive closure",
               {{"candidate_pairs", survivors.counts.total}});
    log_pair_survival(survivors.counts);
    return close_pairs(survivors.pairs);
  }
  SurvivingPairs survivors = surviving_same_language_pairs(
      fragments, bands.signatures, bands.lsh_pairs, embedding_pairs, bands.star_classes, files);
  bands.lsh_pairs = BandPairs();
  log::debug(kAnalyseLogTarget, "clustering by transitive closure",
             {{"candidate_pairs", survivors.counts.total}});
  log_pair_survival(survivors.counts);
  kept(survivors);
  return close_pairs(survivors.pairs);
}

// Every component that makes a ranked cluster, in the iterator's order.
std::vector<RankedCluster> analyse_ranked_clusters(std::vector<Component> components,
                                                   std::span<const Fingerprint> fragments,
                                                   SignatureView token_signatures,
                                                   const EmbeddingsByFragment& embeddings,
                                                   const FileTable& files) {
  RankedClusterIter iter(std::move(components), fragments, token_signatures, embeddings, &files);
  return iter.rest();
}

// The ranked clusters after subsumption, merging and alignment, from the clusters that survived
// the first subsumption. With `kept`, clusters aligned by the last analysis are taken from there,
// and with `refinement` the groups of clusters merged and subsumed again by it.
std::vector<RankedCluster> analyse_refined_clusters(std::vector<RankedCluster> survivors,
                                                    const FileTable& files, std::uint32_t min_nodes,
                                                    KeptAlignments* kept,
                                                    KeptRefinement* refinement) {
  log::debug(kAnalyseStageTarget, "clusters ranked and subsumed",
             {{"clusters", static_cast<std::uint64_t>(survivors.size())}});
  // Merging comes after subsumption: the clusters that nest are gone by then, so what still
  // overlaps over the same files is one region seen through shifted windows, and a merge never
  // swallows a cleanly nested cluster that subsumption would have preferred for its stronger
  // signals. A merged cluster weighs more and may now nest in (or hold) another cluster, so the
  // list is ranked and subsumed again.
  std::size_t merges = 0;
  survivors = refinement != nullptr
                  ? refinement->merged.merge(std::move(survivors), files, &merges)
                  : cluster::merge_shifted_clusters(std::move(survivors), files, &merges);
  log::debug(kAnalyseStageTarget, "shifted clusters merged",
             {{"merges", static_cast<std::uint64_t>(merges)}});
  // Regions of two copies are cut along the runs their bodies really share: windows of
  // repetitive code also match a step further on, and regions built from them stop off the copy.
  std::size_t aligned = 0;
  survivors = kept != nullptr
                  ? kept->align(std::move(survivors), files, min_nodes, &aligned)
                  : cluster::align_copied_runs(std::move(survivors), files, min_nodes, &aligned);
  log::debug(kAnalyseStageTarget, "copied runs aligned",
             {{"aligned", static_cast<std::uint64_t>(aligned)}});
  if (merges > 0 || aligned > 0)
    survivors = refinement != nullptr
                    ? refinement->subsumed_again.subsume(rank_clusters(std::move(survivors)))
                    : cluster::subsume_clusters(rank_clusters(std::move(survivors)));
  return survivors;
}

// A source this large is a bundle: its raw tree, parsed when the report reads its copies, is
// the report's peak.
constexpr std::size_t kBundleBeforeReportBytes = std::size_t{4} << 20;

// The size of the largest file holding a copy of a cluster.
std::size_t largest_copy_file_bytes(const std::vector<RankedCluster>& clusters,
                                    const FileTable& files) {
  std::size_t largest = 0;
  for (const RankedCluster& cluster : clusters)
    for (const Fingerprint& member : cluster.members)
      if (const auto bytes = files.bytes(member.file_id))
        largest = std::max(largest, bytes->size());
  return largest;
}

// What every step of one analysis reads: the session's files and configuration, the run's file
// order, and how the run goes.
struct AnalysisRun {
  const FileTable& files;
  const std::shared_ptr<const config::Config>& config;
  std::span<const std::uint32_t> order;
  bool cross_language = false;
  // The detection's state is taken from the last analysis and kept for the next.
  bool keep_pairs = false;
  // The only analysis of its session: file content it is done with is let go.
  bool single = false;
};

// The run's fragments, and the room they take when the run holds a copy of its own.
struct RunFragments {
  OwnFragments own;
  std::span<const Fingerprint> all;
};

// A live session keeps the run's fragments as the files' fingerprints: no copy of them all.
RunFragments gather_run_fragments(const AnalysisRun& run, KeptFragments& kept) {
  RunFragments out;
  if (run.keep_pairs) {
    out.all = kept.gather(run.order, run.files);
  } else {
    out.own = analyse_fragments(run.order, run.files);
    out.all = std::span(out.own.get(), out.own.get_deleter().count);
  }
  log::debug(kAnalyseStageTarget, "fragments gathered",
             {{"files", static_cast<std::uint64_t>(run.order.size())}});
  return out;
}

// The fragments' signatures and star classes; a single analysis then lets go of the files' own
// fingerprints.
AnalyseBands sign_run_fragments(const AnalysisRun& run, std::span<const Fingerprint> fragments) {
  AnalyseBands bands = analyse_signatures(fragments, run.files, run.cross_language);
  log::debug(kAnalyseStageTarget, "signatures gathered",
             {{"fragments", static_cast<std::uint64_t>(bands.signatures.size())}});
  // The stored signatures are matched against the files' own fingerprints; once they are, the
  // run's copy is the only one a single analysis reads.
  if (run.single)
    for (const auto id : run.order)
      run.files.forget_fingerprints(id);
  return bands;
}

// With `from_last`, the surviving pairs worked out from the last analysis's (their counts) when
// the change allows it. Otherwise none, and the LSH bands give the candidates in `bands`.
std::optional<PairSurvivalCounts> find_run_pairs(const AnalysisRun& run, bool from_last,
                                                 std::span<const Fingerprint> fragments,
                                                 AnalyseBands& bands, KeptPairs& kept) {
  std::optional<PairSurvivalCounts> counts;
  if (from_last) {
    counts = kept.update(run.order, fragments, bands.signatures, bands.star_classes, run.files,
                         run.config);
    if (counts)
      log::debug(kAnalyseLogTarget, "surviving pairs worked out from the last analysis",
                 {{"judged_again", counts->total},
                  {"survivors", static_cast<std::uint64_t>(kept.survivors().size())}});
  }
  if (!counts)
    analyse_band_pairs(fragments, run.files, run.cross_language, bands);
  return counts;
}

// The embedding pass over the run's fragments.
CoreResult<EmbeddingPassOutput> embed_run_fragments(const AnalysisRun& run,
                                                    std::span<const Fingerprint> fragments,
                                                    const AnalyseBands& bands,
                                                    const RunSettings& settings) {
  log::debug(kAnalyseLogTarget, "running embedding pass",
             {{"lsh_pairs", static_cast<std::uint64_t>(bands.lsh_pairs.size())}});
  // The session's own texts serve the embedding pass and, later, the report build: no copy.
  const SourceLookup lookup =
      [&files = run.files](std::uint32_t file_id) -> std::optional<std::string_view> {
    return files.bytes(file_id);
  };
  return run_embedding_pass(fragments, lookup, settings.root, settings.options);
}

// The components the run's pairs close into: the kept survivors when they were worked out from
// the last analysis (`from_last`), otherwise the candidates judged now, whose same-language
// survivors a live run keeps for the next.
std::vector<Component>
close_run_pairs(const AnalysisRun& run, const std::optional<PairSurvivalCounts>& from_last,
                std::span<const Fingerprint> fragments, AnalyseBands& bands,
                const std::vector<embedding::EmbeddingNeighbourPair>& embedding_pairs,
                KeptPairs& kept) {
  if (from_last) {
    log::debug(kAnalyseLogTarget, "clustering by transitive closure",
               {{"candidate_pairs", from_last->total}});
    return close_pairs(kept.survivors());
  }
  std::function<void(const SurvivingPairs&)> record;
  if (run.keep_pairs)
    record = [&](const SurvivingPairs& survivors) {
      kept.record(run.order, survivors.pairs, run.files, run.config);
    };
  return analyse_components(fragments, bands, embedding_pairs, run.files, run.cross_language,
                            record);
}

// The ranked clusters of the components, before subsumption: a live session's stay where they
// are kept between analyses (most are dropped by subsumption, and only the survivors are copied
// out), a single analysis's are its own.
struct BuiltClusters {
  std::vector<RankedCluster> own;
  KeptComponents::Ranked kept;
  std::uint64_t count = 0;
};

BuiltClusters build_run_clusters(const AnalysisRun& run, std::vector<Component> components,
                                 std::span<const Fingerprint> fragments, const AnalyseBands& bands,
                                 const std::map<std::uint64_t, embedding::Vector>& vectors,
                                 KeptComponents& kept) {
  log::debug(kAnalyseLogTarget, "building ranked clusters",
             {{"clusters", static_cast<std::uint64_t>(components.size())}});
  EmbeddingsByFragment embeddings;
  for (const auto& [index, vector] : vectors)
    embeddings.emplace(index, vector);
  BuiltClusters out;
  if (run.keep_pairs)
    out.kept = kept.build_ranked_in_place(std::move(components), fragments,
                                          SignatureView(bands.signatures), run.files);
  else
    out.own = analyse_ranked_clusters(std::move(components), fragments,
                                      run.cross_language ? SignatureView(bands.canonical)
                                                         : SignatureView(bands.signatures),
                                      embeddings, run.files);
  out.count =
      static_cast<std::uint64_t>(run.keep_pairs ? out.kept.clusters.size() : out.own.size());
  log::debug(kAnalyseStageTarget, "clusters of the components built", {{"clusters", out.count}});
  return out;
}

// The clusters hold copies of their members: the per-fragment tables (held signatures above
// all) are not needed for the rest of the run.
void release_fragment_tables(const AnalysisRun& run, bool keep_signatures, AnalyseBands& bands,
                             EmbeddingPassOutput& pass, RunFragments& fragments) {
  bands.signatures = RunSignatures();
  if (!keep_signatures)
    run.files.forget_signatures();
  release(bands.canonical);
  release(bands.star_classes);
  release(pass.vectors);
  release(pass.pairs);
  fragments.own.reset();
  fragments.all = {};
}

// The built clusters that no other one subsumes, ranked; `kept`, when given, takes the groups
// found again from the last analysis.
std::vector<RankedCluster> subsume_built_clusters(BuiltClusters built, KeptRefinement* kept) {
  if (kept != nullptr)
    return kept->subsumed.subsume(std::move(built.kept.clusters), built.kept.file_set_hashes);
  return cluster::subsume_clusters(rank_clusters(std::move(built.own)));
}

// What the report build keeps between analyses, the content evidence it reads is kept with;
// a build that keeps nothing leaves neither, and the evidence is worked out afresh.
void attach_run_content_evidence(bool keep_report_judgements, std::vector<RankedCluster>& clusters,
                                 const FileTable& files, KeptAnalysis& kept) {
  if (keep_report_judgements) {
    kept.content.attach(clusters, files);
    return;
  }
  kept.content.clear();
  kept.judgements.clear(files);
  attach_content_evidence(clusters, files);
}

// Content evidence is the last reader of the normalised trees; the report reads bytes only.
void let_go_of_trees(const std::vector<RankedCluster>& clusters, const FileTable& files) {
  files.forget_trees();
  // A bundle's raw tree is parsed into mappings of its own, not into the pages the normalised
  // trees and the detection freed: kept, those would lie under the report's peak. Without a
  // bundle among the copies the report's trees reuse them.
  if (largest_copy_file_bytes(clusters, files) >= kBundleBeforeReportBytes)
    memory::release_free_memory();
}

} // namespace

CoreResult<report::Report> PipelineSession::analyse(const RunSettings& settings,
                                                    std::uint64_t cache_hits,
                                                    std::uint64_t cache_misses) {
  const RunOptions& options = settings.options;
  const bool cross_language = config()->allow_cross_language_comparison;
  // Kept survivors stand for same-language pairs without embedding neighbours only.
  const bool keep_pairs = options.keep_pairs && !cross_language &&
                          options.embedding_policy == embedding::EmbeddingPolicy::Off;
  if (!keep_pairs)
    kept_.forget_detection();
  const bool pairs_from_last = keep_pairs && kept_.pairs.has_last_run();
  const std::vector<std::uint32_t> order =
      run_file_order(root_, files_.paths(), files_.content_ids());
  const AnalysisRun run{.files = files_,
                        .config = config(),
                        .order = order,
                        .cross_language = cross_language,
                        .keep_pairs = keep_pairs,
                        .single = options.single_analysis};

  // Nothing is handed back here: the fragments gathered now reuse what the corpus freed, and
  // the banding hands back what is still held beyond that.
  RunFragments fragments = gather_run_fragments(run, kept_.fragments);
  AnalyseBands bands = sign_run_fragments(run, fragments.all);
  const std::optional<PairSurvivalCounts> from_last =
      find_run_pairs(run, pairs_from_last, fragments.all, bands, kept_.pairs);

  auto pass = embed_run_fragments(run, fragments.all, bands, settings);
  if (!pass) {
    kept_.pairs.clear();
    return std::unexpected(std::move(pass.error()));
  }

  std::vector<Component> components =
      close_run_pairs(run, from_last, fragments.all, bands, pass->pairs, kept_.pairs);
  const auto component_count = static_cast<std::uint64_t>(components.size());
  BuiltClusters built = build_run_clusters(run, std::move(components), fragments.all, bands,
                                           pass->vectors, kept_.components);
  const std::uint64_t built_count = built.count;
  const auto fragment_count = static_cast<std::uint64_t>(fragments.all.size());
  release_fragment_tables(run, options.keep_signatures, bands, *pass, fragments);
  // Nothing is handed back here either: the report's raw trees come from the C allocator and
  // reuse the pages the detection freed, where handed back they would be faulted in again. A
  // bundle's tree is the exception, handed back for below.
  auto survivors = analyse_refined_clusters(
      subsume_built_clusters(std::move(built), keep_pairs ? &kept_.refinement : nullptr), files_,
      min_nodes_, keep_pairs ? &kept_.alignments : nullptr,
      keep_pairs ? &kept_.refinement : nullptr);
  log_ranked_clusters_built(survivors, component_count,
                            component_count > built_count ? component_count - built_count : 0);
  attach_run_content_evidence(options.keep_report_judgements, survivors, files_, kept_);
  if (run.single)
    let_go_of_trees(survivors, files_);
  log::info(kAnalyseLogTarget, "render complete",
            {{"ranked_clusters", static_cast<std::uint64_t>(survivors.size())},
             {"fingerprints", fragment_count}});

  report::ReportInput input;
  input.embedding_provenance = std::move(pass->provenance);
  input.clusters = std::move(survivors);
  input.files = &files_;
  input.root = root_;
  input.config = config();
  input.import_ranges = import_ranges_;
  input.files_analysed = files_.analysed_count();
  input.cache_hits = cache_hits;
  input.cache_misses = cache_misses;
  input.min_nodes = min_nodes_;
  if (options.keep_report_judgements)
    input.judgements = &kept_.judgements;
  return report::build_report(input);
}

} // namespace kovrix::core::pipeline
