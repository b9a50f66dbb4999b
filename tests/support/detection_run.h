// A detection run over a file table, done the way an analysis does it up to its ranked clusters,
// for tests of the stages after it.
#pragma once

#include "core/detection/cluster.h"
#include "core/detection/fingerprint.h"
#include "core/detection/storage/file_table.h"

#include <vector>

namespace kovrix::testing {

struct DetectionRun {
  /// Every file's fingerprints, files in id order.
  std::vector<core::Fingerprint> fragments;
  /// The same-language survivors closed into components.
  std::vector<core::Component> components;
};

[[nodiscard]] DetectionRun detection_run(const core::FileTable& files);

/// The ranked clusters `RankedClusterIter` makes of the run's components.
[[nodiscard]] std::vector<core::RankedCluster> ranked_clusters(const DetectionRun& run,
                                                               const core::FileTable& files);

} // namespace kovrix::testing
