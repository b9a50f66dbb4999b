/*
 * Recognises copies of Python test code whose content is assertions, literal dictionaries,
 * fixtures or references to constants. The first half holds small tree predicates and collectors;
 * the rules after it apply them to one copy at a time and then combine the answers for the group.
 * A copy is first reduced to a trimmed range, strict for some rules and lenient for others, and
 * nodes are then matched against that range. Several rules also demand that the copies span more
 * than one file or differ in text, so the right shape alone does not satisfy them.
 */
#include "core/report/hide/python_test_shape.h"

#include "core/base/text.h"
#include "core/report/hide/data.h"
#include "core/report/hide/python_shape.h"

#include <set>
#include <string>

namespace kovrix::core::cluster_filters {

static bool is_test_function_name(TSNode function, std::string_view source) {
  const auto name = field_child(function, "name");
  if (!name)
    return false;
  const auto text = node_text(*name, source);
  return text && text->starts_with("test_");
}

// Searches at any depth below the node, so `'a' f'{x}'` is caught through its second part. The
// node itself is left out of the test.
bool has_interpolation(TSNode node) {
  bool found = false;
  walk_named(node, [&](TSNode n) {
    if (!ts_node_eq(n, node) && kind_is(n, "interpolation")) {
      found = true;
      return Walk::Stop;
    }
    return Walk::Descend;
  });
  return found;
}

// A negative number is not a constant here, because `-1` is a unary operator around an integer.
// Both `d['a'][-1]` and `== -1` are therefore refused by the assertion checks that use this.
bool is_constant_literal(TSNode node) {
  const std::string_view kind = ts_node_type(node);
  if (kind == "true" || kind == "false" || kind == "none" || kind == "integer" || kind == "float")
    return true;
  return (kind == "string" || kind == "concatenated_string") && !has_interpolation(node);
}

bool is_docstring_statement(TSNode node) {
  const auto children = named_children(node);
  return children.size() == 1 && kind_is(children.front(), "string") &&
         !has_interpolation(children.front());
}

// Constants are skipped rather than entered, as nodes inside a string are not among the kinds
// listed below and would end the walk. `{'a': [1, -2]}` is accepted, `{'a': x}` stops at `x`.
// Unlike is_literal_value, this lets comments pass and refuses parentheses.
bool is_literal_data(TSNode node) {
  bool literal = true;
  walk_named(node, [&](TSNode n) {
    if (is_constant_literal(n))
      return Walk::Skip;
    const std::string_view kind = ts_node_type(n);
    if (kind == "set" || kind == "list" || kind == "pair" || kind == "tuple" || kind == "comment" ||
        kind == "dictionary" || kind == "unary_operator")
      return Walk::Descend;
    literal = false;
    return Walk::Stop;
  });
  return literal;
}

// `pytest.mark.skip` is accepted as attributes over identifiers; `make().skip` stops at the call.
bool is_dotted_name(TSNode node) {
  bool dotted = true;
  walk_named(node, [&](TSNode n) {
    if (kind_is(n, "identifier"))
      return Walk::Skip;
    if (kind_is(n, "attribute"))
      return Walk::Descend;
    dotted = false;
    return Walk::Stop;
  });
  return dotted;
}

// Needs at least two subscripts. For `d['a']['b']` the first round sees the key 'b' and moves to
// `d['a']` with depth 1; the second sees the identifier and returns `d`. For `d['a']` alone the
// identifier is reached at depth 0, which gives std::nullopt.
std::optional<std::string_view> subscript_chain_root(TSNode node, std::string_view source) {
  std::uint64_t depth = 0;
  for (;;) {
    if (!kind_is(node, "subscript"))
      return std::nullopt;
    const auto subscript = field_child(node, "subscript");
    const auto value = field_child(node, "value");
    if (!subscript || !is_constant_literal(*subscript) || !value)
      return std::nullopt;
    if (kind_is(*value, "subscript")) {
      if (depth < UINT64_MAX)
        ++depth;
      node = *value;
      continue;
    }
    if (kind_is(*value, "identifier") && depth >= 1)
      return node_text(*value, source);
    return std::nullopt;
  }
}

// Touching the range is enough here, and the walk continues into each function, so methods, nested
// functions and functions cut by the range are all returned.
std::vector<TSNode> collect_function_definitions(TSNode node, std::uint64_t s, std::uint64_t e) {
  std::vector<TSNode> out;
  walk_named(node, [&](TSNode n) {
    if (!overlaps(n, s, e))
      return Walk::Skip;
    if (kind_is(n, "function_definition"))
      out.push_back(n);
    return Walk::Descend;
  });
  return out;
}

// A dictionary inside one already taken is not returned: `{'a': {'b': 1}}` counts once, which
// test_dict_key_set relies on when it asks for exactly one.
std::vector<TSNode> collect_dictionaries(TSNode node, std::uint64_t s, std::uint64_t e) {
  std::vector<TSNode> out;
  walk_named(node, [&](TSNode n) {
    if (!overlaps(n, s, e))
      return Walk::Skip;
    if (kind_is(n, "dictionary") && lies_inside(n, s, e)) {
      out.push_back(n);
      return Walk::Skip;
    }
    return Walk::Descend;
  });
  return out;
}

// ---- Rule 5 -----------------------------------------------------------------------------------

static bool assert_only_view(const OccurrenceView& view) {
  const auto range = parsed_strict_range(view);
  if (!range)
    return false;
  const auto function =
      innermost_node_of_kind(root_of(view.tree), range->start, range->end, "function_definition");
  if (!function)
    return false;
  const auto body = field_child(*function, "body");
  if (!body)
    return false;
  std::size_t asserts = 0;
  // Only statements that touch the range are judged, so setup code above the copied lines does not
  // matter. A call anywhere in an assertion refuses the copy: `assert x == 1` passes, `assert
  // len(x) == 1` does not.
  for (const TSNode child : named_children(*body)) {
    if (!overlaps(child, range->start, range->end))
      continue;
    if (!kind_is(child, "assert_statement") || subtree_has_kind(child, "call"))
      return false;
    ++asserts;
  }
  return asserts > 0;
}

bool assert_only_test_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views) || !spans_several_files(views) || !occurrence_texts_differ(views))
    return false;
  for (const auto& view : views)
    if (!assert_only_view(view))
      return false;
  return true;
}

// ---- Rule 6 -----------------------------------------------------------------------------------

// A decorator made of a dotted name, or a call of a dotted name with literal arguments only.
static bool is_simple_decorator(TSNode decorator) {
  for (const TSNode part : named_children(decorator)) {
    if (kind_is(part, "identifier") || kind_is(part, "attribute")) {
      if (!is_dotted_name(part))
        return false;
      continue;
    }
    if (!kind_is(part, "call"))
      return false;
    const auto arguments = field_child(part, "arguments");
    if (!arguments)
      return false;
    // `@pytest.mark.parametrize('x', [1, 2])` passes, whereas `@retry(times=n)` fails on the value
    // of its keyword.
    for (const TSNode argument : named_children(*arguments)) {
      if (kind_is(argument, "keyword_argument")) {
        const auto value = field_child(argument, "value");
        if (!value || !is_literal_data(*value))
          return false;
      } else if (!is_literal_data(argument)) {
        return false;
      }
    }
    const auto function = field_child(part, "function");
    if (!function || !is_dotted_name(*function))
      return false;
  }
  return true;
}

static bool is_allowed_module_statement(TSNode node) {
  const std::string_view kind = ts_node_type(node);
  if (kind == "comment" || kind == "import_statement" || kind == "import_from_statement" ||
      kind == "future_import_statement" || kind == "function_definition")
    return true;
  if (kind == "expression_statement")
    return is_docstring_statement(node);
  if (kind != "decorated_definition")
    return false;
  const auto definition = field_child(node, "definition");
  if (!definition || !kind_is(*definition, "function_definition"))
    return false;
  for (const TSNode child : named_children(node))
    if (kind_is(child, "decorator") && !is_simple_decorator(child))
      return false;
  return true;
}

// Counts the children of `node` in field `field`.
static std::size_t field_child_count(TSNode node, const char* field) {
  // Goes over all children, not just the named ones, because operators such as `==` are unnamed
  // tokens. The library returns a null name for a child that has no field.
  std::size_t count = 0;
  const std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    const char* name = ts_node_field_name_for_child(node, i);
    if (name != nullptr && std::string_view(name) == field)
      ++count;
  }
  return count;
}

// The subscript chain an assertion checks, as in `assert d['a']['b'] == 1`.
static std::optional<std::string_view> asserted_root(TSNode assertion, std::string_view source) {
  const auto children = named_children(assertion);
  if (children.empty())
    return std::nullopt;
  // The front child is the condition, so a message after the comma is ignored. `d['a']['b'] == 1`
  // and `d['a']['b'] is None` pass with the constant on the right; `1 == d['a']['b']`, `!=` and
  // chained comparisons are refused. A condition without a comparison must be a subscript chain
  // itself.
  TSNode checked = children.front();
  if (kind_is(checked, "comparison_operator")) {
    const auto operands = named_children(checked);
    if (operands.size() != 2 || field_child_count(checked, "operators") != 1)
      return std::nullopt;
    const auto op = field_child(checked, "operators");
    if (!op || !(kind_is(*op, "==") || kind_is(*op, "is")) || !is_constant_literal(operands[1]))
      return std::nullopt;
    checked = operands[0];
  }
  return subscript_chain_root(checked, source);
}

static bool dict_assert_function(TSNode function, std::uint64_t s, std::uint64_t e,
                                 std::string_view source) {
  if (!is_test_function_name(function, source))
    return false;
  const auto body = field_child(function, "body");
  if (!body)
    return false;
  // Collects the names bound to literal dictionaries and the root name of each assertion, then
  // matches them both ways. With `d = {'a': {'b': 1}}` and `assert d['a']['b'] == 1`, the root `d`
  // marks the entry as used and the function passes. A further dictionary that is not asserted on,
  // or a root that matches no entry, fails it. If no dictionary lies in the range, the assertions
  // alone are enough.
  std::vector<std::pair<std::string_view, bool>> dictionaries; // name, used
  std::vector<std::string_view> roots;
  for (const TSNode statement : named_children(*body)) {
    if (!overlaps(statement, s, e) || is_docstring_statement(statement))
      continue;
    if (kind_is(statement, "expression_statement")) {
      const auto assignment = first_named_child_of_kind(statement, "assignment");
      if (!assignment)
        return false;
      const auto left = field_child(*assignment, "left");
      const auto right = field_child(*assignment, "right");
      if (!left || !kind_is(*left, "identifier") || !right || !kind_is(*right, "dictionary") ||
          !is_literal_data(*right))
        return false;
      const auto name = node_text(*left, source);
      if (!name)
        return false;
      // A name bound twice is refused. The matching loop below stops at the first entry with a
      // given name, so a second one would stay unused.
      for (const auto& [known, used] : dictionaries)
        if (known == *name)
          return false;
      dictionaries.emplace_back(*name, false);
    } else if (kind_is(statement, "assert_statement")) {
      const auto root = asserted_root(statement, source);
      if (!root)
        return false;
      roots.push_back(*root);
    } else {
      return false;
    }
  }
  if (roots.empty())
    return false;
  if (dictionaries.empty())
    return true;
  for (const auto root : roots) {
    bool matched = false;
    for (auto& [name, used] : dictionaries) {
      if (name == root) {
        used = true;
        matched = true;
        break;
      }
    }
    if (!matched)
      return false;
  }
  for (const auto& [name, used] : dictionaries)
    if (!used)
      return false;
  return true;
}

static bool dict_assert_view(const OccurrenceView& view) {
  const auto range = parsed_strict_range(view);
  if (!range)
    return false;
  const TSNode root = root_of(view.tree);
  // Checks the top level first: a class or a plain assignment touching the range fails the copy
  // before the functions are examined.
  for (const TSNode child : named_children(root))
    if (overlaps(child, range->start, range->end) && !is_allowed_module_statement(child))
      return false;
  const auto functions = collect_function_definitions(root, range->start, range->end);
  if (functions.empty())
    return false;
  for (const TSNode function : functions)
    if (!dict_assert_function(function, range->start, range->end, view.source))
      return false;
  return true;
}

bool dict_assert_test_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views) || !spans_several_files(views) || !occurrence_texts_differ(views))
    return false;
  for (const auto& view : views)
    if (!dict_assert_view(view))
      return false;
  return true;
}

// ---- Rule 9 -----------------------------------------------------------------------------------

static std::optional<std::set<std::string>> test_dict_key_set(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  const TSNode root = root_of(view.tree);
  const auto function =
      innermost_node_of_kind(root, range->start, range->end, "function_definition");
  if (!function || !is_test_function_name(*function, view.source))
    return std::nullopt;
  const auto dictionaries = collect_dictionaries(root, range->start, range->end);
  if (dictionaries.size() != 1)
    return std::nullopt;
  // Keys are kept as written in the source, quotes included, so `'id'` and `"id"` are different
  // entries. Unpackings and keys that are not strings are passed over rather than refused, but at
  // least one string key must remain.
  std::set<std::string> keys;
  for (const TSNode child : named_children(dictionaries.front())) {
    if (!kind_is(child, "pair"))
      continue;
    const auto key = field_child(child, "key");
    if (!key || !kind_is(*key, "string"))
      continue;
    if (const auto text = node_text(*key, view.source))
      keys.emplace(*text);
  }
  if (keys.empty())
    return std::nullopt;
  return keys;
}

bool test_dict_keys_rule(std::span<const OccurrenceView> views) {
  return all_python(views) && spans_several_files(views) &&
         extracted_values_differ(views, test_dict_key_set);
}

// ---- Rule 10 ----------------------------------------------------------------------------------

// The decorator name runs from after '@' to the first whitespace character or '('.
static std::string_view decorator_name(std::string_view line) {
  const std::string_view name = line.substr(1);
  // For `@pytest.fixture(scope='module')` the '(' is at offset 14, which leaves `pytest.fixture`;
  // the caller then takes the part after the last dot. A missing '(' gives npos, the largest
  // value, so std::min falls back to the other bound. The line must not be empty, which the caller
  // has tested.
  return name.substr(0, std::min(name.find('('), text::find_whitespace(name)));
}

static bool fixture_view(const OccurrenceView& view) {
  const auto range = parsed_strict_range(view);
  if (!range)
    return false;
  const TSNode root = root_of(view.tree);
  auto function = innermost_node_of_kind(root, range->start, range->end, "function_definition");
  // Decorators lie outside the function node, so a range that includes them may have no enclosing
  // function. The decorated definition around both then leads to it.
  if (!function) {
    const auto decorated =
        innermost_node_of_kind(root, range->start, range->end, "decorated_definition");
    if (decorated)
      function = first_named_child_of_kind(*decorated, "function_definition");
  }
  if (!function)
    return false;
  const std::uint64_t def_start = ts_node_start_byte(*function);
  if (def_start > view.source.size())
    return false;
  const std::string_view prefix = view.source.substr(0, def_start);
  if (!text::is_valid_utf8(prefix))
    return false;
  const auto lines = text::lines(prefix);
  // Reads upwards from the definition, one decorator per line, until one ends in `fixture`. With
  // `@other` directly above the function and `@pytest.fixture` above that, the second step
  // succeeds. A blank line, a comment or the closing `)` of a decorator spread over lines ends the
  // search with a refusal.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = text::trim(*it);
    if (line.empty() || line.front() != '@')
      return false;
    const std::string_view name = decorator_name(line);
    const std::size_t dot = name.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    if (last == "fixture")
      return true;
  }
  return false;
}

bool fixture_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views) || !spans_several_files(views))
    return false;
  for (const auto& view : views)
    if (!fixture_view(view))
      return false;
  return true;
}

// ---- Rule 13 ----------------------------------------------------------------------------------

static bool is_word_byte(char c) {
  // Covers ASCII only, so each byte of a non-ASCII character acts as a word boundary.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Looks for a capitalised word, a dot and a member without lowercase letters. In `Color.RED` the
// word ends at offset 5 and `RED` qualifies; `Color.red` fails on case and `V1.2` because a member
// cannot start with a digit. In `Foo.Bar.BAZ` the first pair fails, but the scan goes on and
// accepts `Bar.BAZ`. This is plain text search, so strings and comments count as well.
bool has_constant_reference(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && is_word_byte(text[i - 1]))
      continue;
    if (!(text[i] >= 'A' && text[i] <= 'Z'))
      continue;
    std::size_t j = i;
    while (j < n && is_word_byte(text[j]))
      ++j;
    if (j + 1 >= n || text[j] != '.')
      continue;
    const char after = text[j + 1];
    if (!((after >= 'a' && after <= 'z') || (after >= 'A' && after <= 'Z') || after == '_'))
      continue;
    std::size_t k = j + 1;
    bool upper_only = true;
    bool has_upper = false;
    while (k < n && is_word_byte(text[k])) {
      const char c = text[k];
      if (c >= 'a' && c <= 'z')
        upper_only = false;
      if (c >= 'A' && c <= 'Z')
        has_upper = true;
      ++k;
    }
    if (upper_only && has_upper)
      return true;
  }
  return false;
}

static bool enum_constant_view(const OccurrenceView& view) {
  if (!view.tree)
    return false;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  const auto function =
      innermost_node_of_kind(root_of(view.tree), range->start, range->end, "function_definition");
  if (!function || !is_test_function_name(*function, view.source))
    return false;
  // Must come before `substr`, which throws when its start lies past the end of the text; an end
  // before the start would give no usable length.
  if (range->start > range->end || range->end > view.source.size())
    return false;
  return has_constant_reference(view.source.substr(range->start, range->end - range->start));
}

bool enum_constant_test_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views))
    return false;
  for (const auto& view : views)
    if (!enum_constant_view(view))
      return false;
  return true;
}

} // namespace kovrix::core::cluster_filters
