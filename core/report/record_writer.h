// Writes the report's records by walking their field tables (`record_fields.h`), for every form
// the report takes: its JSON text and the value trees of the server's answers.
#pragma once

#include "core/base/text.h"
#include "core/report/json.h"
#include "core/report/record_fields.h"
#include "core/report/records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::report {

/// Writes the report's records into `Out`, which streams JSON as `json::Writer` does (begin and
/// end calls, `key` before each member, scalar values): the text writer, or a builder of value
/// trees. Every route that hands the report out goes through here, so each carries the same
/// members. After a record writer returns false, `error()` names the path that stopped it.
template <typename Out>
class ReportRecordWriter {
public:
  explicit ReportRecordWriter(Out& w) : w_(w) {}

  std::expected<void, ReportWriteError> report(const Report& r) {
    if (!value(r))
      return std::unexpected(error_);
    return {};
  }

  void action_hint(const ActionHint& hint) { value(hint); }
  void cache_stats(const CacheStats& c) { value(c); }
  bool metrics(const RepoMetrics& m) { return value(m); }
  bool boilerplate_hint(const ReportBoilerplateHint& h) { return value(h); }
  void provenance(const EmbeddingProvenance& p) { value(p); }
  bool cluster(const ReportCluster& c) { return value(c); }

  /// A path as a string; false (the path kept for `error()`) when it is not UTF-8.
  bool path(const std::filesystem::path& p) {
    const std::string& bytes = p.native();
    if (!text::is_valid_utf8(bytes)) {
      error_.path = p;
      return false;
    }
    w_.string(bytes);
    return true;
  }

  [[nodiscard]] const ReportWriteError& error() const { return error_; }

private:
  // One value per member type; a record is an object of its table's fields in order.
  template <json::TabledRecord Record>
  bool value(const Record& record) {
    w_.begin_object();
    const bool written = json::for_each_field<Record>([&](const auto& f) {
      w_.key(f.name);
      return value(record.*f.member);
    });
    if (!written)
      return false;
    w_.end_object();
    return true;
  }
  template <typename T>
  bool value(const std::vector<T>& list) {
    w_.begin_array();
    for (const T& item : list)
      if (!value(item))
        return false;
    w_.end_array();
    return true;
  }
  template <typename T>
  bool value(const std::optional<T>& maybe) {
    if (!maybe) {
      w_.null();
      return true;
    }
    return value(*maybe);
  }
  bool value(const std::filesystem::path& p) { return path(p); }
  bool value(const std::string& s) {
    w_.string(s);
    return true;
  }
  bool value(ThresholdSource source) {
    w_.string(threshold_source_text(source));
    return true;
  }
  bool value(bool b) {
    w_.boolean(b);
    return true;
  }
  bool value(std::uint32_t n) {
    w_.number(n);
    return true;
  }
  bool value(std::uint64_t n) {
    w_.number(n);
    return true;
  }
  bool value(std::int64_t n) {
    w_.number(n);
    return true;
  }
  bool value(double n) {
    w_.number(n);
    return true;
  }

  Out& w_;
  ReportWriteError error_;
};

} // namespace kovrix::core::report
