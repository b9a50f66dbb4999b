/*
 * Maps provider ids to factories and builds a provider on request. Registration only stores the
 * factory; `build` looks it up, runs it and wraps a failure in a `RegistryError` that tells an
 * unknown id from a provider that could not be made.
 */
#include "core/embedding/registry.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/embedding/ollama.h"

#include <utility>

namespace kovrix::core::embedding {

namespace {
constexpr std::string_view kRegistryLogTarget = "kovrix_core::embedding::registry";
} // namespace

void ProviderRegistry::register_factory(std::string id, ProviderFactory factory) {
  // Logged before the insertion because `id` is moved from on the next line. Registering an id
  // again replaces its earlier factory.
  log::debug(kRegistryLogTarget, "embedding_provider_registered", {{"provider_id", id}});
  factories_.insert_or_assign(std::move(id), std::move(factory));
}

std::expected<SharedProvider, RegistryError>
ProviderRegistry::build(std::string_view id, const std::string& model,
                        const std::optional<std::string>& endpoint) const {
  const auto found = factories_.find(id);
  if (found == factories_.end()) {
    auto registered = registered_ids();
    log::warn(kRegistryLogTarget, "embedding_provider_unsupported",
              {{"requested", id}, {"registered", log::Shown{text::debug_list(registered)}}});
    return std::unexpected(RegistryError{RegistryError::Kind::Unsupported, std::string(id),
                                         std::move(registered), std::nullopt});
  }
  log::info(kRegistryLogTarget, "embedding_provider_building",
            {{"provider_id", id},
             {"model_id", model},
             {"endpoint", endpoint.value_or(std::string(kDefaultOllamaEndpoint))}});
  auto provider = found->second(model, endpoint);
  if (!provider)
    return std::unexpected(RegistryError{
        RegistryError::Kind::Provider, std::string(id), {}, std::move(provider.error())});
  // The factory's result has a different error type, so the pointer is moved out and rewrapped.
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
