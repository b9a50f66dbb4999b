// The embedding models a user may pick from: what the local Ollama server has installed, with
// whether each answered a probe for a vector. Never an error: no server means no models.
#pragma once

#include "core/embedding/ollama.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovrix::core::live {

/// Keys are written in field order.
struct EmbeddingModelInfo {
  std::string provider_id;
  std::string model_id; // the installed name up to its first ':'
  std::optional<std::string> model_version;
  std::optional<std::uint64_t> dimensions; // not learnt by the listing
  bool recommended = false;                // the probe returned a vector
  bool reachable = false;

  friend bool operator==(const EmbeddingModelInfo&, const EmbeddingModelInfo&) = default;
};

/// One entry per model installed on the Ollama server at `endpoint`, in its listing order. An
/// unreachable or misbehaving server gives the empty list and an INFO event. Blocks on HTTP.
[[nodiscard]] std::vector<EmbeddingModelInfo>
probe_embedding_models(const std::string& endpoint,
                       const embedding::OllamaHttpSettings& settings = {});

} // namespace kovrix::core::live
