// What the embedding pass counts, measures and logs: its counters, the batch-latency
// percentiles and the figures of its closing event. Nothing here talks to a provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::pipeline {

inline constexpr std::string_view kEmbeddingPassTarget = "kovrix_core::pipeline::embedding_pass";

/// The sample at position ((n - 1) * p, saturating) / 100 of an ascending copy; 0 when empty.
[[nodiscard]] std::uint64_t percentile(const std::vector<std::uint64_t>& samples, std::uint64_t p);

/// Whole milliseconds from `start` to `end` (seconds * 1000 + nanoseconds / 1e6, saturating);
/// 0 when the clock went backwards.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                                       std::chrono::steady_clock::time_point end);

/// The measurements of one pass; every count saturates.
struct EmbeddingPassCounters {
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t shared_snippet_inputs = 0;
  std::uint64_t token_total = 0;
  std::vector<std::uint64_t> batch_latencies_ms;
};

/// The fields of "embedding pass complete".
struct EmbeddingPassSummary {
  std::uint64_t pair_count = 0;
  std::uint64_t embedded = 0;
  std::uint64_t failed = 0;
  std::uint64_t provider_batches = 0;
  std::uint64_t cache_hit_pct = 0;
  std::uint64_t provider_p50_ms = 0;
  std::uint64_t provider_p99_ms = 0;
  std::uint64_t total_pass_ms = 0;
  std::uint64_t subtrees_per_sec = 0;
  std::uint64_t tokens_per_sec = 0;

  friend bool operator==(const EmbeddingPassSummary&, const EmbeddingPassSummary&) = default;
};

[[nodiscard]] EmbeddingPassSummary
summarise_embedding_pass(const EmbeddingPassCounters& counters, std::uint64_t pair_count,
                         std::uint64_t embedded, std::uint64_t failed, std::uint64_t subtrees,
                         std::uint64_t total_pass_ms);

/// Logs "embedding pass complete" with the summary's figures.
void log_summary(const EmbeddingPassSummary& summary);

} // namespace kovrix::core::pipeline
