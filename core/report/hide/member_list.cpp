/*
 * Judges each copy by the class-like body around it. A copy touching two or more of that body's
 * named children passes at once; a copy on one member passes only if the language profile allows
 * it and the member does nothing but forward calls to fields or parameters. member_list_entry
 * makes this decision, using delegating_member_body for the shape of the code and
 * is_delegating_body for the names it calls. member_list_rule then looks across the copies for a
 * repeated delegating body. Nodes are found by pre-order walks, and names are compared as text.
 */
#include "core/report/hide/member_list.h"

#include "core/lang/language.h"

#include <algorithm>
#include <array>
#include <set>

namespace kovrix::core::cluster_filters {

namespace {

// A closed list: one named node of another kind makes a subtree not simple. "block" is absent, so
// a closure with a braced body fails while an arrow closure can pass. The array size must follow
// the list, since a larger number would leave empty names at the end.
constexpr std::array<std::string_view, 44> kDartSimpleBodyKinds{
    "return_statement",
    "expression_statement",
    "local_variable_declaration",
    "initialized_variable_definition",
    "call_expression",
    "member_expression",
    "null_aware_member_expression",
    "instantiation_expression",
    "arguments",
    "named_argument",
    "label",
    "identifier",
    "null_assertion_expression",
    "parenthesized_expression",
    "await_expression",
    "unary_expression",
    "throw_expression",
    "type_cast_expression",
    "type_cast",
    "as_operator",
    "type",
    "type_arguments",
    "type_identifier",
    "function_expression",
    "function_expression_body",
    "formal_parameter_list",
    "formal_parameter",
    "optional_formal_parameters",
    "string_literal",
    "string_literal_single_quotes",
    "string_literal_double_quotes",
    "template_chars_single_single",
    "template_chars_double_single",
    "template_substitution",
    "identifier_dollar_escaped",
    "decimal_integer_literal",
    "decimal_floating_point_literal",
    "true",
    "false",
    "null_literal",
    "list_literal",
    "set_or_map_literal",
    "pair",
    "comment",
};

constexpr std::array<std::string_view, 2> kFieldNodeKinds{"initialized_identifier",
                                                          "constructor_param"};
constexpr std::array<std::string_view, 1> kFormalParameter{"formal_parameter"};
constexpr std::array<std::string_view, 1> kLocalDeclaration{"local_variable_declaration"};
constexpr std::array<std::string_view, 1> kCallExpression{"call_expression"};

} // namespace

static std::span<const std::string_view> class_body_kinds(std::string_view language) {
  return lang::profile_named(language).member_list_kinds;
}

std::optional<TSNode> first_node_of_kind(TSNode node, std::string_view kind) {
  std::optional<TSNode> found;
  walk_named(node, [&](TSNode n) {
    if (kind_is(n, kind)) {
      found = n;
      return Walk::Stop;
    }
    return Walk::Descend;
  });
  return found;
}

std::vector<TSNode> non_comment_named_children(TSNode node) {
  std::vector<TSNode> out;
  for (const TSNode child : named_children(node))
    if (!kind_is(child, "comment"))
      out.push_back(child);
  return out;
}

bool is_simple_dart_subtree(TSNode node) {
  bool simple = true;
  walk_named(node, [&](TSNode n) {
    if (!kind_in(n, kDartSimpleBodyKinds)) {
      simple = false;
      return Walk::Stop;
    }
    return Walk::Descend;
  });
  return simple;
}

// Compares text only and knows no scopes, so an inner variable that reuses the name counts as a
// mention too.
bool mentions_identifier(TSNode node, std::string_view source, std::string_view name) {
  bool found = false;
  walk_named(node, [&](TSNode n) {
    if (kind_is(n, "identifier") && node_text_is(n, source, name)) {
      found = true;
      return Walk::Stop;
    }
    return Walk::Descend;
  });
  return found;
}

// The text of the node's first identifier in pre-order, when its range lies in the source.
static std::optional<std::string_view> first_identifier_text(TSNode node, std::string_view source) {
  const auto identifier = first_node_of_kind(node, "identifier");
  if (!identifier)
    return std::nullopt;
  return node_text(*identifier, source);
}

// For "final r = repo.load(); return r;" the first identifier of the declaration is r, and the
// return statement must mention it.
bool returns_declared_variable(TSNode declaration, TSNode return_statement,
                               std::string_view source) {
  const auto name = first_identifier_text(declaration, source);
  return name && mentions_identifier(return_statement, source, *name);
}

std::vector<TSNode> collect_nodes_of_kinds(TSNode node, std::span<const std::string_view> kinds) {
  std::vector<TSNode> out;
  walk_named(node, [&](TSNode n) {
    if (kind_in(n, kinds))
      out.push_back(n);
    return Walk::Descend;
  });
  return out;
}

bool is_delegated_call(TSNode node, std::string_view source,
                       std::span<const std::string_view> names) {
  if (names.empty() || !kind_is(node, "call_expression"))
    return false;
  const auto children = named_children(node);
  if (children.empty())
    return false;
  TSNode callee = children.front();
  // A call with type arguments, x.m<T>(...), has the member access one level further down;
  // unwrapping it lets both forms share the checks below.
  if (kind_is(callee, "instantiation_expression")) {
    const auto inner = named_children(callee);
    if (inner.empty())
      return false;
    callee = inner.front();
  }
  if (!kind_is(callee, "member_expression") && !kind_is(callee, "null_aware_member_expression"))
    return false;
  const auto parts = named_children(callee);
  // The receiver must be a bare identifier. In a.b.c() the first part is itself a member access,
  // so the call is not a direct delegation even when a is in the names.
  if (parts.size() != 2 || !kind_is(parts.front(), "identifier"))
    return false;
  const auto receiver = node_text(parts.front(), source);
  return receiver && std::find(names.begin(), names.end(), *receiver) != names.end();
}

bool contains_delegated_call(TSNode node, std::string_view source,
                             std::span<const std::string_view> names) {
  bool found = false;
  walk_named(node, [&](TSNode n) {
    if (is_delegated_call(n, source, names)) {
      found = true;
      return Walk::Stop;
    }
    return Walk::Descend;
  });
  return found;
}

static bool mentions_any(TSNode node, std::string_view source,
                         std::span<const std::string_view> names) {
  for (const auto name : names)
    if (mentions_identifier(node, source, name))
      return true;
  return false;
}

bool is_delegating_body(TSNode function_body, TSNode class_body, TSNode member,
                        std::string_view source) {
  // Fields of the class (members without code) and the member's own parameters.
  std::vector<TSNode> field_nodes;
  // Members with a function body are passed over, so that parameters and variables of other
  // methods are not taken for fields of the class.
  for (const TSNode child : named_children(class_body)) {
    if (first_node_of_kind(child, "function_body"))
      continue;
    const auto found = collect_nodes_of_kinds(child, kFieldNodeKinds);
    field_nodes.insert(field_nodes.end(), found.begin(), found.end());
  }
  if (const auto parameters = first_node_of_kind(member, "formal_parameter_list")) {
    const auto found = collect_nodes_of_kinds(*parameters, kFormalParameter);
    field_nodes.insert(field_nodes.end(), found.begin(), found.end());
  }
  // These views point into the source text, which must stay alive while they are compared.
  std::vector<std::string_view> receivers;
  for (const TSNode n : field_nodes)
    if (const auto name = first_identifier_text(n, source))
      receivers.push_back(*name);

  // Closure parameters and locals that hold a delegated result.
  std::vector<TSNode> local_nodes = collect_nodes_of_kinds(function_body, kFormalParameter);
  // A local counts only if its declaration contains a delegated call. After "final n = 3;" the
  // name n does not excuse a call that uses it.
  for (const TSNode n : collect_nodes_of_kinds(function_body, kLocalDeclaration))
    if (contains_delegated_call(n, source, receivers))
      local_nodes.push_back(n);
  std::vector<std::string_view> locals;
  for (const TSNode n : local_nodes)
    if (const auto name = first_identifier_text(n, source))
      locals.push_back(*name);

  const auto calls = collect_nodes_of_kinds(function_body, kCallExpression);
  // Also turns down a body without calls, such as one that just returns a field; the loop below
  // would find nothing to reject there and let it pass.
  if (std::none_of(calls.begin(), calls.end(),
                   [&](TSNode c) { return is_delegated_call(c, source, receivers); }))
    return false;
  // In repo.load().then((r) => Item(r)) with repo a field, repo.load() delegates directly, the
  // outer call contains it, and Item(r) passes because r is a closure parameter. Item(repo.load(),
  // 3) fails, since the argument 3 has neither a delegation nor a local in it.
  for (const TSNode call : calls) {
    // The arguments of a direct delegation are not checked here, so repo.load(3) is accepted. A
    // call among them is in the list in its own right: repo.load(make()) fails on make().
    if (is_delegated_call(call, source, receivers))
      continue;
    if (!contains_delegated_call(call, source, receivers) && !mentions_any(call, source, locals))
      return false;
    if (const auto arguments = first_named_child_of_kind(call, "arguments")) {
      for (const TSNode argument : non_comment_named_children(*arguments))
        if (!contains_delegated_call(argument, source, receivers) &&
            !mentions_any(argument, source, locals))
          return false;
    }
  }
  return true;
}

// The member's "function_body" node when the member only delegates, else none.
static std::optional<TSNode> delegating_member_body(TSNode member, TSNode class_body,
                                                    std::string_view source) {
  const auto function_body = first_node_of_kind(member, "function_body");
  if (!function_body)
    return std::nullopt;
  // Comments are dropped before counting, here and in the block, so a commented delegation has the
  // same shape as a bare one.
  const auto contents = non_comment_named_children(*function_body);
  if (contents.size() != 1)
    return std::nullopt;
  const TSNode c = contents.front();
  if (kind_is(c, "block")) {
    const auto statements = non_comment_named_children(c);
    if (statements.size() == 1) {
      const TSNode s = statements.front();
      // With a single statement, the block must return or evaluate one expression; a lone
      // declaration delegates nothing to the caller.
      if (!(kind_is(s, "return_statement") || kind_is(s, "expression_statement")) ||
          !is_simple_dart_subtree(s))
        return std::nullopt;
    } else if (statements.size() == 2) {
      // The two-statement form stores a result and returns it. The return must use the declared
      // variable, otherwise the two statements are unrelated.
      const TSNode declaration = statements[0];
      const TSNode ret = statements[1];
      if (!kind_is(declaration, "local_variable_declaration") ||
          !kind_is(ret, "return_statement") || !is_simple_dart_subtree(declaration) ||
          !is_simple_dart_subtree(ret) || !returns_declared_variable(declaration, ret, source))
        return std::nullopt;
    } else {
      return std::nullopt;
    }
  } else if (!is_simple_dart_subtree(c)) {
    // Reached for a body that is not a block, such as => repo.load(), where the expression itself
    // must keep to the simple kinds.
    return std::nullopt;
  }
  // The checks so far concern shape alone: => print('x') gets this far and is turned down here,
  // because print is not called on a field or parameter.
  if (!is_delegating_body(*function_body, class_body, member, source))
    return std::nullopt;
  return function_body;
}

MemberListEntry member_list_entry(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  const auto body = innermost_around(view, class_body_kinds(view.language));
  if (!body)
    return std::nullopt;
  // A "block" is accepted only as the body of a class_definition. When the innermost one belongs
  // to something else, such as a method, the copy fails; no wider class body is tried.
  if (kind_is(*body, "block") && !kind_is(ts_node_parent(*body), "class_definition"))
    return std::nullopt;
  std::vector<TSNode> members;
  // Touching a member is enough, so a copy that starts in the middle of one member and ends in the
  // next spans two.
  for (const TSNode child : named_children(*body))
    if (overlaps(child, view.start_byte, view.end_byte))
      members.push_back(child);
  if (members.empty())
    return std::nullopt;
  // The outer optional is present and the inner one empty, meaning "passes, with no body to
  // compare". Returning std::nullopt here would instead mean that the copy fails.
  if (members.size() >= 2)
    return std::optional<TokenDigest>();
  if (!lang::profile_named(view.language).hide.delegating_single_members)
    return std::nullopt;
  const auto function_body = delegating_member_body(members.front(), *body, view.source);
  if (!function_body)
    return std::nullopt;
  // Only the body is digested, not the member's name or parameter list, so two differently named
  // members with the same body get the same key.
  const auto key = node_token_digest(view, *function_body);
  if (!key)
    return std::nullopt;
  return std::optional<TokenDigest>(*key);
}

bool member_list_rule(std::span<const MemberListEntry* const> entries) {
  // Bodies are told apart by their tokens, so two delegations that differ only in comments or
  // layout are the same body.
  std::set<TokenDigest> seen_bodies;
  for (const MemberListEntry* entry : entries) {
    if (!*entry)
      return false;
    // The inner optional is empty for a copy of several members, which therefore never clashes
    // with another. For a delegating body, insert reports false when the digest is already in the
    // set, and that repeat turns the cluster down.
    if (**entry && !seen_bodies.insert(***entry).second)
      return false;
  }
  return true;
}

bool member_list_filter(std::span<const OccurrenceView> views) {
  // Copy by copy, stopping at the first that fails.
  std::vector<MemberListEntry> entries;
  // The capacity must be reserved before the loop: pointers to the elements are kept, and a
  // reallocation during push_back would leave them dangling.
  entries.reserve(views.size());
  std::vector<const MemberListEntry*> pointers;
  pointers.reserve(views.size());
  for (const auto& view : views) {
    entries.push_back(member_list_entry(view));
    if (!entries.back())
      return false;
    pointers.push_back(&entries.back());
  }
  return member_list_rule(pointers);
}

} // namespace kovrix::core::cluster_filters
