/*
 * Runs the chain of Python rules over a group of copies and tells whether the group is to be
 * hidden. python_shape_filter is the entry point: it tries the four rules defined here, then those
 * for tests and for data declarations. Generated heads and token signing are recognised by
 * searching text for fixed strings, the `monkeypatch` and `__all__` rules by the tree nodes found
 * for a copy's untrimmed byte range. The rules share no state.
 */
#include "core/report/hide/python_shape.h"

#include "core/base/text.h"
#include "core/report/hide/python_data_shape.h"
#include "core/report/hide/python_test_shape.h"

namespace kovrix::core::cluster_filters {

namespace {

constexpr std::string_view kGeneratedMarker = "DO NOT HAND-EDIT";
// The marker must fit into the window completely. It is 16 bytes long, so it is found when it
// starts at offset 1008 but not at 1009.
constexpr std::size_t kGeneratedHeadWindow = 1024;

} // namespace

bool all_python(std::span<const OccurrenceView> views) {
  return all_with_framework_rules(views, lang::FrameworkRules::PythonShapes);
}

// The file's first 1024 bytes hold the marker and open with a comment or a docstring.
static bool has_generated_head(std::string_view source) {
  const std::string_view window = source.substr(0, std::min(source.size(), kGeneratedHeadWindow));
  if (window.find(kGeneratedMarker) == std::string_view::npos)
    return false;
  // Blank space before the first comment or docstring is tolerated; code before it is not.
  std::size_t i = 0;
  while (i < window.size() && text::is_ascii_whitespace(window[i]))
    ++i;
  const std::string_view rest = window.substr(i);
  if (rest.empty())
    return false;
  return rest.front() == '#' || rest.starts_with("\"\"\"") || rest.starts_with("'''");
}

bool generated_marker_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views) || !spans_several_files(views))
    return false;
  // Looks for a copy with the marker in its own text although its file has no generated head, as
  // in a script that writes the marker out. The first such copy settles the answer, because the
  // inner search over all files gives the same result for any of them.
  for (const auto& view : views) {
    if (has_generated_head(view.source))
      continue;
    const auto text = occurrence_text(view);
    if (!text || text->size() < kGeneratedMarker.size() ||
        text->find(kGeneratedMarker) == std::string_view::npos)
      continue;
    for (const auto& other : views)
      if (has_generated_head(other.source))
        return true;
    return false;
  }
  return false;
}

namespace {

struct SigningFacts {
  std::uint32_t file_id = 0;
  bool in_test_file = false;
  bool signs_token = false;
};

} // namespace

static std::optional<SigningFacts> signing_facts(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  const auto function = innermost_node_of_kind(root_of(view.tree), view.start_byte, view.end_byte,
                                               "function_definition");
  if (!function)
    return std::nullopt;
  const auto text = body_text(*function, view.source);
  if (!text)
    return std::nullopt;
  const auto contains = [](std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
  };
  // The two flags look at different text: in_test_file searches the whole source of the file,
  // signs_token only the body of the function found for the copy. The three signing strings may
  // appear in any order.
  return SigningFacts{
      .file_id = view.file_id,
      .in_test_file = contains(view.source, "def test_") || contains(view.source, "expected_hs256"),
      .signs_token = contains(*text, "hmac.new") && contains(*text, "hashlib.sha256") &&
                     contains(*text, "urlsafe_b64encode"),
  };
}

bool signing_oracle_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views))
    return false;
  std::vector<SigningFacts> facts;
  for (const auto& view : views) {
    const auto f = signing_facts(view);
    if (!f)
      return false;
    facts.push_back(*f);
  }
  if (!spans_several_files(views))
    return false;
  bool some_test = false;
  bool some_other = false;
  // Each copy must sign a token, and the conditional selects which flag to set. Copies from two
  // test files alone leave some_other false and the rule fails.
  for (const auto& f : facts) {
    if (!f.signs_token)
      return false;
    (f.in_test_file ? some_test : some_other) = true;
  }
  return some_test && some_other;
}

bool mentions_monkeypatch(TSNode node, std::string_view source) {
  bool found = false;
  walk_named(node, [&](TSNode n) {
    if (kind_is(n, "identifier") && node_text_is(n, source, "monkeypatch")) {
      found = true;
      return Walk::Stop;
    }
    return Walk::Descend;
  });
  return found;
}

bool monkeypatch_string_rule(std::span<const OccurrenceView> views) {
  for (const auto& view : views) {
    if (!has_framework_rules(view, lang::FrameworkRules::PythonShapes) || !view.tree)
      return false;
    const TSNode root = root_of(view.tree);
    if (!innermost_node_of_kind(root, view.start_byte, view.end_byte, "string"))
      return false;
    const auto function =
        innermost_node_of_kind(root, view.start_byte, view.end_byte, "function_definition");
    if (!function)
      return false;
    // Only the parameter list is searched, so using the name in the body is not enough.
    const auto parameters = field_child(*function, "parameters");
    if (!parameters || !mentions_monkeypatch(*parameters, view.source))
      return false;
  }
  return true;
}

bool dunder_all_rule(std::span<const OccurrenceView> views) {
  for (const auto& view : views) {
    if (!has_framework_rules(view, lang::FrameworkRules::PythonShapes) || !view.tree)
      return false;
    const TSNode root = root_of(view.tree);
    // Whichever node is found, the aim is to end at the assignment, which carries the `left` and
    // `right` fields. A statement without an assignment, such as `__all__ += ['x']`, stays as it
    // is and fails the lookup of `left`.
    auto node =
        innermost_node_of_kind(root, view.start_byte, view.end_byte, "expression_statement");
    if (!node)
      node = innermost_node_of_kind(root, view.start_byte, view.end_byte, "assignment");
    if (!node)
      return false;
    if (kind_is(*node, "expression_statement"))
      if (const auto assignment = first_named_child_of_kind(*node, "assignment"))
        node = assignment;
    const auto left = field_child(*node, "left");
    if (!left || !node_text_is(*left, view.source, "__all__"))
      return false;
    const auto right = field_child(*node, "right");
    if (!right || !(kind_is(*right, "list") || kind_is(*right, "tuple")))
      return false;
  }
  return true;
}

bool python_shape_filter(std::span<const OccurrenceView> views) {
  // The guard on `n` keeps a single copy away from rules 1 and 2, which relate copies to each
  // other, while rules 3 and 4 still see it. The later test for fewer than two copies must stay
  // ahead of the last chain, where several rules would accept a lone copy on its shape.
  const std::size_t n = views.size();
  if (n >= 2 && (generated_marker_rule(views) || signing_oracle_rule(views)))
    return true;
  if (monkeypatch_string_rule(views) || dunder_all_rule(views))
    return true;
  if (n < 2)
    return false;
  return assert_only_test_rule(views) || dict_assert_test_rule(views) ||
         constructor_keywords_rule(views) || mapped_column_rule(views) ||
         test_dict_keys_rule(views) || fixture_rule(views) || str_enum_rule(views) ||
         optional_field_model_rule(views) || enum_constant_test_rule(views) ||
         distinct_function_bodies_rule(views) || module_data_rule(views);
}

} // namespace kovrix::core::cluster_filters
