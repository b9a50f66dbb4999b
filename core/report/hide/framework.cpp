/*
 * Decides whether a cluster is repetition that its language demands, by matching each copy's
 * syntax tree against known shapes. The language's profile picks the rule family, and one overload
 * of `framework_filter` reads the trees while the other reads `FrameworkFacts` prepared by
 * `framework_facts`. Both feed the same `property_signature_rule` and `rust_rules` through
 * per-copy accessors, so a changed rule reaches both, but a new tree reading must be added to the
 * facts too. A cluster is hidden only when a rule holds for its copies together, and a copy that
 * lacks a needed tree or node fails that rule.
 */
#include "core/report/hide/framework.h"

#include "core/base/text.h"
#include "core/report/hide/data.h"
#include "core/report/hide/python_shape.h"

#include <algorithm>
#include <array>

namespace kovrix::core::cluster_filters {

namespace {

constexpr std::array<std::string_view, 2> kModuleDeclarationKinds{"mod_item", "use_declaration"};
constexpr std::array<std::string_view, 1> kClassBody{"class_body"};
constexpr std::array<std::string_view, 1> kFieldDeclarationList{"field_declaration_list"};

} // namespace

// Matching the suffix covers grammars that have one "comment" kind as well as those that split it
// into "line_comment" and "block_comment".
static bool ends_with_comment(TSNode node) {
  return std::string_view(ts_node_type(node)).ends_with("comment");
}

// The smallest node, anonymous ones included, spanning the bytes start to end.
static TSNode smallest_spanning_node(TSNode root, std::uint64_t start, std::uint64_t end) {
  // Offsets past what tree-sitter can address are clamped rather than wrapped.
  constexpr std::uint64_t kMax = UINT32_MAX;
  // Clamping matters because a plain cast would wrap: byte 4294967296 would become 0 and pick a
  // node at the start of the file.
  return ts_node_descendant_for_byte_range(root, static_cast<std::uint32_t>(std::min(start, kMax)),
                                           static_cast<std::uint32_t>(std::min(end, kMax)));
}

// For `export interface A { x: string }` the walk goes from the export statement to the interface
// declaration, passes over the name and returns the body. A node that is already a body is
// returned at once.
std::optional<TSNode> object_member_body(TSNode node) {
  // Depth-first in child order; only the three declaration kinds are looked into.
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    if (kind_is(n, "object_type") || kind_is(n, "interface_body"))
      return n;
    if (kind_is(n, "export_statement") || kind_is(n, "interface_declaration") ||
        kind_is(n, "type_alias_declaration")) {
      const auto children = named_children(n);
      // Children are pushed in reverse so that the first child is popped first; otherwise the last
      // body would win where there are several.
      stack.insert(stack.end(), children.rbegin(), children.rend());
    }
  }
  return std::nullopt;
}

// ---- TypeScript, JavaScript, TSX -------------------------------------------------------------

// The copy is a run of property signatures in an object type or interface body.
static bool is_property_signature_run(const OccurrenceView& view) {
  // Without a tree nothing shows that the copy is a property list, so the rule fails and the
  // cluster stays.
  if (!view.tree)
    return false;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  const std::uint64_t s = range->start;
  const std::uint64_t e = range->end;
  // The last byte of the range; an empty range at byte 0 stays at its start.
  const std::uint64_t last = e > s ? e - 1 : s;
  const TSNode node = smallest_spanning_node(root_of(view.tree), s, last);
  // The spanning node may be the body itself or a declaration around it; `object_member_body`
  // brings both to the body whose children are checked next.
  const auto body = object_member_body(node);
  if (!body)
    return false;
  std::size_t properties = 0;
  for (const TSNode child : named_children(*body)) {
    // Members outside the copy don't count, so an interface that also has methods elsewhere can
    // still match on its run of properties.
    if (!overlaps(child, s, e))
      continue;
    // One overlapping child of another kind rejects the copy. Comments are named nodes in this
    // grammar, so a comment between two properties rejects it too.
    if (!kind_is(child, "property_signature"))
      return false;
    ++properties;
  }
  return properties > 0;
}

// Every copy is a run of property signatures (`is_run(i)` of copy i) and some text differs.
template <typename IsRun>
static bool property_signature_rule(std::span<const OccurrenceView> views, IsRun&& is_run) {
  // The accessor may have to search a tree, so the loop ends at the first copy that is not a run,
  // and the texts are compared only when every copy has passed.
  for (std::size_t i = 0; i < views.size(); ++i)
    if (!is_run(i))
      return false;
  return occurrence_texts_differ(views);
}

// ---- Dart -------------------------------------------------------------------------------------

static bool dart_field_list_rule(std::span<const OccurrenceView> views) {
  // Each copy must sit in a class body and touch only fields that have initializers. One copy that
  // breaks this keeps the whole cluster.
  for (const auto& view : views) {
    if (!view.tree)
      return false;
    const auto body =
        innermost_node_of_kinds(root_of(view.tree), view.start_byte, view.end_byte, kClassBody);
    if (!body)
      return false;
    std::size_t counted = 0;
    for (const TSNode child : named_children(*body)) {
      if (!overlaps(child, view.start_byte, view.end_byte))
        continue;
      // Function bodies and closures hold logic worth reporting, so a field such as `final f = ()
      // => 1;` rejects the copy even though it is an initialized field. This test has to come
      // before the one that counts the field.
      if (subtree_has_kind(child, "function_body") ||
          subtree_has_kind(child, "function_expression"))
        return false;
      // These two list kinds mark declarations that assign a value. A member with neither, such as
      // a bare method signature, ends the rule.
      if (subtree_has_kind(child, "static_final_declaration_list") ||
          subtree_has_kind(child, "initialized_identifier_list"))
        ++counted;
      else
        return false;
    }
    if (counted == 0)
      return false;
  }
  return occurrence_texts_differ(views);
}

// Looks for the framework's base class names as substrings of the superclass text, so `extends
// State<HomePage>` matches through "State<" whatever the type argument is.
static bool is_widget_class(TSNode node, std::string_view source) {
  for (const TSNode child : named_children(node)) {
    if (!kind_is(child, "superclass"))
      continue;
    const auto text = node_text(child, source);
    if (!text || !text::is_valid_utf8(*text))
      continue;
    if (text->find("StatelessWidget") != std::string_view::npos ||
        text->find("StatefulWidget") != std::string_view::npos ||
        text->find("State<") != std::string_view::npos)
      return true;
  }
  return false;
}

// Hides copies made up of whole top-level widget classes, with an app entry point allowed beside
// them. Unlike the field list rule it does not ask for the texts to differ, so equal copies are
// hidden as well.
static bool dart_widget_file_rule(std::span<const OccurrenceView> views) {
  for (const auto& view : views) {
    if (!view.tree)
      return false;
    const auto children = named_children(root_of(view.tree));
    if (children.empty())
      return false;
    const std::uint64_t s = view.start_byte;
    const std::uint64_t e = view.end_byte;
    std::size_t widgets = 0;
    for (const TSNode child : children) {
      if (!overlaps(child, s, e))
        continue;
      // The grammar in use names a class "class_definition"; "class_declaration" is the name
      // other Dart grammars give it.
      const bool is_class =
          kind_is(child, "class_declaration") || kind_is(child, "class_definition");
      // A widget class that the copy covers only in part is not counted here; it falls through to
      // the next test and rejects the copy.
      if (is_class && lies_inside(child, s, e) && is_widget_class(child, view.source)) {
        ++widgets;
        continue;
      }
      if (!lies_inside(child, s, e))
        return false;
      const auto text = node_text(child, view.source);
      if (!text || !text::is_valid_utf8(*text))
        return false;
      // Either test is enough, so a signature `void main()` and a body that calls `runApp(` each
      // pass even when the grammar gives them as separate siblings. Other declarations, an import
      // among them, reject the copy.
      if (!text->starts_with("void main(") && text->find("runApp(") == std::string_view::npos)
        return false;
    }
    // An entry point alone is not enough: each copy needs at least one widget class.
    if (widgets == 0)
      return false;
  }
  return true;
}

// ---- Rust -------------------------------------------------------------------------------------

std::optional<ImplItemInfo> impl_item_info(TSNode node, std::string_view source) {
  const auto text = node_text(node, source);
  if (!text)
    return std::nullopt;
  // The header is the text before the first brace, or the whole text when there is none, so a "
  // for " inside a method body cannot be taken for the one in the header.
  std::string_view header = text->substr(0, text->find('{'));
  if (!text::is_valid_utf8(header))
    return std::nullopt;
  header = text::trim(header);
  // The space is part of the test, so `impl<T> Tr for X` is turned down along with other text that
  // does not open with "impl ".
  if (!header.starts_with("impl "))
    return std::nullopt;
  // Skips the five characters of "impl ". For `impl LanguageParser for Rust {` the rest is
  // `LanguageParser for Rust`, " for " is found at 14, and the first 14 characters become the
  // trait name. An inherent `impl Rust {` has no " for " and gives none.
  const std::string_view rest = header.substr(5);
  const std::size_t for_pos = rest.find(" for ");
  if (for_pos == std::string_view::npos)
    return std::nullopt;
  ImplItemInfo info;
  info.trait_name = std::string(text::trim(rest.substr(0, for_pos)));
  info.text = std::string(*text);
  // The walk goes into method bodies as well, so a function nested in a method adds its name to
  // the set. Being a set, it keeps one entry for repeated names.
  walk_named(node, [&](TSNode n) {
    if (kind_is(n, "function_item"))
      if (const auto name = field_child(n, "name"))
        if (const auto name_text = node_text(*name, source))
          info.method_names.emplace(*name_text);
    return Walk::Descend;
  });
  return info;
}

std::vector<ImplItemInfo> collect_impl_items(TSNode root, std::uint64_t start, std::uint64_t end,
                                             std::string_view source) {
  std::vector<ImplItemInfo> infos;
  // Windowed: a walk from the root must not list every item of a long file for each occurrence.
  walk_named_within(root, start, end, [&](TSNode n) {
    // An item that only touches the range's edge is outside it, since ranges are half-open.
    if (ts_node_end_byte(n) <= start || ts_node_start_byte(n) >= end)
      return Walk::Skip;
    // An implementation that is larger than the copy is not collected, but the walk still descends
    // into it, so items nested inside it can be.
    if (kind_is(n, "impl_item") && lies_inside(n, start, end))
      if (auto info = impl_item_info(n, source))
        infos.push_back(std::move(*info));
    return Walk::Descend;
  });
  return infos;
}

// The text of the copy's first "LanguageParser" implementation, when it implements exactly the
// trait's methods; none otherwise.
static std::optional<std::string> language_parser_impl_text(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  auto infos = collect_impl_items(root_of(view.tree), view.start_byte, view.end_byte, view.source);
  auto it = std::find_if(infos.begin(), infos.end(),
                         [](const ImplItemInfo& i) { return i.trait_name == "LanguageParser"; });
  // The sets must be equal: a missing method or an extra one gives none. Only the first
  // "LanguageParser" implementation is judged, even if a later one would fit.
  if (it == infos.end() || it->method_names != kLanguageParserMethods)
    return std::nullopt;
  // `infos` is local and about to be destroyed, so the text can be moved out instead of copied.
  return std::move(it->text);
}

std::optional<std::string_view> module_declaration_name(const OccurrenceView& view) {
  const auto range = parsed_strict_range(view);
  if (!range)
    return std::nullopt;
  const auto node = innermost_node_of_kinds(root_of(view.tree), range->start, range->end,
                                            kModuleDeclarationKinds);
  // The innermost declaration must match the trimmed range byte for byte. A copy that holds `mod
  // a; mod b;`, or only part of a `use`, therefore gives no name.
  if (!node || ts_node_start_byte(*node) != range->start || ts_node_end_byte(*node) != range->end)
    return std::nullopt;
  std::optional<TSNode> answer;
  if (kind_is(*node, "mod_item")) {
    // `mod parser;` yields `parser`, while `mod tests { .. }` has a body and yields none, because
    // its contents are real code.
    if (field_child(*node, "body"))
      return std::nullopt;
    answer = field_child(*node, "name");
  } else {
    answer = field_child(*node, "argument");
  }
  if (!answer)
    return std::nullopt;
  return node_text(*answer, view.source);
}

std::optional<TSNode> method_access_receiver(TSNode callee, std::string_view source,
                                             std::string_view name) {
  std::optional<TSNode> node = callee;
  // A turbofish call such as `.collect::<Vec<_>>()` wraps the field access in a
  // "generic_function", so that layer is removed first.
  if (kind_is(callee, "generic_function"))
    node = field_child(callee, "function");
  if (!node || !kind_is(*node, "field_expression"))
    return std::nullopt;
  const auto field = field_child(*node, "field");
  if (!field || !kind_is(*field, "field_identifier") || !node_text_is(*field, source, name))
    return std::nullopt;
  return field_child(*node, "value");
}

// C1 = <receiver>.iter().map(|p| p.<field>.<method>(..)).collect()
static bool is_projection_chain(TSNode c1, std::string_view source) {
  // The chain is read from the outside in. For `items.iter().map(|p| p.name.clone()).collect()`,
  // `c1` is the whole call, `c2` is `items.iter().map(..)` and `c3` is `items.iter()`. Each step
  // checks the method name and then moves to its receiver.
  const auto function_of = [](TSNode call) { return field_child(call, "function"); };
  const auto f1 = function_of(c1);
  if (!f1)
    return false;
  const auto c2 = method_access_receiver(*f1, source, "collect");
  if (!c2 || !kind_is(*c2, "call_expression"))
    return false;
  const auto f2 = function_of(*c2);
  if (!f2)
    return false;
  const auto c3 = method_access_receiver(*f2, source, "map");
  if (!c3 || !kind_is(*c3, "call_expression"))
    return false;
  const auto f3 = function_of(*c3);
  if (!f3 || !method_access_receiver(*f3, source, "iter"))
    return false;
  // These are the arguments of the `map` call, which is where the closure is.
  const auto arguments = field_child(*c2, "arguments");
  if (!arguments)
    return false;
  std::optional<TSNode> closure;
  for (const TSNode child : named_children(*arguments)) {
    if (!kind_is(child, "closure_expression"))
      continue;
    if (closure)
      return false;
    closure = child;
  }
  if (!closure)
    return false;
  const auto parameters = field_child(*closure, "parameters");
  if (!parameters)
    return false;
  const auto params = named_children(*parameters);
  // Only a single plain name passes. A pattern such as `|(a, b)|` or a typed parameter is a
  // different node kind and is turned down.
  if (params.size() != 1 || !kind_is(params.front(), "identifier"))
    return false;
  const auto p = node_text(params.front(), source);
  if (!p)
    return false;
  const auto body = field_child(*closure, "body");
  if (!body || !kind_is(*body, "call_expression"))
    return false;
  // In the example the body's function is `p.name.clone`, so `method_field` is `clone` and `r` is
  // `p.name`.
  const auto method = field_child(*body, "function");
  if (!method || !kind_is(*method, "field_expression"))
    return false;
  const auto method_field = field_child(*method, "field");
  const auto r = field_child(*method, "value");
  if (!method_field || !kind_is(*method_field, "field_identifier") || !r)
    return false;
  // There must be a field between the parameter and the method: `|p| p.clone()` fails here because
  // its receiver is the bare identifier.
  if (!kind_is(*r, "field_expression"))
    return false;
  const auto r_value = field_child(*r, "value");
  const auto r_field = field_child(*r, "field");
  // The field must be read straight from the closure's own parameter. `|p| q.name.clone()` fails
  // on the name, and `|p| p.a.b.clone()` fails because the receiver's value is itself a field
  // access.
  return r_value && kind_is(*r_value, "identifier") && node_text_is(*r_value, source, *p) &&
         r_field && kind_is(*r_field, "field_identifier");
}

bool has_projection_chain(TSNode node, std::uint64_t start, std::uint64_t end,
                          std::string_view source) {
  bool found = false;
  walk_named_within(node, start, end, [&](TSNode n) {
    // The chain needs only to overlap the range, so a copy that starts or ends in the middle of
    // one still counts.
    if (ts_node_start_byte(n) >= end || ts_node_end_byte(n) <= start)
      return Walk::Skip;
    if (kind_is(n, "call_expression") && is_projection_chain(n, source)) {
      found = true;
      return Walk::Stop;
    }
    return Walk::Descend;
  });
  return found;
}

static bool copy_has_projection_chain(const OccurrenceView& view) {
  if (!view.tree)
    return false;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  return has_projection_chain(root_of(view.tree), range->start, range->end, view.source);
}

std::optional<std::vector<std::string_view>> match_arm_patterns(const OccurrenceView& view) {
  const auto range = parsed_strict_range(view);
  if (!range)
    return std::nullopt;
  std::vector<TSNode> arms;
  walk_named_within(root_of(view.tree), range->start, range->end, [&](TSNode n) {
    if (ts_node_start_byte(n) >= range->end || ts_node_end_byte(n) <= range->start)
      return Walk::Skip;
    if (kind_is(n, "match_arm")) {
      arms.push_back(n);
      // Arms are not descended into, so the arms of a match nested inside another arm are not
      // mixed with the outer ones.
      return Walk::Skip;
    }
    return Walk::Descend;
  });
  if (arms.empty())
    return std::nullopt;
  // All the arms must share the first arm's parent. A copy that spans two separate matches gives
  // none, as their patterns do not form one table.
  const TSNode parent = ts_node_parent(arms.front());
  if (!kind_is(parent, "match_block"))
    return std::nullopt;
  std::vector<std::string_view> patterns;
  for (const TSNode arm : arms) {
    if (!ts_node_eq(ts_node_parent(arm), parent))
      return std::nullopt;
  }
  for (const TSNode arm : arms) {
    const auto pattern = field_child(arm, "pattern");
    if (!pattern)
      return std::nullopt;
    const auto text = node_text(*pattern, view.source);
    if (!text)
      return std::nullopt;
    patterns.push_back(*text);
  }
  return patterns;
}

std::optional<TSNode> first_field_declaration_list(TSNode node) {
  return first_named_child_of_kind(node, "field_declaration_list");
}

bool is_field_run(TSNode list, std::uint64_t start, std::uint64_t end) {
  std::size_t fields = 0;
  // Only the children in the window: those outside are passed over below anyway.
  for (const TSNode child : named_children_within(list, start, end)) {
    if (!overlaps(child, start, end))
      continue;
    if (kind_is(child, "field_declaration"))
      ++fields;
    else if (!kind_is(child, "attribute_item") && !ends_with_comment(child))
      return false;
  }
  // Attributes and comments are tolerated but don't count, so a window that holds nothing else is
  // not a run.
  return fields > 0;
}

static bool rust_struct_fields_view(const OccurrenceView& view) {
  if (!view.tree)
    return false;
  const TSNode root = root_of(view.tree);
  const auto range = trimmed_range(view, TrimForm::Lenient);
  const std::uint64_t s = range->start;
  const std::uint64_t e = range->end;
  // A copy inside one struct's braces is settled here by the fields it overlaps. The steps below
  // handle copies that reach beyond a single field list.
  if (const auto list = innermost_node_of_kinds(root, s, e, kFieldDeclarationList))
    return is_field_run(*list, s, e);
  const TSNode d = smallest_spanning_node(root, s, e);
  if (ts_node_is_null(d))
    return false;
  if (kind_is(d, "struct_item")) {
    const auto list = first_field_declaration_list(d);
    return list && is_field_run(*list, s, e);
  }
  if (kind_is(d, "field_declaration_list"))
    return is_field_run(d, s, e);
  // The window's children only (a superset of those overlapping it); for a range over several
  // items of a long file, listing them all per occurrence would cost the file's length.
  const auto children = named_children_within(d, s, e);
  if (children.empty())
    return false;
  bool has_struct = false;
  for (const TSNode child : children) {
    if (!overlaps(child, s, e))
      continue;
    if (kind_is(child, "attribute_item") || ends_with_comment(child))
      continue;
    if (!kind_is(child, "struct_item"))
      return false;
    // Unit and tuple structs have no "field_declaration_list", so one of them among the items
    // rejects the copy.
    const auto list = first_field_declaration_list(child);
    if (!list)
      return false;
    // The copy may touch only a struct's header and stop before its fields. Such a struct is
    // passed over, but it does not set `has_struct`, so some other struct must supply the fields.
    if (!overlaps(*list, s, e))
      continue;
    if (!is_field_run(*list, s, e))
      return false;
    has_struct = true;
  }
  return has_struct;
}

// The five Rust shapes over the copies' views (for their texts and files) and what the
// accessors give for copy i, whether worked out from its view or read from its kept values.
// Each rule asks only for what it needs, in copy order.
template <typename ImplOf, typename ModuleOf, typename ChainOf, typename ArmsOf, typename FieldsOf>
static bool rust_rules(std::span<const OccurrenceView> views, ImplOf&& impl_of,
                       ModuleOf&& module_of, ChainOf&& chain_of, ArmsOf&& arms_of,
                       FieldsOf&& fields_of) {
  // Requires the Rust rule family for every view, not just for the language that the caller named.
  if (!all_with_framework_rules(views, lang::FrameworkRules::RustItems))
    return false;
  // The rules work on copy numbers, so one algorithm can call accessors that read trees or
  // accessors that read kept facts.
  std::vector<std::size_t> indices(views.size());
  for (std::size_t i = 0; i < indices.size(); ++i)
    indices[i] = i;
  const std::span<const std::size_t> items(indices);
  // A trait implementation of the one trait, differing between files.
  if (spans_several_files(views) && extracted_values_differ(items, impl_of))
    return true;
  // A module declaration or use, of differing names.
  if (extracted_values_differ(items, module_of))
    return true;
  // The same projection chain, in several files.
  if (spans_several_files(views) && std::all_of(indices.begin(), indices.end(), chain_of))
    return true;
  // A match table: the arms of one match, no pattern twice across the copies.
  if ([&] {
        std::vector<std::string_view> patterns;
        for (const std::size_t i : indices) {
          // `decltype(auto)` keeps the accessor's reference when it returns kept facts. Plain
          // `auto` would copy the strings, and the views gathered in `patterns` would dangle once
          // that copy was gone.
          decltype(auto) arms = arms_of(i);
          if (!arms)
            return false;
          patterns.insert(patterns.end(), arms->begin(), arms->end());
        }
        if (patterns.size() < 2)
          return false;
        // Copies with arms `A`, `B` and `C`, `D` give four patterns, all distinct, and can be
        // hidden. If both copies also have a `_` arm, six patterns give only five distinct ones
        // and this rule fails.
        const std::set<std::string_view> distinct(patterns.begin(), patterns.end());
        return distinct.size() == patterns.size() && occurrence_texts_differ(views);
      }())
    return true;
  // Runs of struct fields.
  return std::all_of(indices.begin(), indices.end(), fields_of) && occurrence_texts_differ(views);
}

// All the Rust values are worked out here at once, while the overload that reads trees asks for
// each one only when a rule reaches it.
FrameworkFacts framework_facts(const OccurrenceView& view) {
  FrameworkFacts facts;
  switch (profile_of(view).hide.framework) {
  case lang::FrameworkRules::PropertySignatures:
    facts.property_signatures = is_property_signature_run(view);
    break;
  case lang::FrameworkRules::RustItems: {
    facts.language_parser_impl = language_parser_impl_text(view);
    // The name and the arm patterns come back as views into the source, so they are copied into
    // strings that the facts own and can outlive it.
    if (const auto name = module_declaration_name(view))
      facts.module_name = std::string(*name);
    facts.projection_chain = copy_has_projection_chain(view);
    if (const auto arms = match_arm_patterns(view))
      facts.match_arms = std::vector<std::string>(arms->begin(), arms->end());
    facts.struct_fields = rust_struct_fields_view(view);
    break;
  }
  // These families store nothing. They are listed one by one, without a default, so that a
  // compiler can warn when a new family is added.
  case lang::FrameworkRules::None:
  case lang::FrameworkRules::PythonShapes:
  case lang::FrameworkRules::DartWidgets:
    break;
  }
  return facts;
}

std::size_t FrameworkFacts::heap_bytes() const {
  // Capacity is counted even for short strings that fit inside the object, so the sum can exceed
  // what was really allocated.
  std::size_t bytes = language_parser_impl ? language_parser_impl->capacity() : 0;
  bytes += module_name ? module_name->capacity() : 0;
  if (match_arms) {
    bytes += match_arms->capacity() * sizeof(std::string);
    for (const std::string& arm : *match_arms)
      bytes += arm.capacity();
  }
  return bytes;
}

bool judged_by_framework_facts(lang::FrameworkRules rules) {
  // `None` belongs here because its answer is false without reading anything. Python and Dart
  // rules read the trees themselves, so they are left out.
  return rules == lang::FrameworkRules::None || rules == lang::FrameworkRules::PropertySignatures ||
         rules == lang::FrameworkRules::RustItems;
}

bool framework_filter(std::string_view language, std::span<const OccurrenceView> views) {
  using lang::FrameworkRules;
  const FrameworkRules rules = lang::profile_named(language).hide.framework;
  // Python is handed over before the size check below, so its filter also receives clusters of
  // fewer than two copies and decides on them itself.
  if (rules == FrameworkRules::PythonShapes)
    return python_shape_filter(views);
  if (views.size() < 2)
    return false;
  switch (rules) {
  case FrameworkRules::PropertySignatures:
    return property_signature_rule(
        views, [&](std::size_t i) { return is_property_signature_run(views[i]); });
  case FrameworkRules::DartWidgets:
    // The file rule runs only if the field list rule fails; either one is enough to hide the
    // cluster.
    return dart_field_list_rule(views) || dart_widget_file_rule(views);
  case FrameworkRules::RustItems:
    // The accessors run when a rule calls them, so a cluster that an early rule hides never pays
    // for the later tree walks.
    return rust_rules(
        views, [&](std::size_t i) { return language_parser_impl_text(views[i]); },
        [&](std::size_t i) { return module_declaration_name(views[i]); },
        [&](std::size_t i) { return copy_has_projection_chain(views[i]); },
        [&](std::size_t i) { return match_arm_patterns(views[i]); },
        [&](std::size_t i) { return rust_struct_fields_view(views[i]); });
  case FrameworkRules::None:
  case FrameworkRules::PythonShapes:
    break;
  }
  return false;
}

bool framework_filter(std::string_view language, std::span<const OccurrenceView> views,
                      std::span<const FrameworkFacts* const> copies) {
  using lang::FrameworkRules;
  // `copies` must run parallel to `views`, with a non-null entry for each copy, since the
  // accessors index both with the same number.
  if (views.size() < 2)
    return false;
  switch (lang::profile_named(language).hide.framework) {
  case FrameworkRules::PropertySignatures:
    return property_signature_rule(views,
                                   [&](std::size_t i) { return copies[i]->property_signatures; });
  case FrameworkRules::RustItems:
    // The optionals are returned by reference, which avoids copying strings and keeps the pattern
    // views in `rust_rules` valid.
    return rust_rules(
        views,
        [&](std::size_t i) -> const std::optional<std::string>& {
          return copies[i]->language_parser_impl;
        },
        [&](std::size_t i) -> const std::optional<std::string>& { return copies[i]->module_name; },
        [&](std::size_t i) { return copies[i]->projection_chain; },
        [&](std::size_t i) -> const std::optional<std::vector<std::string>>& {
          return copies[i]->match_arms;
        },
        [&](std::size_t i) { return copies[i]->struct_fields; });
  case FrameworkRules::None:
  case FrameworkRules::PythonShapes:
  // Python and Dart clusters get false here because their facts hold nothing to judge;
  // `judged_by_framework_facts` tells which families this overload can decide.
  case FrameworkRules::DartWidgets:
    break;
  }
  return false;
}

} // namespace kovrix::core::cluster_filters
