/*
 * Builds and words the errors of provider calls, converts policies to and from their names, and
 * implements the provider that stands in when embeddings are off. That provider holds no state and
 * reports its refusals as ordinary provider errors under the id "off".
 */
#include "core/embedding/provider.h"

#include <utility>

namespace kovrix::core::embedding {

namespace {
constexpr std::string_view kNoopRefusal =
    "embeddings are disabled; pipeline must short-circuit before calling embed";
} // namespace

EmbeddingError EmbeddingError::unreachable(std::string provider, std::string message) {
  return {Kind::Unreachable, std::move(provider), std::move(message)};
}

EmbeddingError EmbeddingError::provider_error(std::string provider, std::string message) {
  return {Kind::ProviderError, std::move(provider), std::move(message)};
}

EmbeddingError EmbeddingError::malformed(std::string provider, std::string message) {
  return {Kind::Malformed, std::move(provider), std::move(message)};
}

// A refusal from `NoopProvider`, for example, starts "embedding provider off returned an error:
// embeddings are disabled".
std::string EmbeddingError::display() const {
  std::string text = "embedding provider " + provider;
  switch (kind) {
  case Kind::Unreachable:
    text += " unreachable: ";
    break;
  case Kind::ProviderError:
    text += " returned an error: ";
    break;
  case Kind::Malformed:
    text += " returned malformed output: ";
    break;
  }
  return text + message;
}

std::string_view embedding_policy_name(EmbeddingPolicy policy) {
  switch (policy) {
  case EmbeddingPolicy::Off:
    return "off";
  case EmbeddingPolicy::Auto:
    return "auto";
  case EmbeddingPolicy::Required:
    return "required";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "off";
}

std::optional<EmbeddingPolicy> parse_embedding_policy(std::string_view text) {
  // Comparing against `embedding_policy_name` keeps parsing and printing in step, but a new policy
  // must also be added to this list or its name will not parse.
  for (auto policy : {EmbeddingPolicy::Off, EmbeddingPolicy::Auto, EmbeddingPolicy::Required})
    if (text == embedding_policy_name(policy))
      return policy;
  return std::nullopt;
}

EmbeddingSpec NoopProvider::spec() const {
  return {"off", "off", "off", 0};
}

// Reports healthy although `embed` refuses every text, so a passing check does not mean vectors
// can be had.
std::optional<EmbeddingError> NoopProvider::health_check() const {
  return std::nullopt;
}

std::expected<Vector, EmbeddingError> NoopProvider::embed(std::string_view) const {
  return std::unexpected(EmbeddingError::provider_error("off", std::string(kNoopRefusal)));
}

std::expected<std::vector<Vector>, EmbeddingError>
NoopProvider::embed_batch(const std::vector<std::string>& texts) const {
  // An empty batch asks for nothing and succeeds, unlike `embed`, which refuses even an empty
  // text.
  if (texts.empty())
    return std::vector<Vector>{};
  return std::unexpected(EmbeddingError::provider_error("off", std::string(kNoopRefusal)));
}

} // namespace kovrix::core::embedding
