// The one place that lists the members of the report's records, in field order, for every form
// the report takes: its JSON text and the value trees of the server's answers.
#pragma once

#include "core/base/text.h"
#include "core/report/json.h"
#include "core/report/records.h"

#include <expected>
#include <filesystem>
#include <string_view>

namespace kovrix::core::report {

/// Writes the report's records into `Out`, which streams JSON as `json::Writer` does (begin and
/// end calls, `key` before each member, scalar values): the text writer, or a builder of value
/// trees. Every road that hands the report out goes through here, so each carries the same
/// members. After a record writer returns false, `error()` names the path that stopped it.
template <typename Out>
class ReportRecordWriter {
public:
  explicit ReportRecordWriter(Out& w) : w_(w) {}

  std::expected<void, ReportWriteError> report(const Report& r) {
    w_.begin_object();
    string_field("tool_version", r.tool_version);
    number_field("min_nodes", r.min_nodes);
    number_field("files_analysed", r.files_analysed);
    number_field("clusters_hidden", r.clusters_hidden);
    w_.key("cache_stats");
    cache_stats(r.cache_stats);
    w_.key("metrics");
    if (!metrics(r.metrics))
      return std::unexpected(error_);
    string_field("schema_doc", r.schema_doc);
    w_.key("action_hints");
    w_.begin_array();
    for (const ActionHint& hint : r.action_hints)
      action_hint(hint);
    w_.end_array();
    w_.key("boilerplate_hints");
    w_.begin_array();
    for (const ReportBoilerplateHint& hint : r.boilerplate_hints)
      if (!boilerplate_hint(hint))
        return std::unexpected(error_);
    w_.end_array();
    w_.key("embedding_provenance");
    if (r.embedding_provenance)
      provenance(*r.embedding_provenance);
    else
      w_.null();
    w_.key("clusters");
    w_.begin_array();
    for (const ReportCluster& c : r.clusters)
      if (!cluster(c))
        return std::unexpected(error_);
    w_.end_array();
    // Last, and optional on reading, so that reports written before it was counted still load.
    number_field("clusters_hidden_by_config", r.clusters_hidden_by_config);
    w_.end_object();
    return {};
  }

  void action_hint(const ActionHint& hint) {
    w_.begin_object();
    string_field("pattern", hint.pattern);
    string_field("recommendation", hint.recommendation);
    w_.end_object();
  }

  void cache_stats(const CacheStats& c) {
    w_.begin_object();
    number_field("hits", c.hits);
    number_field("misses", c.misses);
    w_.end_object();
  }

  // One object member each: the key, then the value.
  void string_field(std::string_view key, std::string_view value) {
    w_.key(key);
    w_.string(value);
  }
  template <typename Number>
  void number_field(std::string_view key, Number value) {
    w_.key(key);
    w_.number(value);
  }
  void bool_field(std::string_view key, bool value) {
    w_.key(key);
    w_.boolean(value);
  }
  bool path_field(const std::filesystem::path& p) {
    w_.key("path");
    return path(p);
  }

  bool path(const std::filesystem::path& p) {
    const std::string& bytes = p.native();
    if (!text::is_valid_utf8(bytes)) {
      error_.path = p;
      return false;
    }
    w_.string(bytes);
    return true;
  }

  bool metrics(const RepoMetrics& m) {
    w_.begin_object();
    number_field("analysed_loc", m.analysed_loc);
    number_field("duplicated_loc", m.duplicated_loc);
    number_field("duplication_percent", m.duplication_percent);
    number_field("clusters_total", m.clusters_total);
    number_field("duplicated_files", m.duplicated_files);
    w_.key("threshold");
    w_.begin_object();
    number_field("percent", m.threshold.percent);
    bool_field("breached", m.threshold.breached);
    string_field("source", threshold_source_text(m.threshold.source));
    w_.end_object();
    w_.key("per_file");
    w_.begin_array();
    for (const FileMetric& f : m.per_file) {
      w_.begin_object();
      if (!path_field(f.path))
        return false;
      number_field("analysed_loc", f.analysed_loc);
      number_field("duplicated_loc", f.duplicated_loc);
      number_field("duplication_percent", f.duplication_percent);
      w_.end_object();
    }
    w_.end_array();
    w_.end_object();
    return true;
  }

  bool boilerplate_hint(const ReportBoilerplateHint& h) {
    w_.begin_object();
    string_field("kind", h.kind);
    string_field("language", h.language);
    string_field("severity", h.severity);
    string_field("recommendation", h.recommendation);
    w_.key("occurrences");
    w_.begin_array();
    for (const ReportBoilerplateOccurrence& o : h.occurrences) {
      w_.begin_object();
      if (!path_field(o.path))
        return false;
      number_field("start_byte", o.start_byte);
      number_field("end_byte", o.end_byte);
      w_.end_object();
    }
    w_.end_array();
    w_.end_object();
    return true;
  }

  void provenance(const EmbeddingProvenance& p) {
    w_.begin_object();
    string_field("provider_id", p.provider_id);
    string_field("model_id", p.model_id);
    string_field("model_version", p.model_version);
    number_field("dimensions", p.dimensions);
    number_field("attempted_subtrees", p.attempted_subtrees);
    number_field("indexed_subtrees", p.indexed_subtrees);
    number_field("failed_subtrees", p.failed_subtrees);
    w_.end_object();
  }

  bool cluster(const ReportCluster& c) {
    w_.begin_object();
    string_field("id", c.id);
    number_field("weight", c.weight);
    number_field("size", c.size);
    number_field("canonical_node_count", c.canonical_node_count);
    w_.key("signals");
    w_.begin_object();
    number_field("structural", c.signals.structural);
    number_field("token_jaccard", c.signals.token_jaccard);
    number_field("embedding_cos", c.signals.embedding_cos);
    number_field("fused", c.signals.fused);
    w_.end_object();
    string_field("bucket", c.bucket);
    string_field("category", c.category);
    w_.key("occurrences");
    w_.begin_array();
    for (const ReportOccurrence& o : c.occurrences) {
      w_.begin_object();
      if (!path_field(o.path))
        return false;
      number_field("start_byte", o.start_byte);
      number_field("end_byte", o.end_byte);
      number_field("start_line", o.start_line);
      number_field("end_line", o.end_line);
      bool_field("hidden", o.hidden);
      w_.end_object();
    }
    w_.end_array();
    number_field("occurrences_total", c.occurrences_total);
    bool_field("occurrences_truncated", c.occurrences_truncated);
    string_field("summary", c.summary);
    string_field("interpretation", c.interpretation);
    w_.end_object();
    return true;
  }

  [[nodiscard]] const ReportWriteError& error() const { return error_; }

private:
  Out& w_;
  ReportWriteError error_;
};

} // namespace kovrix::core::report
