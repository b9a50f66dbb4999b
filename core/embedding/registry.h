// The provider registry: turns a provider id, a model and an optional endpoint into a provider
// through the factory registered under that id. A plain value, built, filled and used by one
// owner; it is never shared and takes no lock.
#pragma once

#include "core/embedding/provider.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::embedding {

/// Builds a provider for a model; an absent endpoint means the provider's own default.
using ProviderFactory = std::function<std::expected<SharedProvider, EmbeddingError>(
    const std::string& model, const std::optional<std::string>& endpoint)>;

/// Why `ProviderRegistry::build` built nothing. Callers word it themselves.
struct RegistryError {
  enum class Kind : std::uint8_t {
    Unsupported, // no factory under `requested`; `registered` lists the ids that exist
    Provider,    // the factory failed with `provider_error`
  };
  Kind kind;
  std::string requested;
  std::vector<std::string> registered;
  std::optional<EmbeddingError> provider_error;
};

class ProviderRegistry {
public:
  /// Adds or replaces the factory of `id`.
  void register_factory(std::string id, ProviderFactory factory);

  /// Looks the id up exactly (byte for byte) and calls its factory with the model and the
  /// endpoint as given.
  [[nodiscard]] std::expected<SharedProvider, RegistryError>
  build(std::string_view id, const std::string& model,
        const std::optional<std::string>& endpoint) const;

  /// The registered ids in ascending byte order.
  [[nodiscard]] std::vector<std::string> registered_ids() const;

private:
  std::map<std::string, ProviderFactory, std::less<>> factories_;
};

/// A registry holding the one real provider, "ollama".
[[nodiscard]] ProviderRegistry default_provider_registry();

} // namespace kovrix::core::embedding
