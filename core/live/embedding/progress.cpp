/*
 * Maps each refresh phase to its fixed lowercase name.
 */
#include "core/live/embedding/progress.h"

namespace kovrix::core::live {

std::string_view embedding_phase_name(EmbeddingPhase phase) {
  switch (phase) {
  case EmbeddingPhase::Queued:
    return "queued";
  case EmbeddingPhase::Starting:
    return "starting";
  case EmbeddingPhase::Running:
    return "running";
  case EmbeddingPhase::Complete:
    return "complete";
  case EmbeddingPhase::Failed:
    return "failed";
  }
  // Reached only by a value outside the enumerators, which is reported as a failure.
  return "failed";
}

} // namespace kovrix::core::live
