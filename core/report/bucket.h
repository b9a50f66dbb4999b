// The five clone buckets with their fixed keys and display texts, the bucket the signals alone
// route to, and the report-wide action hints. The whole assignment of a freshly built cluster
// (thresholds and re-tests) lives in core/report/bucket_assignment.h.
#pragma once

#include "core/report/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::report {

/// In bucket order (0 to 4).
enum class CloneBucket : std::uint8_t {
  Identical,
  NearlyIdentical,
  StructuralOnly,
  LooselySimilar,
  SameBehavior,
};

inline constexpr CloneBucket kAllBuckets[] = {
    CloneBucket::Identical,      CloneBucket::NearlyIdentical, CloneBucket::StructuralOnly,
    CloneBucket::LooselySimilar, CloneBucket::SameBehavior,
};

/// The fixed advice shown for data clusters in place of the bucket's advice.
inline constexpr std::string_view kDataClusterAdvice =
    "Repeated data rows, not duplicated logic. Consider a builder with default arguments, or "
    "move the rows to a JSON/CSV/asset file.";

/// snake_case key of the JSON form and the log events ("nearly_identical").
[[nodiscard]] std::string_view bucket_key(CloneBucket bucket);
/// kebab-case class of the HTML page, the command-line summary and the action hints.
[[nodiscard]] std::string_view bucket_css_class(CloneBucket bucket);
[[nodiscard]] std::string_view bucket_label(CloneBucket bucket);
[[nodiscard]] std::string_view bucket_tagged_label(CloneBucket bucket);
[[nodiscard]] std::string_view bucket_advice(CloneBucket bucket);
[[nodiscard]] std::string_view bucket_taxonomy(CloneBucket bucket);
/// True for the bucket only the semantic pass finds.
[[nodiscard]] bool bucket_is_ai_match(CloneBucket bucket);
/// "{label}. {advice} ({taxonomy})".
[[nodiscard]] std::string bucket_interpretation(CloneBucket bucket);

/// The bucket whose key equals `key` byte for byte (no case folding), or none.
[[nodiscard]] std::optional<CloneBucket> bucket_from_key(std::string_view key);

/// Bucket from the three signals alone; a structural value that is not a number is loose.
[[nodiscard]] CloneBucket route_by_signals(double structural, double token_jaccard,
                                           double embedding_cos);

/// The six report-wide hints: one per bucket ("bucket=<css class>"), then "category=data".
[[nodiscard]] std::vector<ActionHint> default_action_hints();

} // namespace kovrix::core::report
