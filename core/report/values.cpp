/*
 * Turns report records into JSON value trees by running the same field-table walk that produces
 * the text, with `ReportValueWriter` receiving the calls in place of a text writer.
 * `report_record_value` drives one walk and yields either the finished tree or the writer's error.
 * The `_to_value` functions return such a tree, and the `put_` functions store one under a key of
 * the caller's object. A walk fails only on a path that is not UTF-8, so records that hold no path
 * are unwrapped without a check.
 */
#include "core/report/values.h"

#include "core/base/text.h"
#include "core/report/record_writer.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core::report {

namespace {

using Json = nlohmann::json;

// Builds a value tree from the calls the record writer makes of a text writer, so that the
// trees hold exactly the members the report's text holds. Objects keep their members in
// ascending byte order of the keys (the value type's own order); a non-finite float is null, as
// in the text.
class ReportValueWriter {
public:
  void begin_object() { open(Json::object()); }
  void end_object() { close(); }
  void begin_array() { open(Json::array()); }
  void end_array() { close(); }
  void key(std::string_view name) { key_.assign(name); }

  void string(std::string_view text) { put(Json(std::string(text))); }
  void number(std::uint64_t value) { put(Json(value)); }
  void number(std::int64_t value) { put(Json(value)); }
  void number(std::uint32_t value) { put(Json(static_cast<std::uint64_t>(value))); }
  void number(double value) { put(std::isfinite(value) ? Json(value) : Json(nullptr)); }
  void boolean(bool value) { put(Json(value)); }
  void null() { put(Json(nullptr)); }

  /// The value written, once every begin has been ended.
  [[nodiscard]] Json take() { return std::move(done_); }

private:
  // Delivers a finished value to the innermost open container: appended to an array, or stored in
  // an object under the last key given. With nothing open the value is the root and goes to
  // `done_`.
  void put(Json value) {
    if (open_.empty()) {
      done_ = std::move(value);
      return;
    }
    Json& into = open_.back().value;
    if (into.is_array())
      into.push_back(std::move(value));
    else
      into[key_] = std::move(value);
  }
  // Saves the pending key with the new container, because the keys of its own members overwrite
  // `key_`. After key("threshold") and begin_object(), the entry keeps "threshold" while "percent"
  // and the rest pass through `key_`.
  void open(Json value) { open_.push_back({std::move(value), std::exchange(key_, {})}); }
  // The container is popped before `put`, which would otherwise add it to itself and not to the
  // one around it. Its saved key is restored first so that `put` files it under the right name.
  // Needs a matching begin, since `back()` on an empty stack is undefined.
  void close() {
    Open finished = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(finished.key);
    put(std::move(finished.value));
  }

  struct Open {
    Json value;
    std::string key; // the member it becomes in the object around it
  };
  std::vector<Open> open_;
  std::string key_;
  Json done_;
};

// The value `write` makes of the record; the writer's error when it stops.
template <typename Write>
std::expected<Json, ReportWriteError> report_record_value(Write&& write) {
  ReportValueWriter out;
  ReportRecordWriter<ReportValueWriter> records(out);
  // A stopped walk leaves containers open in `out`; the partial tree is dropped and only the error
  // leaves.
  if (!write(records))
    return std::unexpected(records.error());
  return out.take();
}

} // namespace

std::expected<Json, ReportWriteError> path_to_value(const std::filesystem::path& path) {
  // The JSON library stores any bytes in a string and throws later, when the tree is dumped, so a
  // bad path has to be caught here.
  if (!text::is_valid_utf8(path.native()))
    return std::unexpected(ReportWriteError{path});
  return Json(path.native());
}

Json cache_stats_to_value(const CacheStats& stats) {
  return *report_record_value([&](auto& records) {
    records.cache_stats(stats);
    return true;
  });
}

std::expected<Json, ReportWriteError> metrics_to_value(const RepoMetrics& metrics) {
  return report_record_value([&](auto& records) { return records.metrics(metrics); });
}

std::expected<Json, ReportWriteError> report_to_value(const Report& source) {
  // `report` returns an expected where the helper wants a bool; the error is not lost, as the
  // helper fetches it from the same writer.
  return report_record_value([&](auto& records) { return records.report(source).has_value(); });
}

std::expected<void, ReportWriteError> report_to_json(std::string& out, const Report& report) {
  return write_report_json(report, out, json::Layout::Compact);
}

Json provenance_to_value(const std::optional<EmbeddingProvenance>& provenance) {
  if (!provenance)
    return nullptr;
  return *report_record_value([&](auto& records) {
    records.provenance(*provenance);
    return true;
  });
}

std::expected<Json, ReportWriteError> cluster_to_value(const ReportCluster& cluster) {
  return report_record_value([&](auto& records) { return records.cluster(cluster); });
}

std::expected<Json, ReportWriteError> clusters_to_value(std::span<const ReportCluster> clusters) {
  // Starts as an array, not as null, so no clusters gives [].
  Json out = Json::array();
  for (const ReportCluster& cluster : clusters) {
    auto value = cluster_to_value(cluster);
    if (!value)
      return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

// An existing member of that name is replaced. The library turns a null `object` into an object
// here and throws for other non-object types.
void put_optional_string(Json& object, std::string_view key,
                         const std::optional<std::string>& value) {
  object[std::string(key)] = value ? Json(*value) : Json(nullptr);
}

void put_embedding_provenance(Json& object, const std::optional<EmbeddingProvenance>& provenance) {
  object["embedding_provenance"] = provenance_to_value(provenance);
}

void put_string_list(Json& object, std::string_view key, std::span<const std::string> values) {
  Json out = Json::array();
  for (const std::string& value : values)
    out.push_back(value);
  object[std::string(key)] = std::move(out);
}

void put_action_hints(Json& object, std::span<const ActionHint> hints) {
  Json out = Json::array();
  for (const ActionHint& hint : hints)
    out.push_back(*report_record_value([&](auto& records) {
      records.action_hint(hint);
      return true;
    }));
  object["action_hints"] = std::move(out);
}

std::expected<void, ReportWriteError> put_clusters(Json& object,
                                                   std::span<const ReportCluster> clusters) {
  auto value = clusters_to_value(clusters);
  if (!value)
    return std::unexpected(value.error());
  // Assigned only after every cluster has succeeded, which is what keeps a failed list out of the
  // object.
  object["clusters"] = std::move(*value);
  return {};
}

std::expected<void, ReportWriteError>
put_boilerplate_hints(Json& object, std::span<const ReportBoilerplateHint> hints) {
  Json out = Json::array();
  for (const ReportBoilerplateHint& hint : hints) {
    auto value = report_record_value([&](auto& records) { return records.boilerplate_hint(hint); });
    if (!value)
      return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  // The hints gather in a local array first, so an early return above leaves `object` untouched.
  object["boilerplate_hints"] = std::move(out);
  return {};
}

} // namespace kovrix::core::report
