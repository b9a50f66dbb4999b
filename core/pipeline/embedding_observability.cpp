/*
 * Reduces the raw counts and batch times of an embedding pass to the figures of its closing log
 * event. The pass fills the counters while it runs; summarise_embedding_pass then turns them into
 * percentages, percentiles and rates, and log_summary writes those out as fields. The arithmetic
 * is in unsigned integers: divisions round down, and the products and sums saturate instead of
 * wrapping.
 */
#include "core/pipeline/embedding_observability.h"

#include "core/base/log.h"
#include "core/base/text.h"

#include <algorithm>

namespace kovrix::core::pipeline {

std::uint64_t percentile(const std::vector<std::uint64_t>& samples, std::uint64_t p) {
  if (samples.empty())
    return 0;
  std::vector<std::uint64_t> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  // Ten samples with p = 50 give 9 * 50 / 100 = 4, the fifth smallest; p = 99 gives 891 / 100 = 8,
  // the ninth, so the largest of ten is not reached.
  const std::uint64_t index =
      text::sat_mul<std::uint64_t>(static_cast<std::uint64_t>(sorted.size() - 1), p) / 100;
  // The clamp matters for p above 100, which would otherwise index past the end.
  return sorted[std::min<std::uint64_t>(index, sorted.size() - 1)];
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point end) {
  if (end <= start)
    return 0;
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  const auto seconds = static_cast<std::uint64_t>(total / 1'000'000'000);
  const auto nanos = static_cast<std::uint64_t>(total % 1'000'000'000);
  return text::sat_add<std::uint64_t>(text::sat_mul<std::uint64_t>(seconds, 1000),
                                      nanos / 1'000'000);
}

EmbeddingPassSummary summarise_embedding_pass(const EmbeddingPassCounters& counters,
                                              std::uint64_t pair_count, std::uint64_t embedded,
                                              std::uint64_t failed, std::uint64_t subtrees,
                                              std::uint64_t total_pass_ms) {
  using text::sat_add;
  using text::sat_mul;
  EmbeddingPassSummary s;
  s.pair_count = pair_count;
  s.embedded = embedded;
  s.failed = failed;
  s.provider_batches = counters.batch_latencies_ms.size();
  const std::uint64_t lookups = sat_add(counters.cache_hits, counters.cache_misses);
  // Without lookups the share is 0 rather than a division by zero; 2 hits in 3 lookups give 200 /
  // 3 = 66.
  s.cache_hit_pct = lookups == 0 ? 0 : sat_mul<std::uint64_t>(counters.cache_hits, 100) / lookups;
  s.provider_p50_ms = percentile(counters.batch_latencies_ms, 50);
  s.provider_p99_ms = percentile(counters.batch_latencies_ms, 99);
  s.total_pass_ms = total_pass_ms;
  // A pass shorter than a millisecond measures 0, and both rates then keep their 0. Otherwise 50
  // subtrees in 200 ms give 50000 / 200 = 250 per second.
  if (total_pass_ms != 0) {
    s.subtrees_per_sec = sat_mul<std::uint64_t>(subtrees, 1000) / total_pass_ms;
    s.tokens_per_sec = sat_mul<std::uint64_t>(counters.token_total, 1000) / total_pass_ms;
  }
  return s;
}

void log_summary(const EmbeddingPassSummary& s) {
  log::info(kEmbeddingPassTarget, "embedding pass complete",
            {{"pair_count", s.pair_count},
             {"embedded", s.embedded},
             {"failed", s.failed},
             {"provider_batches", s.provider_batches},
             {"cache_hit_pct", s.cache_hit_pct},
             {"provider_p50_ms", s.provider_p50_ms},
             {"provider_p99_ms", s.provider_p99_ms},
             {"total_pass_ms", s.total_pass_ms},
             {"subtrees_per_sec", s.subtrees_per_sec},
             {"tokens_per_sec", s.tokens_per_sec}});
}

} // namespace kovrix::core::pipeline
