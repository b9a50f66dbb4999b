// Python shape rules that recognise test scaffolding rather than duplicated logic: plain
// assertion blocks, dictionary-building tests, dictionary keys in tests, pytest fixtures and
// tests that refer to enumeration-like constants.
#pragma once

#include "core/report/hide/snippets.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster_filters {

/// Rule 5: test bodies made only of call-free assertions, texts differing, several files.
[[nodiscard]] bool assert_only_test_rule(std::span<const OccurrenceView> views);
/// Rule 6: test modules that build literal dictionaries and assert on their nested entries.
[[nodiscard]] bool dict_assert_test_rule(std::span<const OccurrenceView> views);
/// Rule 9: one dictionary literal per test copy, with key sets that differ across files.
[[nodiscard]] bool test_dict_keys_rule(std::span<const OccurrenceView> views);
/// Rule 10: pytest fixtures (a decorator whose last dotted component is "fixture").
[[nodiscard]] bool fixture_rule(std::span<const OccurrenceView> views);
/// Rule 13: tests that mention a constant such as Color.RED.
[[nodiscard]] bool enum_constant_test_rule(std::span<const OccurrenceView> views);

[[nodiscard]] bool is_constant_literal(TSNode node);
[[nodiscard]] bool has_interpolation(TSNode node);
[[nodiscard]] bool is_docstring_statement(TSNode node);
[[nodiscard]] bool is_literal_data(TSNode node);
[[nodiscard]] bool is_dotted_name(TSNode node);
/// d in d['a']['b']: the identifier under at least two nested constant subscripts.
[[nodiscard]] std::optional<std::string_view> subscript_chain_root(TSNode node,
                                                                   std::string_view source);
[[nodiscard]] std::vector<TSNode> collect_function_definitions(TSNode node, std::uint64_t s,
                                                               std::uint64_t e);
[[nodiscard]] std::vector<TSNode> collect_dictionaries(TSNode node, std::uint64_t s,
                                                       std::uint64_t e);
/// The text holds X.Y with X capitalised at a word start and Y all upper case.
[[nodiscard]] bool has_constant_reference(std::string_view text);

} // namespace kovrix::core::cluster_filters
