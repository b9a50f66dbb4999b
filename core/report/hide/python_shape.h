// The Python shape filter: a fixed chain of fifteen rules that recognise Python copies which are
// boilerplate (generated code, test scaffolding, export lists, data-model declarations, constant
// tables). The first rule that holds hides the cluster. Rules 1 to 4 live here; the test-code
// rules and the declaration and data rules have modules of their own.
#pragma once

#include "core/report/hide/snippets.h"

#include <span>
#include <string_view>

namespace kovrix::core::cluster_filters {

/// True hides the cluster. No occurrences: hidden (rule 3 holds vacuously). One occurrence can
/// be hidden only by rules 3 and 4.
[[nodiscard]] bool python_shape_filter(std::span<const OccurrenceView> views);

/// Rule 1: a copy carries the generated-file marker in its own text while some copy sits in a
/// file whose head marks it as generated.
[[nodiscard]] bool generated_marker_rule(std::span<const OccurrenceView> views);
/// Rule 2: HMAC-SHA-256 token signing copied between test files and other files.
[[nodiscard]] bool signing_oracle_rule(std::span<const OccurrenceView> views);
/// Rule 3: string literals inside functions that take the "monkeypatch" fixture.
[[nodiscard]] bool monkeypatch_string_rule(std::span<const OccurrenceView> views);
/// Rule 4: the module's `__all__` list or tuple.
[[nodiscard]] bool dunder_all_rule(std::span<const OccurrenceView> views);

/// The node or a named descendant is the identifier "monkeypatch".
[[nodiscard]] bool mentions_monkeypatch(TSNode node, std::string_view source);

/// Every view's language has the Python shapes.
[[nodiscard]] bool all_python(std::span<const OccurrenceView> views);

} // namespace kovrix::core::cluster_filters
