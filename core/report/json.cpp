/*
 * Turns a report into JSON text and back. Writing hands each record to ReportRecordWriter over a
 * json Writer. Reading runs through the read_value overloads: a record's field table picks the
 * member, the member's type picks the overload, and vectors, optionals and nested records recurse
 * down to scalars. A false from a nested read is passed up to read_report_json, which takes the
 * error from the Reader they share.
 */
#include "core/report/json.h"

#include "core/base/text.h"
#include "core/report/record_writer.h"

#include <array>

namespace kovrix::core::report {

namespace {

using json::Reader;
using json::Writer;

// ---- reading -------------------------------------------------------------------------------

// Each member type reads as its writer writes it; `expected` names the type in errors where the
// table gives no name of its own.

constexpr std::array<std::string_view, 3> kThresholdSources = {"cli", "config", "none"};

// Declared ahead for the vector and optional overloads, which call it on record elements:
// argument-dependent lookup does not search an unnamed namespace, so a declaration after them
// would not be found.
template <json::TabledRecord Record>
bool read_value(Reader& r, Record& out, std::string_view expected);

bool read_value(Reader& r, std::string& out, std::string_view expected) {
  return r.read_string(out, expected.empty() ? "a string" : expected);
}

bool read_value(Reader& r, std::filesystem::path& out, std::string_view) {
  std::string bytes;
  if (!r.read_string(bytes, "path string"))
    return false;
  out = std::filesystem::path(std::move(bytes));
  return true;
}

bool read_value(Reader& r, std::uint64_t& out, std::string_view expected) {
  return r.read_unsigned(out, expected.empty() ? "usize" : expected);
}

bool read_value(Reader& r, std::uint32_t& out, std::string_view) {
  std::uint64_t value = 0;
  // The upper bound makes the narrowing below lossless: 4294967296 is refused instead of wrapping
  // to 0.
  if (!r.read_unsigned(value, "u32", 0xFFFFFFFFu))
    return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool read_value(Reader& r, std::int64_t& out, std::string_view) {
  return r.read_signed(out, "i64");
}

// A non-finite float is written null, so null reads back as NaN.
bool read_value(Reader& r, double& out, std::string_view) {
  return r.read_float(out, "f64", /*null_as_nan=*/true);
}

bool read_value(Reader& r, bool& out, std::string_view) {
  return r.read_bool(out);
}

bool read_value(Reader& r, ThresholdSource& out, std::string_view) {
  std::size_t index = 0;
  if (!r.read_unit_variant(kThresholdSources, index))
    return false;
  // The index is a position in kThresholdSources, so the order of that array and this chain must
  // change together: "config" is at 1 and gives Config.
  out = index == 0   ? ThresholdSource::Cli
        : index == 1 ? ThresholdSource::Config
                     : ThresholdSource::None;
  return true;
}

template <typename T>
bool read_value(Reader& r, std::vector<T>& out, std::string_view) {
  out.clear();
  return r.read_seq([&] {
    // The element is appended first and filled in place, so a failed read leaves a partly read
    // last element in `out`.
    out.emplace_back();
    return read_value(r, out.back(), {});
  });
}

// Null is absent; anything else is the value.
template <typename T>
bool read_value(Reader& r, std::optional<T>& out, std::string_view) {
  bool present = false;
  if (!r.read_option(present))
    return false;
  if (!present) {
    out.reset();
    return true;
  }
  return read_value(r, out.emplace(), {});
}

template <json::TabledRecord Record>
bool read_value(Reader& r, Record& out, std::string_view) {
  // One shape per record type. Field names and presence bits come from the same table, so the
  // index read_record passes back selects the matching member in visit_field.
  static constexpr json::RecordShape kShape{
      json::RecordTable<Record>::name, json::kFieldNames<Record>,
      json::presence_bits<Record>(json::Presence::Defaulted),
      json::presence_bits<Record>(json::Presence::OptionalKey)};
  return r.read_record(kShape, [&](std::size_t i) {
    return json::visit_field<Record>(
        i, [&](const auto& f) { return read_value(r, out.*f.member, f.expected); });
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
  // Reached only by a value that is none of the enumerators.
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
  // The writer is a named object because its error is asked for after the call fails.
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
  // The finish check runs only after the value was read, so an error inside the value is the one
  // returned, and the partly filled report is dropped.
  if (!read_value(reader, report, {}) || !reader.finish())
    return std::unexpected(reader.error());
  return report;
}

} // namespace kovrix::core::report
