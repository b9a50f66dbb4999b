// What an analysis run hands to the report build. The run itself (signatures, pairs, clusters)
// is declared here as well once it exists; this header starts with the hand-over record.
#pragma once

#include "core/cluster.h"
#include "core/cluster_filters/snippets.h"
#include "core/config.h"
#include "core/fingerprint.h"
#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kovrix::core::pipeline {

/// Everything the report build reads of one run; the build only reads it and reads no files.
struct ReportInput {
  /// None when the embedding pass did not run or was abandoned.
  std::optional<report::EmbeddingProvenance> embedding_provenance;
  /// Ranked clusters after subsumption, with their content evidence, in engine order.
  std::vector<RankedCluster> clusters;
  /// The session's paths by file id, as discovered (the root joined with the relative path).
  std::vector<std::filesystem::path> file_paths;
  /// Language name by file id.
  lang::FileLanguages file_languages;
  std::filesystem::path root;
  /// The session's configuration; a null pointer reads as the default configuration.
  std::shared_ptr<const config::Config> config;
  /// Source bytes by file id (the run's copy).
  cluster_filters::SourceMap sources;
  /// Line count by file id.
  std::map<std::uint32_t, std::uint64_t> line_counts;
  std::vector<ImportRange> import_ranges;
  std::uint64_t files_analysed = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint32_t min_nodes = 0;
};

} // namespace kovrix::core::pipeline
