/*
 * Collects the fingerprints of the table's contents, pairs them by LSH bands, filters the pairs
 * and closes the survivors into components; a second step ranks those components into clusters.
 * Both steps take the file table, and it must be the same one, because the run's fragments come
 * from it.
 */
#include "tests/support/detection_run.h"

#include "core/detection/pair.h"

namespace kovrix::testing {

DetectionRun detection_run(const core::FileTable& files) {
  DetectionRun run;
  for (const auto id : files.content_ids()) {
    const auto& prints = files.content(id)->fingerprints;
    run.fragments.insert(run.fragments.end(), prints.begin(), prints.end());
  }
  const core::RunSignatures signatures = core::compact_fingerprint_signatures(run.fragments, files);
  const auto classes = core::language_star_classes(run.fragments, files);
  const auto lsh = core::lsh_band_pairs_of_run(signatures, classes);
  run.components = core::close_pairs(
      core::surviving_same_language_pairs(run.fragments, signatures, lsh, {}, classes, files)
          .pairs);
  return run;
}

std::vector<core::RankedCluster> ranked_clusters(const DetectionRun& run,
                                                 const core::FileTable& files) {
  // The run keeps no signatures, so they are computed again from the same fragments.
  const core::RunSignatures signatures = core::compact_fingerprint_signatures(run.fragments, files);
  const core::EmbeddingsByFragment no_embeddings;
  core::RankedClusterIter iter(run.components, run.fragments, signatures, no_embeddings, &files);
  std::vector<core::RankedCluster> out;
  while (auto cluster = iter.next())
    out.push_back(std::move(*cluster));
  return out;
}

} // namespace kovrix::testing
