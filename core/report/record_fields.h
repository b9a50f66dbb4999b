// The one place that lists the members of the report's records: one table per record, in field
// order, that the record writer (`record_writer.h`) and the JSON reader (`json.cpp`) both walk.
// A member's type says how it is written and read; `expected` is given only where a reading
// error names a count's type "u64" rather than "usize".
#pragma once

#include "core/base/json/record_table.h"
#include "core/report/records.h"

#include <tuple>

namespace kovrix::core::json {

// Maps each record struct to a compile-time tuple whose entries pair a JSON key with a pointer to
// the member it stands for. `ReportRecordWriter` walks a tuple from first to last, writes the key
// and picks an overload by the member's type, so a nested record or a list of records leads on to
// that record's own table. The order of entries is therefore the order of keys in the report's
// text, and a member left out of its table is not written. A record's table stands above the
// tables of the records that hold it.
template <>
struct RecordTable<report::CacheStats> {
  static constexpr std::string_view name = "CacheStats";
  // Hits of 3 and misses of 1 are written as {"hits":3,"misses":1} in compact form. Neither member
  // can stop the writer, and `cache_stats_to_value` relies on that when it unwraps its result
  // unchecked.
  static constexpr std::tuple fields{field("hits", &report::CacheStats::hits),
                                     field("misses", &report::CacheStats::misses)};
};

// A run without a threshold still writes all three members: percent 0, breached false and source
// "none". The source is what tells that state apart from a real threshold of 0 percent.
template <>
struct RecordTable<report::ThresholdSummary> {
  static constexpr std::string_view name = "ThresholdSummary";
  // `source` is an enum, so the writer sends it through `threshold_source_text` and the JSON holds
  // a word, not the enum's number.
  static constexpr std::tuple fields{field("percent", &report::ThresholdSummary::percent),
                                     field("breached", &report::ThresholdSummary::breached),
                                     field("source", &report::ThresholdSummary::source)};
};

template <>
struct RecordTable<report::FileMetric> {
  static constexpr std::string_view name = "FileMetric";
  // The presence argument comes before the expected type name, so an entry that names "u64" has to
  // spell out its presence too. A `path` that is not UTF-8 stops the writer here, and with it the
  // whole `RepoMetrics` that holds the row.
  static constexpr std::tuple fields{
      field("path", &report::FileMetric::path),
      field("analysed_loc", &report::FileMetric::analysed_loc, Presence::Required, "u64"),
      field("duplicated_loc", &report::FileMetric::duplicated_loc, Presence::Required, "u64"),
      field("duplication_percent", &report::FileMetric::duplication_percent)};
};

template <>
struct RecordTable<report::RepoMetrics> {
  static constexpr std::string_view name = "RepoMetrics";
  // `threshold` becomes a nested object and `per_file` an array of `FileMetric` objects, both
  // through their own tables. `per_file` may be missing from a document that is read, which leaves
  // the record's default, an empty list.
  static constexpr std::tuple fields{
      field("analysed_loc", &report::RepoMetrics::analysed_loc, Presence::Required, "u64"),
      field("duplicated_loc", &report::RepoMetrics::duplicated_loc, Presence::Required, "u64"),
      field("duplication_percent", &report::RepoMetrics::duplication_percent),
      field("clusters_total", &report::RepoMetrics::clusters_total),
      field("duplicated_files", &report::RepoMetrics::duplicated_files),
      field("threshold", &report::RepoMetrics::threshold),
      field("per_file", &report::RepoMetrics::per_file, Presence::Defaulted)};
};

template <>
struct RecordTable<report::ActionHint> {
  static constexpr std::string_view name = "ActionHint";
  // Both members are strings, which the writer accepts without a check. `put_action_hints` depends
  // on this: it unwraps each hint's value without testing for an error, so a path added here would
  // need a failure route there.
  static constexpr std::tuple fields{field("pattern", &report::ActionHint::pattern),
                                     field("recommendation", &report::ActionHint::recommendation)};
};

template <>
struct RecordTable<report::ReportBoilerplateOccurrence> {
  static constexpr std::string_view name = "ReportBoilerplateOccurrence";
  // The range is given in bytes alone, without the line numbers that `ReportOccurrence` carries.
  // Of the three members, `path` is the one whose write can fail.
  static constexpr std::tuple fields{
      field("path", &report::ReportBoilerplateOccurrence::path),
      field("start_byte", &report::ReportBoilerplateOccurrence::start_byte),
      field("end_byte", &report::ReportBoilerplateOccurrence::end_byte)};
};

template <>
struct RecordTable<report::ReportBoilerplateHint> {
  static constexpr std::string_view name = "ReportBoilerplateHint";
  // An empty `occurrences` list is still written, as [], because the writer skips no member. A bad
  // path in one occurrence fails the whole hint.
  static constexpr std::tuple fields{
      field("kind", &report::ReportBoilerplateHint::kind),
      field("language", &report::ReportBoilerplateHint::language),
      field("severity", &report::ReportBoilerplateHint::severity),
      field("recommendation", &report::ReportBoilerplateHint::recommendation),
      field("occurrences", &report::ReportBoilerplateHint::occurrences)};
};

template <>
struct RecordTable<report::EmbeddingProvenance> {
  static constexpr std::string_view name = "EmbeddingProvenance";
  // Strings and counts only, so writing this record cannot fail. `provenance_to_value` unwraps the
  // result on that ground, and a path member would break it.
  static constexpr std::tuple fields{
      field("provider_id", &report::EmbeddingProvenance::provider_id),
      field("model_id", &report::EmbeddingProvenance::model_id),
      field("model_version", &report::EmbeddingProvenance::model_version),
      field("dimensions", &report::EmbeddingProvenance::dimensions),
      field("attempted_subtrees", &report::EmbeddingProvenance::attempted_subtrees),
      field("indexed_subtrees", &report::EmbeddingProvenance::indexed_subtrees),
      field("failed_subtrees", &report::EmbeddingProvenance::failed_subtrees)};
};

template <>
struct RecordTable<report::ReportSignals> {
  static constexpr std::string_view name = "ReportSignals";
  // All four are doubles, and in a value tree a NaN or infinite signal becomes null while its key
  // stays.
  static constexpr std::tuple fields{field("structural", &report::ReportSignals::structural),
                                     field("token_jaccard", &report::ReportSignals::token_jaccard),
                                     field("embedding_cos", &report::ReportSignals::embedding_cos),
                                     field("fused", &report::ReportSignals::fused)};
};

template <>
struct RecordTable<report::ReportOccurrence> {
  static constexpr std::string_view name = "ReportOccurrence";
  // Hidden copies are written along with the others and carry their flag. The flag matters to
  // whoever weighs the cluster again, since `weigh_cluster` counts just the copies that are not
  // hidden.
  static constexpr std::tuple fields{
      field("path", &report::ReportOccurrence::path),
      field("start_byte", &report::ReportOccurrence::start_byte),
      field("end_byte", &report::ReportOccurrence::end_byte),
      // Reports written before lines were counted read as line 0: the text was not at hand.
      field("start_line", &report::ReportOccurrence::start_line, Presence::Defaulted),
      field("end_line", &report::ReportOccurrence::end_line, Presence::Defaulted),
      field("hidden", &report::ReportOccurrence::hidden)};
};

template <>
struct RecordTable<report::ReportCluster> {
  static constexpr std::string_view name = "ReportCluster";
  // `bucket` and `category` are written as the stored texts, not as the results of
  // `clone_bucket()` and `is_data()`. A document without `category` reads as the empty text, which
  // `is_data()` takes as logic. `occurrences_total` and `occurrences_truncated` are likewise
  // stored values that the writer does not derive from the list.
  static constexpr std::tuple fields{
      field("id", &report::ReportCluster::id),
      field("weight", &report::ReportCluster::weight),
      field("size", &report::ReportCluster::size),
      field("canonical_node_count", &report::ReportCluster::canonical_node_count),
      field("signals", &report::ReportCluster::signals),
      field("bucket", &report::ReportCluster::bucket),
      field("category", &report::ReportCluster::category, Presence::Defaulted),
      field("occurrences", &report::ReportCluster::occurrences),
      field("occurrences_total", &report::ReportCluster::occurrences_total),
      field("occurrences_truncated", &report::ReportCluster::occurrences_truncated),
      field("summary", &report::ReportCluster::summary),
      field("interpretation", &report::ReportCluster::interpretation)};
};

template <>
struct RecordTable<report::Report> {
  static constexpr std::string_view name = "Report";
  // Paths lie below `metrics`, `boilerplate_hints` and `clusters`. When one of them is not UTF-8
  // the writer stops at that point, with the earlier keys already written and the open objects and
  // arrays not closed.
  static constexpr std::tuple fields{
      field("tool_version", &report::Report::tool_version),
      field("min_nodes", &report::Report::min_nodes),
      field("files_analysed", &report::Report::files_analysed),
      field("clusters_hidden", &report::Report::clusters_hidden),
      field("cache_stats", &report::Report::cache_stats),
      field("metrics", &report::Report::metrics), field("schema_doc", &report::Report::schema_doc),
      field("action_hints", &report::Report::action_hints),
      field("boilerplate_hints", &report::Report::boilerplate_hints),
      // Absent is null in either form; the key may also be left out of the object form.
      field("embedding_provenance", &report::Report::embedding_provenance, Presence::OptionalKey),
      field("clusters", &report::Report::clusters),
      // Counted later than the rest: last, so that a report written before it still reads
      // (as 0).
      field("clusters_hidden_by_config", &report::Report::clusters_hidden_by_config,
            Presence::Defaulted)};
};

} // namespace kovrix::core::json
