// The embedding provider interface: the identity of a provider's vectors, the error of a provider
// call, the embedding policy of an analysis run and the provider used when embeddings are off.
// Talking to a real server lives in ollama.h; choosing a provider by id lives in registry.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::embedding {

/// What identifies the vectors of a provider; the embedding cache names its directories after
/// the first three fields.
struct EmbeddingSpec {
  std::string provider_id;
  std::string model_id;
  std::string model_version;
  std::size_t dimensions = 0;

  friend bool operator==(const EmbeddingSpec&, const EmbeddingSpec&) = default;
};

/// The error of every provider operation, shown through `message()`.
struct EmbeddingError {
  enum class Kind : std::uint8_t {
    Unreachable,   // the transport failed twice
    ProviderError, // the provider answered and refused
    Malformed,     // the provider answered with something unusable
  };

  Kind kind;
  std::string provider;
  std::string message;

  static EmbeddingError unreachable(std::string provider, std::string message);
  static EmbeddingError provider_error(std::string provider, std::string message);
  static EmbeddingError malformed(std::string provider, std::string message);

  /// "embedding provider ollama unreachable: connection failed" and the like.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const EmbeddingError&, const EmbeddingError&) = default;
};

/// Whether an analysis run embeds: `off` skips the pass, `auto` degrades when the provider or
/// the cache is unusable, `required` fails the run instead.
enum class EmbeddingPolicy : std::uint8_t { Off = 0, Auto = 1, Required = 2 };

/// "off", "auto" or "required".
[[nodiscard]] std::string_view embedding_policy_name(EmbeddingPolicy policy);

/// The policy written as one of its three names (exact, lower-case); none for anything else.
[[nodiscard]] std::optional<EmbeddingPolicy> parse_embedding_policy(std::string_view text);

using Vector = std::vector<float>;

/// A source of vectors. Implementations are immutable once built and every operation may be
/// called from any thread at once; each call blocks its caller until it is done.
class EmbeddingProvider {
public:
  virtual ~EmbeddingProvider() = default;

  /// A copy of the provider's spec.
  [[nodiscard]] virtual EmbeddingSpec spec() const = 0;
  /// Is the provider usable now; nullopt means yes.
  [[nodiscard]] virtual std::optional<EmbeddingError> health_check() const = 0;
  /// The vector of one text.
  [[nodiscard]] virtual std::expected<Vector, EmbeddingError>
  embed(std::string_view text) const = 0;
  /// How many texts one `embed_batch` call should carry.
  [[nodiscard]] virtual std::size_t max_batch_size() const = 0;
  /// The longest text, in characters (Unicode scalar values), that may be sent.
  [[nodiscard]] virtual std::size_t max_input_chars() const = 0;
  /// One vector per text, in the order of the texts.
  [[nodiscard]] virtual std::expected<std::vector<Vector>, EmbeddingError>
  embed_batch(const std::vector<std::string>& texts) const = 0;
  /// The type name and fields, for logs.
  [[nodiscard]] virtual std::string debug_repr() const = 0;
};

using SharedProvider = std::shared_ptr<const EmbeddingProvider>;

/// The provider of a run without embeddings: stateless, it refuses every non-empty request.
class NoopProvider final : public EmbeddingProvider {
public:
  [[nodiscard]] EmbeddingSpec spec() const override;
  [[nodiscard]] std::optional<EmbeddingError> health_check() const override;
  [[nodiscard]] std::expected<Vector, EmbeddingError> embed(std::string_view text) const override;
  [[nodiscard]] std::size_t max_batch_size() const override { return 1; }
  [[nodiscard]] std::size_t max_input_chars() const override { return 6000; }
  [[nodiscard]] std::expected<std::vector<Vector>, EmbeddingError>
  embed_batch(const std::vector<std::string>& texts) const override;
  [[nodiscard]] std::string debug_repr() const override { return "NoopProvider"; }
};

} // namespace kovrix::core::embedding
