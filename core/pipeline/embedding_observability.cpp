#include "core/pipeline/embedding_observability.h"

#include "core/text.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace kovrix::core::pipeline {

std::uint64_t percentile(const std::vector<std::uint64_t>& samples, std::uint64_t p) {
  if (samples.empty())
    return 0;
  std::vector<std::uint64_t> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const std::uint64_t index =
      text::sat_mul<std::uint64_t>(static_cast<std::uint64_t>(sorted.size() - 1), p) / 100;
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
  s.cache_hit_pct = lookups == 0 ? 0 : sat_mul<std::uint64_t>(counters.cache_hits, 100) / lookups;
  s.provider_p50_ms = percentile(counters.batch_latencies_ms, 50);
  s.provider_p99_ms = percentile(counters.batch_latencies_ms, 99);
  s.total_pass_ms = total_pass_ms;
  if (total_pass_ms != 0) {
    s.subtrees_per_sec = sat_mul<std::uint64_t>(subtrees, 1000) / total_pass_ms;
    s.tokens_per_sec = sat_mul<std::uint64_t>(counters.token_total, 1000) / total_pass_ms;
  }
  return s;
}

PassField text_field(std::string_view name, std::string_view value) {
  return {name, text::debug_quote(value)};
}

PassField count_field(std::string_view name, std::uint64_t value) {
  return {name, std::to_string(value)};
}

void log_pass_event(PassLevel level, std::string_view message,
                    std::initializer_list<PassField> fields, std::string_view target) {
  std::string line(target);
  line += ": ";
  line += message;
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.value;
  }
  switch (level) {
  case PassLevel::Debug:
    spdlog::debug("{}", line);
    break;
  case PassLevel::Info:
    spdlog::info("{}", line);
    break;
  case PassLevel::Warn:
    spdlog::warn("{}", line);
    break;
  }
}

void log_summary(const EmbeddingPassSummary& s) {
  log_pass_event(PassLevel::Info, "embedding pass complete",
                 {count_field("pair_count", s.pair_count), count_field("embedded", s.embedded),
                  count_field("failed", s.failed),
                  count_field("provider_batches", s.provider_batches),
                  count_field("cache_hit_pct", s.cache_hit_pct),
                  count_field("provider_p50_ms", s.provider_p50_ms),
                  count_field("provider_p99_ms", s.provider_p99_ms),
                  count_field("total_pass_ms", s.total_pass_ms),
                  count_field("subtrees_per_sec", s.subtrees_per_sec),
                  count_field("tokens_per_sec", s.tokens_per_sec)});
}

} // namespace kovrix::core::pipeline
