// What one analysis of a session leaves for the next: the detection's fragments, pairs and
// clusters of a live run, and what the report build worked out per cluster, so that the run after
// a small change redoes only the part the change touched.
#pragma once

#include "core/detection/kept/alignments.h"
#include "core/detection/kept/components.h"
#include "core/detection/kept/content.h"
#include "core/detection/kept/fragments.h"
#include "core/detection/kept/pairs.h"
#include "core/detection/kept/refinement.h"
#include "core/report/judgements.h"

namespace kovrix::core::pipeline {

/// Everything an analysis keeps for the next analysis of the same session; nothing else survives
/// a run. Each analysis reads it and leaves its own in its place. Used by one thread at a time.
struct KeptAnalysis {
  /// What the last report build worked out per cluster, for the next one to reuse.
  report::ReportJudgements judgements;
  /// The last analysis's fragments, which the files' fingerprints are stretches of.
  KeptFragments fragments;
  /// The last analysis's surviving pairs, for the next one to start from.
  KeptPairs pairs;
  /// The last analysis's ranked clusters by component, for the next one to take unchanged.
  KeptComponents components;
  /// The last analysis's aligned clusters, for the next one to take unchanged.
  KeptAlignments alignments;
  /// The last analysis's groups of subsumed and merged clusters, for the next one to take.
  KeptRefinement refinement;
  /// The last analysis's content evidence by cluster, for the next one to take unchanged.
  KeptContentEvidence content;

  /// Forgets what the detection kept, from the fragments to the refined clusters: a run that
  /// does not keep them (one not asked to, or comparing across languages or by embeddings) must
  /// not leave the next one an older run to start from. The report's judgements and content
  /// evidence are not touched.
  void forget_detection();
};

} // namespace kovrix::core::pipeline
