/*
 * Empties the five detection stores together; judgements and content evidence stay held.
 */
#include "core/pipeline/session/kept_analysis.h"

namespace kovrix::core::pipeline {

void KeptAnalysis::forget_detection() {
  fragments.clear();
  pairs.clear();
  components.clear();
  alignments.clear();
  refinement.clear();
}

} // namespace kovrix::core::pipeline
