// Python shape rules that recognise declarations and data rather than duplicated logic:
// constructor calls with different keywords, SQLAlchemy columns, string enumerations, pydantic
// models of optional fields, runs of functions with different bodies and constant tables.
#pragma once

#include "core/report/hide/snippets.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster_filters {

/// Rule 7: one constructor call per copy whose keyword sets differ across files.
[[nodiscard]] bool constructor_keywords_rule(std::span<const OccurrenceView> views);
/// Rule 8: single "mapped_column" calls, or runs of column assignments with differing names.
[[nodiscard]] bool mapped_column_rule(std::span<const OccurrenceView> views);
/// Rule 11: string enumerations (StrEnum, or str and Enum) of constants.
[[nodiscard]] bool str_enum_rule(std::span<const OccurrenceView> views);
/// Rule 12: pydantic models whose fields are all optional and default to None.
[[nodiscard]] bool optional_field_model_rule(std::span<const OccurrenceView> views);
/// Rule 14: runs of at least two whole functions whose bodies all differ, several files.
[[nodiscard]] bool distinct_function_bodies_rule(std::span<const OccurrenceView> views);
/// Rule 15: module-level constant tables whose texts differ.
[[nodiscard]] bool module_data_rule(std::span<const OccurrenceView> views);

/// Calls lying inside [s, e], pre-order, outer before nested.
[[nodiscard]] std::vector<TSNode> collect_calls(TSNode node, std::uint64_t s, std::uint64_t e);
/// Outermost classes lying inside [s, e].
[[nodiscard]] std::vector<TSNode> collect_class_definitions(TSNode node, std::uint64_t s,
                                                            std::uint64_t e);
[[nodiscard]] bool calls_mapped_column(TSNode call, std::string_view source);
[[nodiscard]] bool assigns_mapped_column(TSNode assignment, std::string_view source);
[[nodiscard]] std::optional<std::string_view> mapped_column_target(TSNode statement,
                                                                   std::string_view source);
/// Gathers column names of the statements inside [s, e]; false at a statement that is not a
/// column assignment.
[[nodiscard]] bool collect_mapped_column_names(TSNode node, std::uint64_t s, std::uint64_t e,
                                               std::string_view source,
                                               std::set<std::string>& names);
[[nodiscard]] bool is_optional_annotation(TSNode type, std::string_view source);
[[nodiscard]] bool is_literal_value(TSNode node);
[[nodiscard]] std::optional<TSNode> only_named_child(TSNode node);

} // namespace kovrix::core::cluster_filters
