// The decorator filter: hides semantic-pass clusters that pair a function with a type
// definition. Each copy is classified by the innermost definition around it; in Python a
// decorated definition counts as the definition it decorates.
#pragma once

#include "core/report/hide/snippets.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kovrix::core::cluster_filters {

enum class DefinitionClass : std::uint8_t { Type, Function };

/// Hide: at least two copies, all classified, and not all of one class.
[[nodiscard]] bool decorator_filter(std::span<const OccurrenceView> views);

/// Type-definition kinds of a language; empty for any other name.
[[nodiscard]] std::span<const std::string_view> type_definition_kinds(std::string_view language);

[[nodiscard]] std::optional<DefinitionClass> definition_class(TSNode node,
                                                              std::string_view language);

[[nodiscard]] std::optional<DefinitionClass>
occurrence_definition_class(const OccurrenceView& view);

} // namespace kovrix::core::cluster_filters
