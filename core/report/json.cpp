#include "core/report/json.h"

#include "core/base/text.h"
#include "core/report/record_writer.h"

#include <array>

namespace kovrix::core::report {

namespace {

using json::Reader;
using json::RecordShape;
using json::Writer;

// ---- writing -------------------------------------------------------------------------------

// ---- reading -------------------------------------------------------------------------------

constexpr std::string_view kCount = "usize";
constexpr std::string_view kU64 = "u64";
constexpr std::string_view kF64 = "f64";
constexpr std::string_view kI64 = "i64";
constexpr std::string_view kText = "a string";
constexpr std::string_view kPath = "path string";

constexpr std::array<std::string_view, 3> kThresholdSources = {"cli", "config", "none"};

bool read_path(Reader& r, std::filesystem::path& out) {
  std::string bytes;
  if (!r.read_string(bytes, kPath))
    return false;
  out = std::filesystem::path(std::move(bytes));
  return true;
}

bool read_float(Reader& r, double& out) {
  return r.read_float(out, kF64, /*null_as_nan=*/true);
}

bool read_cache_stats(Reader& r, CacheStats& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"hits", "misses"};
  static constexpr RecordShape kShape{"CacheStats", kFields};
  return r.read_record(kShape, [&](std::size_t i) {
    return r.read_unsigned(i == 0 ? out.hits : out.misses, kCount);
  });
}

bool read_threshold(Reader& r, ThresholdSummary& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"percent", "breached", "source"};
  static constexpr RecordShape kShape{"ThresholdSummary", kFields};
  return r.read_record(kShape, [&](std::size_t i) {
    switch (i) {
    case 0:
      return read_float(r, out.percent);
    case 1:
      return r.read_bool(out.breached);
    default: {
      std::size_t index = 0;
      if (!r.read_unit_variant(kThresholdSources, index))
        return false;
      out.source = index == 0   ? ThresholdSource::Cli
                   : index == 1 ? ThresholdSource::Config
                                : ThresholdSource::None;
      return true;
    }
    }
  });
}

bool read_file_metric(Reader& r, FileMetric& out) {
  static constexpr std::array<std::string_view, 4> kFields = {
      "path", "analysed_loc", "duplicated_loc", "duplication_percent"};
  static constexpr RecordShape kShape{"FileMetric", kFields};
  return r.read_record(kShape, [&](std::size_t i) {
    switch (i) {
    case 0:
      return read_path(r, out.path);
    case 1:
      return r.read_unsigned(out.analysed_loc, kU64);
    case 2:
      return r.read_unsigned(out.duplicated_loc, kU64);
    default:
      return read_float(r, out.duplication_percent);
    }
  });
}

template <typename T, typename F>
bool read_list(Reader& r, std::vector<T>& out, F&& read_one) {
  out.clear();
  return r.read_seq([&] {
    out.emplace_back();
    return read_one(r, out.back());
  });
}

bool read_metrics(Reader& r, RepoMetrics& out) {
  static constexpr std::array<std::string_view, 7> kFields = {
      "analysed_loc", "duplicated_loc", "duplication_percent", "clusters_total", "duplicated_files",
      "threshold",    "per_file"};
  static constexpr RecordShape kShape{"RepoMetrics", kFields, /*defaulted=*/1u << 6};
  return r.read_record(kShape, [&](std::size_t i) {
    switch (i) {
    case 0:
      return r.read_unsigned(out.analysed_loc, kU64);
    case 1:
      return r.read_unsigned(out.duplicated_loc, kU64);
    case 2:
      return read_float(r, out.duplication_percent);
    case 3:
      return r.read_unsigned(out.clusters_total, kCount);
    case 4:
      return r.read_unsigned(out.duplicated_files, kCount);
    case 5:
      return read_threshold(r, out.threshold);
    default:
      return read_list(r, out.per_file, read_file_metric);
    }
  });
}

bool read_action_hint(Reader& r, ActionHint& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"pattern", "recommendation"};
  static constexpr RecordShape kShape{"ActionHint", kFields};
  return r.read_record(kShape, [&](std::size_t i) {
    return r.read_string(i == 0 ? out.pattern : out.recommendation, kText);
  });
}

bool read_boilerplate_occurrence(Reader& r, ReportBoilerplateOccurrence& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"path", "start_byte", "end_byte"};
  static constexpr RecordShape kShape{"ReportBoilerplateOccurrence", kFields};
  return r.read_record(kShape, [&](std::size_t i) {
    switch (i) {
    case 0:
      return read_path(r, out.path);
    case 1:
      return r.read_unsigned(out.start_byte, kCount);
    default:
      return r.read_unsigned(out.end_byte, kCount);
    }
  });
}

bool read_boilerplate_hint(Reader& r, ReportBoilerplateHint& out) {
  static constexpr std::array<std::string_view, 5> kFields = {"kind", "language", "severity",
                                                              "recommendation", "occurrences"};
  static constexpr RecordShape kShape{"ReportBoilerplateHint", kFields};
  return r.read_record(kShape, [&](std::size_t i) {
    switch (i) {
    case 0:
      return r.read_string(out.kind, kText);
    case 1:
      return r.read_string(out.language, kText);
    case 2:
      return r.read_string(out.severity, kText);
    case 3:
      return r.read_string(out.recommendation, kText);
    default:
      return read_list(r, out.occurrences, read_boilerplate_occurrence);
    }
  });
}

bool read_provenance(Reader& r, EmbeddingProvenance& out) {
  static constexpr std::array<std::string_view, 7> kFields = {
      "provider_id",        "model_id",         "model_version",  "dimensions",
      "attempted_subtrees", "indexed_subtrees", "failed_subtrees"};
  static constexpr RecordShape kShape{"EmbeddingProvenance", kFields};
  return r.read_record(kShape, [&](std::size_t i) {
    switch (i) {
    case 0:
      return r.read_string(out.provider_id, kText);
    case 1:
      return r.read_string(out.model_id, kText);
    case 2:
      return r.read_string(out.model_version, kText);
    case 3:
      return r.read_unsigned(out.dimensions, kCount);
    case 4:
      return r.read_unsigned(out.attempted_subtrees, kCount);
    case 5:
      return r.read_unsigned(out.indexed_subtrees, kCount);
    default:
      return r.read_unsigned(out.failed_subtrees, kCount);
    }
  });
}

bool read_signals(Reader& r, ReportSignals& out) {
  static constexpr std::array<std::string_view, 4> kFields = {"structural", "token_jaccard",
                                                              "embedding_cos", "fused"};
  static constexpr RecordShape kShape{"ReportSignals", kFields};
  return r.read_record(kShape, [&](std::size_t i) {
    double* fields[] = {&out.structural, &out.token_jaccard, &out.embedding_cos, &out.fused};
    return read_float(r, *fields[i]);
  });
}

bool read_occurrence(Reader& r, ReportOccurrence& out) {
  static constexpr std::array<std::string_view, 6> kFields = {
      "path", "start_byte", "end_byte", "start_line", "end_line", "hidden"};
  static constexpr RecordShape kShape{"ReportOccurrence", kFields,
                                      /*defaulted=*/(1u << 3) | (1u << 4)};
  return r.read_record(kShape, [&](std::size_t i) {
    switch (i) {
    case 0:
      return read_path(r, out.path);
    case 1:
      return r.read_unsigned(out.start_byte, kCount);
    case 2:
      return r.read_unsigned(out.end_byte, kCount);
    case 3:
      return r.read_signed(out.start_line, kI64);
    case 4:
      return r.read_signed(out.end_line, kI64);
    default:
      return r.read_bool(out.hidden);
    }
  });
}

bool read_cluster(Reader& r, ReportCluster& out) {
  static constexpr std::array<std::string_view, 12> kFields = {
      "id",      "weight",        "size",        "canonical_node_count", "signals",
      "bucket",  "category",      "occurrences", "occurrences_total",    "occurrences_truncated",
      "summary", "interpretation"};
  static constexpr RecordShape kShape{"ReportCluster", kFields, /*defaulted=*/1u << 6};
  return r.read_record(kShape, [&](std::size_t i) {
    switch (i) {
    case 0:
      return r.read_string(out.id, kText);
    case 1:
      return read_float(r, out.weight);
    case 2:
      return r.read_unsigned(out.size, kCount);
    case 3:
      return r.read_unsigned(out.canonical_node_count, kCount);
    case 4:
      return read_signals(r, out.signals);
    case 5:
      return r.read_string(out.bucket, kText);
    case 6:
      return r.read_string(out.category, kText);
    case 7:
      return read_list(r, out.occurrences, read_occurrence);
    case 8:
      return r.read_unsigned(out.occurrences_total, kCount);
    case 9:
      return r.read_bool(out.occurrences_truncated);
    case 10:
      return r.read_string(out.summary, kText);
    default:
      return r.read_string(out.interpretation, kText);
    }
  });
}

bool read_report(Reader& r, Report& out) {
  static constexpr std::array<std::string_view, 12> kFields = {
      "tool_version",         "min_nodes",        "files_analysed",           "clusters_hidden",
      "cache_stats",          "metrics",          "schema_doc",               "action_hints",
      "boilerplate_hints",    "embedding_provenance", "clusters", "clusters_hidden_by_config"};
  // The provenance key may be missing from the object form (absent), but the array form
  // still needs its element, where null means absent. The count of clusters hidden by the
  // configuration came later: a report without it reads as 0.
  static constexpr RecordShape kShape{"Report", kFields, /*defaulted=*/1u << 11,
                                      /*optional_key=*/1u << 9};
  return r.read_record(kShape, [&](std::size_t i) {
    switch (i) {
    case 0:
      return r.read_string(out.tool_version, kText);
    case 1: {
      std::uint64_t value = 0;
      if (!r.read_unsigned(value, "u32", 0xFFFFFFFFu))
        return false;
      out.min_nodes = static_cast<std::uint32_t>(value);
      return true;
    }
    case 2:
      return r.read_unsigned(out.files_analysed, kCount);
    case 3:
      return r.read_unsigned(out.clusters_hidden, kCount);
    case 4:
      return read_cache_stats(r, out.cache_stats);
    case 5:
      return read_metrics(r, out.metrics);
    case 6:
      return r.read_string(out.schema_doc, kText);
    case 7:
      return read_list(r, out.action_hints, read_action_hint);
    case 8:
      return read_list(r, out.boilerplate_hints, read_boilerplate_hint);
    case 9: {
      bool present = false;
      if (!r.read_option(present))
        return false;
      if (!present) {
        out.embedding_provenance.reset();
        return true;
      }
      out.embedding_provenance.emplace();
      return read_provenance(r, *out.embedding_provenance);
    }
    case 10:
      return read_list(r, out.clusters, read_cluster);
    default:
      return r.read_unsigned(out.clusters_hidden_by_config, kCount);
    }
  });
}

} // namespace

std::string_view threshold_source_text(ThresholdSource source) {
  switch (source) {
  case ThresholdSource::Cli:
    return "cli";
  case ThresholdSource::Config:
    return "config";
  case ThresholdSource::None:
    return "none";
  }
  return "none";
}

std::expected<void, ReportWriteError> write_report_json(const Report& report, std::string& out,
                                                        json::Layout layout) {
  Writer w(out, layout);
  return ReportRecordWriter<Writer>(w).report(report);
}

void write_cache_stats_json(json::Writer& w, const CacheStats& stats) {
  ReportRecordWriter<Writer>(w).cache_stats(stats);
}

std::expected<void, ReportWriteError> write_metrics_json(json::Writer& w,
                                                         const RepoMetrics& metrics) {
  ReportRecordWriter<Writer> writer(w);
  if (!writer.metrics(metrics))
    return std::unexpected(writer.error());
  return {};
}

std::expected<void, ReportWriteError> write_cluster_json(json::Writer& w,
                                                         const ReportCluster& cluster) {
  ReportRecordWriter<Writer> writer(w);
  if (!writer.cluster(cluster))
    return std::unexpected(writer.error());
  return {};
}

std::expected<Report, json::ReadError> read_report_json(std::string_view bytes) {
  Reader reader(bytes);
  Report report;
  if (!read_report(reader, report) || !reader.finish())
    return std::unexpected(reader.error());
  return report;
}

} // namespace kovrix::core::report
