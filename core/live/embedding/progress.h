// The progress record of a background embedding refresh, as the language server forwards it to
// the editor. Only the record lives here; the refresh itself is elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovrix::core::live {

enum class EmbeddingPhase : std::uint8_t { Queued, Starting, Running, Complete, Failed };

/// "queued", "starting", "running", "complete", "failed".
[[nodiscard]] std::string_view embedding_phase_name(EmbeddingPhase phase);

struct EmbeddingProgress {
  EmbeddingPhase phase = EmbeddingPhase::Queued;
  std::string provider_id;
  std::string model_id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> message;

  friend bool operator==(const EmbeddingProgress&, const EmbeddingProgress&) = default;
};

/// Where progress goes; called from whichever thread runs the refresh.
using EmbeddingProgressSink = std::shared_ptr<const std::function<void(const EmbeddingProgress&)>>;

} // namespace kovrix::core::live
