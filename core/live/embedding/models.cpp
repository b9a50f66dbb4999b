/*
 * Turns the Ollama server's model listing into the entries offered to the user, and turns a failed
 * listing into a logged event and an empty list.
 */
#include "core/live/embedding/models.h"

#include "core/base/log.h"

#include <string_view>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kEmbeddingModelsLogTarget = "kovrix_core::live::session";

} // namespace

std::vector<EmbeddingModelInfo>
probe_embedding_models(const std::string& endpoint, const embedding::OllamaHttpSettings& settings) {
  auto listed = embedding::list_ollama_models(endpoint, settings);
  if (!listed) {
    log::info(kEmbeddingModelsLogTarget, "ollama_unreachable_no_models_returned",
              {{"error", listed.error().display()}});
    return {};
  }
  std::vector<EmbeddingModelInfo> models;
  models.reserve(listed->size());
  for (auto& entry : *listed) {
    // "name:tag" becomes "name"; without a colon, find gives npos and substr keeps the whole name.
    // Two tags of one model give two entries with the same model_id.
    const std::string_view name = entry.name;
    models.push_back(EmbeddingModelInfo{
        .provider_id = "ollama",
        .model_id = std::string(name.substr(0, name.find(':'))),
        .model_version = std::move(entry.model_version),
        .dimensions = std::nullopt,
        .recommended = entry.embeds,
        .reachable = true,
    });
  }
  return models;
}

} // namespace kovrix::core::live
