/*
 * Recognises groups of Python copies that are declarations or data by reading the syntax tree of
 * each copy. For each rule, a per-copy function takes an OccurrenceView, gives up when there is no
 * tree, trims the copy to a byte range and inspects the nodes there; the public `*_rule` function
 * then combines the answers of the whole group. Some rules need only the right shape in each copy,
 * others also compare something taken from the copies, such as a set of names or a digest. Nothing
 * is kept between calls.
 */
#include "core/report/hide/python_data_shape.h"

#include "core/report/hide/python_shape.h"

namespace kovrix::core::cluster_filters {

static bool is_none_like(TSNode node, std::string_view source) {
  return kind_is(node, "none") || node_text_is(node, source, "None");
}

// A call that is cut by the range is not collected, but the walk still goes down into it: with a
// range over just `b(1)` in `a(b(1))`, the result is the inner call alone. Subtrees that miss the
// range are skipped, since a child cannot reach outside its parent.
std::vector<TSNode> collect_calls(TSNode node, std::uint64_t s, std::uint64_t e) {
  std::vector<TSNode> out;
  walk_named(node, [&](TSNode n) {
    if (!overlaps(n, s, e))
      return Walk::Skip;
    if (kind_is(n, "call") && lies_inside(n, s, e))
      out.push_back(n);
    return Walk::Descend;
  });
  return out;
}

// The walk does not enter a class it has taken, so nested classes do not disturb callers that test
// for a size of 1. A class cut by the range is entered, and a nested class wholly inside the range
// is then collected.
std::vector<TSNode> collect_class_definitions(TSNode node, std::uint64_t s, std::uint64_t e) {
  std::vector<TSNode> out;
  walk_named(node, [&](TSNode n) {
    if (!overlaps(n, s, e))
      return Walk::Skip;
    if (kind_is(n, "class_definition") && lies_inside(n, s, e)) {
      out.push_back(n);
      return Walk::Skip;
    }
    return Walk::Descend;
  });
  return out;
}

bool calls_mapped_column(TSNode call, std::string_view source) {
  const auto function = field_child(call, "function");
  return function && kind_is(*function, "identifier") &&
         node_text_is(*function, source, "mapped_column");
}

bool assigns_mapped_column(TSNode assignment, std::string_view source) {
  const auto right = field_child(assignment, "right");
  return right && kind_is(*right, "call") && calls_mapped_column(*right, source);
}

// Yields the bound name, for example `id` for `id = mapped_column(Integer)`. A target such as
// `self.id` is an attribute rather than an identifier and gives std::nullopt, as does a call
// written `orm.mapped_column(...)`.
std::optional<std::string_view> mapped_column_target(TSNode statement, std::string_view source) {
  if (!kind_is(statement, "expression_statement"))
    return std::nullopt;
  const auto children = named_children(statement);
  if (children.empty() || !kind_is(children.front(), "assignment") ||
      !assigns_mapped_column(children.front(), source))
    return std::nullopt;
  const auto left = field_child(children.front(), "left");
  if (!left || !kind_is(*left, "identifier"))
    return std::nullopt;
  return node_text(*left, source);
}

// On false, `names` may already hold entries from the statements before the failing one, so the
// caller must discard it. Only expression statements are judged; other kinds are walked through
// without failing the copy. A range without any returns true and adds nothing, which is why
// mapped_column_names also tests for an empty set.
bool collect_mapped_column_names(TSNode node, std::uint64_t s, std::uint64_t e,
                                 std::string_view source, std::set<std::string>& names) {
  bool ok = true;
  walk_named(node, [&](TSNode n) {
    if (!overlaps(n, s, e))
      return Walk::Skip;
    if (kind_is(n, "expression_statement") && lies_inside(n, s, e)) {
      const auto target = mapped_column_target(n, source);
      if (!target) {
        ok = false;
        return Walk::Stop;
      }
      names.emplace(*target);
      return Walk::Skip;
    }
    return Walk::Descend;
  });
  return ok;
}

// Only the outermost `|` of a union is looked at. Python groups it from the left, so `int | str |
// None` has None as its right side and is accepted, while `int | None | str` has `int | None` on
// the left and `str` on the right and is refused.
bool is_optional_annotation(TSNode type, std::string_view source) {
  const auto children = named_children(type);
  if (children.empty())
    return false;
  const TSNode x = children.front();
  if (kind_is(x, "binary_operator")) {
    const auto op = field_child(x, "operator");
    if (!op || !node_text_is(*op, source, "|"))
      return false;
    const auto left = field_child(x, "left");
    const auto right = field_child(x, "right");
    return (left && is_none_like(*left, source)) || (right && is_none_like(*right, source));
  }
  if (kind_is(x, "subscript")) {
    const auto value = field_child(x, "value");
    return value && node_text_is(*value, source, "Optional");
  }
  // The vendored grammar writes a bare `Optional[int]` annotation as a "generic_type" whose
  // first child is the name, rather than as a subscript; `typing.Optional[int]` stays a
  // subscript of an attribute and is still refused.
  if (kind_is(x, "generic_type")) {
    const auto parts = named_children(x);
    return !parts.empty() && kind_is(parts.front(), "identifier") &&
           node_text_is(parts.front(), source, "Optional");
  }
  return false;
}

namespace {

// What a pending node must turn out to be. Pair is asked for only directly below a dictionary, so
// an unpacking such as `**other` fails there.
enum class LiteralCheck : std::uint8_t { Value, Pair };

} // namespace

// Checks the literal grammar with an explicit stack of pending (node, expectation) items.
static bool check_literal(TSNode node, LiteralCheck check) {
  // For `{'a': [1, -2]}` the dictionary is replaced by its pair, the pair by key and value, the
  // list by `1` and `-2`, and the unary operator by its argument `2`. Each leaf passes, the stack
  // runs empty and the result is true. An empty container pushes nothing and so counts as a
  // literal. Deep nesting grows this vector instead of the call stack.
  std::vector<std::pair<TSNode, LiteralCheck>> stack{{node, check}};
  while (!stack.empty()) {
    // The binding must copy the item: a reference would dangle after pop_back.
    const auto [n, expect] = stack.back();
    stack.pop_back();
    const std::string_view kind = ts_node_type(n);
    if (expect == LiteralCheck::Pair) {
      const auto key = field_child(n, "key");
      const auto value = field_child(n, "value");
      if (kind != "pair" || !key || !value)
        return false;
      stack.emplace_back(*value, LiteralCheck::Value);
      stack.emplace_back(*key, LiteralCheck::Value);
      continue;
    }
    if (kind == "true" || kind == "false" || kind == "none" || kind == "integer" || kind == "float")
      continue;
    if (kind == "string") {
      // An f-string without a replacement field still passes; `f"{x}"` depends on a name and does
      // not.
      if (first_named_child_of_kind(n, "interpolation"))
        return false;
      continue;
    }
    if (kind == "set" || kind == "list" || kind == "tuple" || kind == "concatenated_string" ||
        kind == "dictionary") {
      const LiteralCheck child_check =
          kind == "dictionary" ? LiteralCheck::Pair : LiteralCheck::Value;
      const auto children = named_children(n);
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.emplace_back(*it, child_check);
      continue;
    }
    // The sign of `-1` is a node around the number, so the argument is checked in its turn; `-x`
    // fails once `x` is popped.
    if (kind == "unary_operator") {
      const auto argument = field_child(n, "argument");
      if (!argument)
        return false;
      stack.emplace_back(*argument, LiteralCheck::Value);
      continue;
    }
    if (kind == "parenthesized_expression") {
      const auto children = named_children(n);
      if (children.size() != 1)
        return false;
      stack.emplace_back(children.front(), LiteralCheck::Value);
      continue;
    }
    return false;
  }
  return true;
}

bool is_literal_value(TSNode node) {
  return check_literal(node, LiteralCheck::Value);
}

std::optional<TSNode> only_named_child(TSNode node) {
  const auto children = named_children(node);
  if (children.size() != 1)
    return std::nullopt;
  return children.front();
}

// ---- Rule 7 -----------------------------------------------------------------------------------

static std::optional<std::set<std::string>> constructor_keyword_set(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  // Exactly one call of a bare name with an ASCII capital in front must lie in the range. Nested
  // calls count too, so `User(address=Address(city='x'))` has two and yields std::nullopt. Calls
  // of lowercase names or of attributes such as `models.User(...)` are passed over.
  std::optional<TSNode> constructor;
  for (const TSNode call : collect_calls(root_of(view.tree), range->start, range->end)) {
    const auto function = field_child(call, "function");
    if (!function || !kind_is(*function, "identifier"))
      continue;
    const auto name = node_text(*function, view.source);
    if (!name || name->empty() || !(name->front() >= 'A' && name->front() <= 'Z'))
      continue;
    if (constructor)
      return std::nullopt;
    constructor = call;
  }
  if (!constructor)
    return std::nullopt;
  const auto arguments = field_child(*constructor, "arguments");
  if (!arguments)
    return std::nullopt;
  const auto children = named_children(*arguments);
  if (children.empty())
    return std::nullopt;
  // Neither the values, the order nor the constructor's name are kept: `User(id=1, name='a')` and
  // `User(name='b', id=2)` both yield {id, name}. A single positional or unpacked argument makes
  // the result std::nullopt.
  std::set<std::string> keywords;
  for (const TSNode argument : children) {
    if (!kind_is(argument, "keyword_argument"))
      return std::nullopt;
    const auto name = field_child(argument, "name");
    if (!name)
      return std::nullopt;
    const auto text = node_text(*name, view.source);
    if (!text)
      return std::nullopt;
    keywords.emplace(*text);
  }
  return keywords;
}

bool constructor_keywords_rule(std::span<const OccurrenceView> views) {
  return all_python(views) && spans_several_files(views) &&
         extracted_values_differ(views, constructor_keyword_set);
}

// ---- Rule 8 -----------------------------------------------------------------------------------

static bool single_mapped_column_call(const OccurrenceView& view) {
  if (!view.tree)
    return false;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  // Nested calls are counted, so `mapped_column(String(50))` gives two calls and fails here; such
  // copies are left to the comparison of column names in mapped_column_rule.
  const auto calls = collect_calls(root_of(view.tree), range->start, range->end);
  return calls.size() == 1 && calls_mapped_column(calls.front(), view.source);
}

static std::optional<std::set<std::string>> mapped_column_names(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  std::set<std::string> names;
  if (!collect_mapped_column_names(root_of(view.tree), range->start, range->end, view.source,
                                   names) ||
      names.empty())
    return std::nullopt;
  return names;
}

bool mapped_column_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views))
    return false;
  // There are two ways to pass. If each copy holds one call and that call is `mapped_column`, the
  // rule holds whatever the column names are. A single copy that does not fit switches the whole
  // group to comparing the sets of column names.
  bool all_single = true;
  for (const auto& view : views) {
    if (!single_mapped_column_call(view)) {
      all_single = false;
      break;
    }
  }
  if (all_single)
    return true;
  return extracted_values_differ(views, mapped_column_names);
}

// ---- Rule 11 ----------------------------------------------------------------------------------

// The first named child of each statement in the class body, or none when the class has no body
// or some statement is not an expression statement with a named child.
static std::optional<std::vector<TSNode>> class_body_heads(TSNode cls) {
  const auto body = field_child(cls, "body");
  if (!body)
    return std::nullopt;
  std::vector<TSNode> heads;
  for (const TSNode statement : named_children(*body)) {
    if (!kind_is(statement, "expression_statement"))
      return std::nullopt;
    const auto children = named_children(statement);
    if (children.empty())
      return std::nullopt;
    heads.push_back(children.front());
  }
  return heads;
}

static bool str_enum_view(const OccurrenceView& view) {
  if (!view.tree)
    return false;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  const auto classes = collect_class_definitions(root_of(view.tree), range->start, range->end);
  if (classes.size() != 1)
    return false;
  const TSNode cls = classes.front();
  const auto superclasses = field_child(cls, "superclasses");
  if (!superclasses)
    return false;
  bool str_enum = false;
  bool str = false;
  bool enumeration = false;
  // Only bare names count as bases, so `enum.StrEnum` or a keyword such as `metaclass=M` is passed
  // over without failing the class by itself. `StrEnum` is enough alone, while `str` and `Enum`
  // must both be present, in either order.
  for (const TSNode base : named_children(*superclasses)) {
    if (!kind_is(base, "identifier"))
      continue;
    const auto name = node_text(base, view.source);
    if (!name)
      continue;
    str_enum = str_enum || *name == "StrEnum";
    str = str || *name == "str";
    enumeration = enumeration || *name == "Enum";
  }
  if (!str_enum && !(str && enumeration))
    return false;
  const auto heads = class_body_heads(cls);
  if (!heads)
    return false;
  // Docstrings are allowed but not counted, so a class holding nothing else is refused.
  std::size_t assignments = 0;
  for (const TSNode head : *heads) {
    if (kind_is(head, "assignment"))
      ++assignments;
    else if (!kind_is(head, "string"))
      return false;
  }
  return assignments > 0;
}

bool str_enum_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views))
    return false;
  for (const auto& view : views)
    if (!str_enum_view(view))
      return false;
  return true;
}

// ---- Rule 12 ----------------------------------------------------------------------------------

static std::optional<bool> optional_field_model(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  const TSNode root = root_of(view.tree);
  // A class found by innermost_node_of_kind comes first; otherwise the range must hold exactly one
  // outermost class. Either way the checks below cover the full class body, so a field outside the
  // copied range can still fail the copy.
  auto cls = innermost_node_of_kind(root, range->start, range->end, "class_definition");
  if (!cls) {
    const auto classes = collect_class_definitions(root, range->start, range->end);
    if (classes.size() != 1)
      return std::nullopt;
    cls = classes.front();
  }
  const auto superclasses = field_child(*cls, "superclasses");
  if (!superclasses)
    return std::nullopt;
  bool base_model = false;
  for (const TSNode base : named_children(*superclasses))
    if (kind_is(base, "identifier") && node_text_is(base, view.source, "BaseModel"))
      base_model = true;
  if (!base_model)
    return std::nullopt;
  const auto heads = class_body_heads(*cls);
  if (!heads)
    return false;
  std::size_t optional_fields = 0;
  for (const TSNode x : *heads) {
    if (kind_is(x, "string"))
      continue;
    if (!kind_is(x, "assignment"))
      return false;
    const auto left = field_child(x, "left");
    const auto type = field_child(x, "type");
    const auto right = field_child(x, "right");
    // `note: Optional[str] = None` passes. `note: Optional[str]` has no right side, `note = None`
    // has no type and `note: str = None` is not optional, so each of them fails the class.
    if (!left || !kind_is(*left, "identifier") || !type || !right ||
        !is_none_like(*right, view.source) || !is_optional_annotation(*type, view.source))
      return false;
    ++optional_fields;
  }
  return optional_fields > 0;
}

bool optional_field_model_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views))
    return false;
  for (const auto& view : views) {
    const auto value = optional_field_model(view);
    if (!value || !*value)
      return false;
  }
  return true;
}

// ---- Rule 14 ----------------------------------------------------------------------------------

// The bodies' tokens as one sequence: copies whose bodies differ only in comments or layout
// are the same run of functions, not distinct ones.
static std::optional<TokenDigest> function_bodies_digest(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  // Only direct children of the root that lie wholly inside the range are taken, so methods and
  // functions cut by the range do not count towards the two that are needed.
  std::vector<TSNode> definitions;
  for (const TSNode child : named_children(root_of(view.tree)))
    if ((kind_is(child, "decorated_definition") || kind_is(child, "function_definition")) &&
        lies_inside(child, range->start, range->end))
      definitions.push_back(child);
  if (definitions.size() < 2)
    return std::nullopt;
  std::vector<TSNode> bodies;
  for (const TSNode definition : definitions) {
    // A decorated definition wraps the function that owns the body. When it wraps a class instead,
    // no function is found and the copy is refused.
    std::optional<TSNode> function = definition;
    if (kind_is(definition, "decorated_definition"))
      function = first_named_child_of_kind(definition, "function_definition");
    if (!function)
      return std::nullopt;
    const auto body = field_child(*function, "body");
    if (!body || !node_text(*body, view.source))
      return std::nullopt;
    bodies.push_back(*body);
  }
  return nodes_token_digest(view, bodies);
}

bool distinct_function_bodies_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views) || !spans_several_files(views))
    return false;
  // The digests must all differ from one another. `insert` reports false for a value already
  // present, so digests A, B, A fail at the third copy.
  std::set<TokenDigest> seen;
  for (const auto& view : views) {
    const auto bodies = function_bodies_digest(view);
    if (!bodies || !seen.insert(*bodies).second)
      return false;
  }
  return true;
}

// ---- Rule 15 ----------------------------------------------------------------------------------

static bool module_data_view(const OccurrenceView& view) {
  if (!view.tree)
    return false;
  const TSNode root = root_of(view.tree);
  if (!kind_is(root, "module"))
    return false;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  std::size_t assignments = 0;
  // A statement that touches the range is judged as a whole, even when the range cuts it. Comments
  // and lone strings are let through without being counted; an import, a function or a bare call
  // fails the copy.
  for (const TSNode child : named_children(root)) {
    if (!overlaps(child, range->start, range->end) || kind_is(child, "comment"))
      continue;
    if (!kind_is(child, "expression_statement"))
      return false;
    const auto x = only_named_child(child);
    if (!x)
      return false;
    if (kind_is(*x, "string"))
      continue;
    if (!kind_is(*x, "assignment"))
      return false;
    const auto left = field_child(*x, "left");
    const auto right = field_child(*x, "right");
    // `LIMITS = {'a': 1}` passes. `A = B = 1` has another assignment as its right side and `x:
    // int` has no right side, so both are refused.
    if (!left || !kind_is(*left, "identifier") || !right || !is_literal_value(*right))
      return false;
    ++assignments;
  }
  return assignments > 0;
}

bool module_data_rule(std::span<const OccurrenceView> views) {
  if (!all_python(views))
    return false;
  for (const auto& view : views)
    if (!module_data_view(view))
      return false;
  return occurrence_texts_differ(views);
}

} // namespace kovrix::core::cluster_filters
