// The Ollama provider: blocking HTTP/1.1 calls to a local Ollama server's model list, model
// description and embedding endpoints, with one retry of a failed transport, and the provider
// built on them. Every attempt uses a fresh connection; nothing is kept between calls.
#pragma once

#include "core/embedding/ollama_wire.h"
#include "core/embedding/provider.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::embedding {

inline constexpr std::string_view kDefaultOllamaEndpoint = "http://127.0.0.1:11434";
inline constexpr std::size_t kOllamaMaxBatchSize = 32;
inline constexpr std::size_t kDefaultMaxInputChars = 6000;
/// Response bodies longer than this are unreadable.
inline constexpr std::size_t kMaxResponseBytes = 10 * 1024 * 1024;

/// Settings of every HTTP attempt. Production code keeps the defaults; tests shorten them.
struct OllamaHttpSettings {
  /// Limit of one whole attempt: resolution, connection, request, response head and body.
  std::chrono::milliseconds timeout{60'000};
  /// Pause before the single retry of a failed transport.
  std::chrono::milliseconds retry_pause{25};
};

/// A response of any status. `body_error` is set when the head arrived but the body could not
/// be read whole (broken connection, time-out, over `kMaxResponseBytes`).
struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;
};

/// A response, or the client's text of a transport failure (no response head).
using HttpAttempt = std::expected<HttpResponse, std::string>;

/// True for a URL host that names this machine's loopback interface: `localhost` (and its
/// subdomains), any address in 127.0.0.0/8, `::1` with or without brackets, and the IPv4-mapped
/// form of a 127 address. Requests to such a host never go through a proxy.
[[nodiscard]] bool is_loopback_host(std::string_view host);

/// One POST of a ShowRequest to `url`; no retry.
[[nodiscard]] HttpAttempt send_show_request(const std::string& url, const std::string& model,
                                            const OllamaHttpSettings& settings = {});
/// One POST of an EmbedRequest to `url`; no retry.
[[nodiscard]] HttpAttempt send_embed_request(const std::string& url, const EmbedRequest& request,
                                             const OllamaHttpSettings& settings = {});

/// GET {endpoint}/api/tags with one retry: the installed models.
[[nodiscard]] std::expected<TagsResponse, EmbeddingError>
fetch_ollama_tags(const std::string& endpoint, const OllamaHttpSettings& settings = {});

/// POST {endpoint}/api/embed with one retry: the vectors exactly as the server sent them.
[[nodiscard]] std::expected<std::vector<Vector>, EmbeddingError>
ollama_embed(const std::string& endpoint, const std::string& model,
             const std::vector<std::string>& inputs, const OllamaHttpSettings& settings = {});

/// The first 12 characters of a model digest (the whole digest when shorter).
[[nodiscard]] std::string model_version_from_digest(std::string_view digest);

/// The length of the model's vector for the text "kovrix".
[[nodiscard]] std::expected<std::size_t, EmbeddingError>
probe_dimensions(const std::string& endpoint, const std::string& model,
                 const OllamaHttpSettings& settings = {});

/// One installed model as the model picker shows it.
struct OllamaModelEntry {
  std::string name;
  std::string base_name;
  std::string model_version;
  std::uint64_t size = 0;
  bool embeds = false;
};

/// Every installed model, each probed in turn; a failed probe only clears `embeds`.
[[nodiscard]] std::expected<std::vector<OllamaModelEntry>, EmbeddingError>
list_ollama_models(std::string endpoint, const OllamaHttpSettings& settings = {});

/// Embeddings from a model served by Ollama. Immutable once connected; thread-safe.
class OllamaProvider final : public EmbeddingProvider {
public:
  /// Checks that the model is installed, learns its version and vector length, and derives the
  /// longest input from its context length (6000 characters when that cannot be learnt).
  [[nodiscard]] static std::expected<OllamaProvider, EmbeddingError>
  connect(std::string endpoint, const std::string& model, const OllamaHttpSettings& settings = {});

  [[nodiscard]] EmbeddingSpec spec() const override { return spec_; }
  [[nodiscard]] std::optional<EmbeddingError> health_check() const override;
  [[nodiscard]] std::expected<Vector, EmbeddingError> embed(std::string_view text) const override;
  [[nodiscard]] std::size_t max_batch_size() const override { return kOllamaMaxBatchSize; }
  [[nodiscard]] std::size_t max_input_chars() const override { return max_input_chars_; }
  [[nodiscard]] std::expected<std::vector<Vector>, EmbeddingError>
  embed_batch(const std::vector<std::string>& texts) const override;
  [[nodiscard]] std::string debug_repr() const override;

  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
  [[nodiscard]] const std::string& model() const { return model_; }

private:
  OllamaProvider() = default;

  std::string endpoint_;
  std::string model_;
  EmbeddingSpec spec_;
  std::size_t max_input_chars_ = kDefaultMaxInputChars;
  OllamaHttpSettings settings_;
};

/// The registry's factory for the id "ollama": connects to `endpoint`, or to
/// `kDefaultOllamaEndpoint` when none is given.
[[nodiscard]] std::expected<SharedProvider, EmbeddingError>
ollama_factory(const std::string& model, const std::optional<std::string>& endpoint);

} // namespace kovrix::core::embedding
