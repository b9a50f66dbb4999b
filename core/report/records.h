// The canonical report of one analysis run: plain records that every renderer, the command
// line and the language server read. Building, writing and reading them live in their own modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovrix::core::report {

enum class CloneBucket : std::uint8_t; // core/report/bucket.h

/// Fingerprint-cache counters of the run's corpus step.
struct CacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

/// Where the duplication threshold came from; written "cli", "config" or "none".
enum class ThresholdSource : std::uint8_t { Cli, Config, None };

struct ThresholdSummary {
  double percent = 0.0; // 0.0 when there is no threshold
  bool breached = false;
  ThresholdSource source = ThresholdSource::None;

  friend bool operator==(const ThresholdSummary&, const ThresholdSummary&) = default;
};

struct FileMetric {
  std::filesystem::path path; // relative to the analysed root
  std::uint64_t analysed_loc = 0;
  std::uint64_t duplicated_loc = 0;
  double duplication_percent = 0.0;

  friend bool operator==(const FileMetric&, const FileMetric&) = default;
};

struct RepoMetrics {
  std::uint64_t analysed_loc = 0;
  std::uint64_t duplicated_loc = 0;
  double duplication_percent = 0.0; // 0..100
  std::uint64_t clusters_total = 0;
  std::uint64_t duplicated_files = 0;
  ThresholdSummary threshold;
  std::vector<FileMetric> per_file; // percentage descending, then path

  friend bool operator==(const RepoMetrics&, const RepoMetrics&) = default;
};

struct ActionHint {
  std::string pattern; // "bucket=<css class>" or "category=data"
  std::string recommendation;

  friend bool operator==(const ActionHint&, const ActionHint&) = default;
};

struct ReportBoilerplateOccurrence {
  std::filesystem::path path;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;

  friend bool operator==(const ReportBoilerplateOccurrence&,
                         const ReportBoilerplateOccurrence&) = default;
};

/// Import and prologue hygiene hint; no clone cluster, counted toward no weight or metric.
struct ReportBoilerplateHint {
  std::string kind;     // "imports"
  std::string language; // a language name
  std::string severity; // "info"
  std::string recommendation;
  std::vector<ReportBoilerplateOccurrence> occurrences;

  friend bool operator==(const ReportBoilerplateHint&, const ReportBoilerplateHint&) = default;
};

/// Who produced the embedding vectors of the semantic pass, and how many subtrees it handled.
struct EmbeddingProvenance {
  std::string provider_id;
  std::string model_id;
  std::string model_version;
  std::uint64_t dimensions = 0;
  std::uint64_t attempted_subtrees = 0;
  std::uint64_t indexed_subtrees = 0;
  std::uint64_t failed_subtrees = 0;

  friend bool operator==(const EmbeddingProvenance&, const EmbeddingProvenance&) = default;
};

/// Similarity signals, each in 0..1.
struct ReportSignals {
  double structural = 0.0;
  double token_jaccard = 0.0;
  double embedding_cos = 0.0;
  double fused = 0.0;

  friend bool operator==(const ReportSignals&, const ReportSignals&) = default;
};

struct ReportOccurrence {
  std::filesystem::path path; // relative to the analysed root
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;  // exclusive
  std::int64_t start_line = 0; // 1-based; 0 when the text was not at hand
  std::int64_t end_line = 0;   // line of the last byte; 0 when the text was not at hand
  bool hidden = false;

  friend bool operator==(const ReportOccurrence&, const ReportOccurrence&) = default;
};

struct ReportCluster {
  std::string id; // 16 lower-case hex digits
  double weight = 0.0;
  std::uint64_t size = 0;
  std::uint64_t canonical_node_count = 0;
  ReportSignals signals;
  std::string bucket;   // snake_case bucket key
  std::string category; // "data", anything else counts as logic
  std::vector<ReportOccurrence> occurrences;
  std::uint64_t occurrences_total = 0;
  bool occurrences_truncated = false;
  std::string summary;
  std::string interpretation;

  /// The cluster's bucket: its key when `bucket` is exactly one, else routed from the signals.
  [[nodiscard]] CloneBucket clone_bucket() const;
  /// True only for the category text "data"; anything else, the empty text included, is logic.
  [[nodiscard]] bool is_data() const { return category == "data"; }

  friend bool operator==(const ReportCluster&, const ReportCluster&) = default;
};

struct Report {
  std::string tool_version;
  std::uint32_t min_nodes = 0;
  std::uint64_t files_analysed = 0;
  std::uint64_t clusters_hidden = 0;
  CacheStats cache_stats;
  RepoMetrics metrics;
  std::string schema_doc;
  std::vector<ActionHint> action_hints;
  std::vector<ReportBoilerplateHint> boilerplate_hints;
  std::optional<EmbeddingProvenance> embedding_provenance;
  std::vector<ReportCluster> clusters; // weight descending, ties by id ascending
  /// Of `clusters_hidden`, those the user's configuration hid (`report_hide` patterns, data or
  /// structural-only clusters set to "ignore"); the rest were hidden by built-in rules.
  std::uint64_t clusters_hidden_by_config = 0;

  friend bool operator==(const Report&, const Report&) = default;
};

} // namespace kovrix::core::report
