#include "core/embedding/registry.h"

#include "core/embedding/ollama.h"
#include "core/text.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace kovrix::core::embedding {

namespace {
constexpr std::string_view kLogTarget = "kovrix_core::embedding::registry";
} // namespace

void ProviderRegistry::register_factory(std::string id, ProviderFactory factory) {
  spdlog::debug("{}: embedding_provider_registered provider_id={}", kLogTarget,
                text::debug_quote(id));
  factories_.insert_or_assign(std::move(id), std::move(factory));
}

std::expected<SharedProvider, RegistryError>
ProviderRegistry::build(std::string_view id, const std::string& model,
                        const std::optional<std::string>& endpoint) const {
  const auto found = factories_.find(id);
  if (found == factories_.end()) {
    auto registered = registered_ids();
    spdlog::warn("{}: embedding_provider_unsupported requested={} registered={}", kLogTarget,
                 text::debug_quote(id), text::debug_list(registered));
    return std::unexpected(RegistryError{RegistryError::Kind::Unsupported, std::string(id),
                                         std::move(registered), std::nullopt});
  }
  spdlog::info("{}: embedding_provider_building provider_id={} model_id={} endpoint={}",
               kLogTarget, text::debug_quote(id), text::debug_quote(model),
               text::debug_quote(endpoint.value_or(std::string(kDefaultOllamaEndpoint))));
  auto provider = found->second(model, endpoint);
  if (!provider)
    return std::unexpected(RegistryError{RegistryError::Kind::Provider, std::string(id), {},
                                         std::move(provider.error())});
  return std::move(*provider);
}

std::vector<std::string> ProviderRegistry::registered_ids() const {
  std::vector<std::string> ids;
  ids.reserve(factories_.size());
  for (const auto& [id, factory] : factories_)
    ids.push_back(id);
  return ids;
}

ProviderRegistry default_provider_registry() {
  ProviderRegistry registry;
  registry.register_factory("ollama", ollama_factory);
  return registry;
}

} // namespace kovrix::core::embedding
