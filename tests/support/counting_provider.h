// An embedding provider that answers every batch with one fixed vector per text and counts the
// batches, so that a test can see whether an analysis ran the embedding pass.
#pragma once

#include "core/embedding/provider.h"

#include <atomic>
#include <string>
#include <vector>

namespace kovrix::testing {

class CountingProvider final : public core::embedding::EmbeddingProvider {
public:
  mutable std::atomic<int> batches{0};

  core::embedding::EmbeddingSpec spec() const override { return {"counting", "m", "v1", 4}; }
  std::optional<core::embedding::EmbeddingError> health_check() const override {
    return std::nullopt;
  }
  std::expected<core::embedding::Vector, core::embedding::EmbeddingError>
  embed(std::string_view) const override {
    return core::embedding::Vector{1, 0, 0, 0};
  }
  std::size_t max_batch_size() const override { return 16; }
  std::size_t max_input_chars() const override { return 6000; }
  std::expected<std::vector<core::embedding::Vector>, core::embedding::EmbeddingError>
  embed_batch(const std::vector<std::string>& texts) const override {
    ++batches;
    return std::vector<core::embedding::Vector>(texts.size(), core::embedding::Vector{1, 0, 0, 0});
  }
  std::string debug_repr() const override { return "CountingProvider"; }
};

} // namespace kovrix::testing
