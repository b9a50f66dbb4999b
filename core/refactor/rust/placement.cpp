#include "core/refactor/rust/placement.h"

#include "core/base/text.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"
#include "core/refactor/rust/bindings.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <vector>

namespace kovrix::core::refactor {

namespace {

bool is_comment(TSNode node) {
  return lang::kind_is(node, "line_comment") || lang::kind_is(node, "block_comment");
}

// Inner doc comments and inner attributes describe the item around them and must stay before
// every item of it.
bool is_inner(TSNode node, std::string_view source) {
  if (lang::kind_is(node, "inner_attribute_item"))
    return true;
  if (!is_comment(node))
    return false;
  const auto text = node_text(node, source);
  return text && (text->starts_with("//!") || text->starts_with("/*!"));
}

// The line ends from the end of `earlier` to the start of `later`; a line comment's own line
// end (which the grammar gives to the comment) counts.
std::size_t line_ends_between(TSNode earlier, TSNode later, std::string_view source) {
  const std::uint64_t from = ts_node_end_byte(earlier);
  const std::uint64_t to = ts_node_start_byte(later);
  if (from > to || to > source.size())
    return 2;
  std::size_t count =
      static_cast<std::size_t>(std::count(source.begin() + static_cast<std::ptrdiff_t>(from),
                                          source.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
  if (from > 0 && source[from - 1] == '\n')
    ++count;
  return count;
}

// The receiver the enclosing method declares, as written ("&self", "&'a mut self", "self", ...).
std::optional<std::string> self_parameter_of(TSNode function, std::string_view source) {
  const auto parameters = lang::field_child(function, "parameters");
  if (!parameters)
    return std::nullopt;
  for (const TSNode child : lang::named_children(*parameters))
    if (lang::kind_is(child, "self_parameter"))
      if (const auto text = node_text(child, source))
        return std::string(*text);
  return std::nullopt;
}

// The places an item may be inserted that lie around `function`, innermost first: a file, a
// module, an impl or a trait body, or a block. A module's items do not see the names of the
// items around it, so the search ends at the first module.
struct ItemPlace {
  TSNode list;
  TSNode item; // the child of `list` that holds the function
};

bool is_item_list(TSNode node) {
  return lang::kind_is(node, "source_file") || lang::kind_is(node, "declaration_list") ||
         lang::kind_is(node, "block");
}

std::vector<ItemPlace> item_places(TSNode function) {
  std::vector<ItemPlace> places;
  TSNode child = function;
  for (TSNode up = ts_node_parent(child); !ts_node_is_null(up);
       child = up, up = ts_node_parent(up)) {
    if (is_item_list(up))
      places.push_back({up, child});
    if (lang::kind_is(up, "mod_item"))
      break;
  }
  return places;
}

bool is_impl_body(TSNode list) {
  return lang::kind_is(list, "declaration_list") &&
         lang::kind_is(ts_node_parent(list), "impl_item");
}

bool is_trait_body(TSNode list) {
  return lang::kind_is(list, "declaration_list") &&
         lang::kind_is(ts_node_parent(list), "trait_item");
}

bool collapsed_texts_equal(std::optional<TSNode> a, std::optional<TSNode> b,
                           std::string_view source) {
  if (!a || !b)
    return !a && !b;
  const auto left = node_text(*a, source);
  const auto right = node_text(*b, source);
  return left && right && text::collapse_whitespace(*left) == text::collapse_whitespace(*right);
}

std::optional<TSNode> where_clause_of(TSNode impl) {
  for (const TSNode child : lang::named_children(impl))
    if (lang::kind_is(child, "where_clause"))
      return child;
  return std::nullopt;
}

// An inherent impl beside `trait_impl` for the same self type under the same generics and
// bounds, holding at least one item: there a helper means in `Self` what it meant in the copies.
std::optional<TSNode> inherent_twin(TSNode trait_impl, std::string_view source) {
  const TSNode list = ts_node_parent(trait_impl);
  for (const TSNode item : lang::named_children(list)) {
    if (!lang::kind_is(item, "impl_item") || lang::field_child(item, "trait"))
      continue;
    const auto body = lang::field_child(item, "body");
    if (!body || ts_node_named_child_count(*body) == 0)
      continue;
    if (collapsed_texts_equal(lang::field_child(item, "type"),
                              lang::field_child(trait_impl, "type"), source) &&
        collapsed_texts_equal(lang::field_child(item, "type_parameters"),
                              lang::field_child(trait_impl, "type_parameters"), source) &&
        collapsed_texts_equal(where_clause_of(item), where_clause_of(trait_impl), source))
      return item;
  }
  return std::nullopt;
}

// Whether the trait is named by a plain name (with arguments or not): a name that resolves
// where the impl is resolves the same for an item beside it, and brings the trait's methods
// into scope there; a path does not.
bool trait_named_plainly(TSNode impl) {
  auto trait = lang::field_child(impl, "trait");
  if (trait && lang::kind_is(*trait, "generic_type"))
    trait = lang::field_child(*trait, "type");
  return trait && lang::kind_is(*trait, "type_identifier");
}

// Where the helper goes in `list`: at the start of the line of `anchor`'s first doc comment or
// attribute, which must begin that line inside the list.
bool place_before(TSNode list, TSNode item, std::string_view source, std::uint64_t& insert_at,
                  std::string& indent) {
  const TSNode anchor = rust_item_anchor(item, source);
  const std::uint64_t start = ts_node_start_byte(anchor);
  if (start > source.size())
    return false;
  insert_at = line_start_at(source, start);
  if (source.substr(insert_at, start - insert_at).find_first_not_of(" \t") !=
      std::string_view::npos)
    return false;
  if (!lang::kind_is(list, "source_file") && insert_at <= ts_node_start_byte(list))
    return false;
  indent = line_indent_at(source, start);
  return true;
}

// The condition of a `#[cfg(...)]` attribute, white space collapsed; none for another attribute.
std::optional<std::string> cfg_condition(TSNode attribute, std::string_view source) {
  const auto text = node_text(attribute, source);
  if (!text)
    return std::nullopt;
  std::string collapsed = text::collapse_whitespace(*text);
  std::erase(collapsed, ' ');
  if (!collapsed.starts_with("#[cfg(") || !collapsed.ends_with(")]"))
    return std::nullopt;
  const auto inner = std::string_view(*text);
  const std::size_t open = inner.find('(');
  const std::size_t close = inner.rfind(')');
  return text::collapse_whitespace(inner.substr(open + 1, close - open - 1));
}

// The `#[cfg(...)]` conditions under which a copy is compiled, from the items between it and
// the helper's place: the copy's function and the items around it.
std::vector<std::string> site_conditions(const MergeSite& site, TSNode boundary,
                                         std::string_view source) {
  std::vector<std::string> conditions;
  for (TSNode item = *site.enclosing_function;
       !ts_node_is_null(item) && !ts_node_eq(item, boundary); item = ts_node_parent(item)) {
    if (!is_item_list(ts_node_parent(item)))
      continue;
    for (TSNode before = ts_node_prev_named_sibling(item);
         !ts_node_is_null(before) &&
         (lang::kind_is(before, "attribute_item") || is_comment(before));
         before = ts_node_prev_named_sibling(before))
      if (auto condition = cfg_condition(before, source);
          condition &&
          std::find(conditions.begin(), conditions.end(), *condition) == conditions.end())
        conditions.push_back(std::move(*condition));
  }
  return conditions;
}

// The attribute that compiles the helper exactly where some copy is compiled: none when a copy
// is always compiled, the copies' own condition when they share one, else any of theirs.
std::string helper_cfg(std::span<const MergeSite> sites, TSNode boundary, std::string_view source) {
  std::vector<std::string> alternatives;
  for (const MergeSite& site : sites) {
    auto conditions = site_conditions(site, boundary, source);
    if (conditions.empty())
      return {};
    std::string condition = conditions.front();
    if (conditions.size() > 1) {
      condition = "all(";
      for (std::size_t i = 0; i < conditions.size(); ++i)
        condition += (i == 0 ? "" : ", ") + conditions[i];
      condition += ")";
    }
    if (std::find(alternatives.begin(), alternatives.end(), condition) == alternatives.end())
      alternatives.push_back(std::move(condition));
  }
  if (alternatives.size() == 1)
    return "#[cfg(" + alternatives.front() + ")]";
  std::string any = "#[cfg(any(";
  for (std::size_t i = 0; i < alternatives.size(); ++i)
    any += (i == 0 ? "" : ", ") + alternatives[i];
  return any + "))]";
}

// The attributes the compiler itself reads, none of which rewrites the item it is on. Any other
// is a macro that takes the whole item as its input: a helper placed inside that item would be
// rewritten with it (a `#[pymethods]` impl makes each of its functions a Python method).
constexpr std::string_view kBuiltinAttributes[] = {"allow",
                                                   "automatically_derived",
                                                   "cfg",
                                                   "cfg_attr",
                                                   "cold",
                                                   "deny",
                                                   "deprecated",
                                                   "derive",
                                                   "doc",
                                                   "expect",
                                                   "export_name",
                                                   "forbid",
                                                   "ignore",
                                                   "inline",
                                                   "link",
                                                   "link_name",
                                                   "link_section",
                                                   "macro_export",
                                                   "macro_use",
                                                   "must_use",
                                                   "no_mangle",
                                                   "non_exhaustive",
                                                   "path",
                                                   "repr",
                                                   "rustfmt::skip",
                                                   "should_panic",
                                                   "target_feature",
                                                   "test",
                                                   "track_caller",
                                                   "used",
                                                   "warn"};

// The path an attribute names (`pymethods` of `#[pymethods]`, `cfg_attr` of `#[cfg_attr(..)]`),
// and for a `cfg_attr` each of the attributes it applies, read from its text.
std::vector<std::string> attribute_paths(std::string_view text) {
  const auto path_of = [](std::string_view rest) {
    const std::size_t end = rest.find_first_of("(=]");
    return std::string(text::collapse_whitespace(rest.substr(0, end)));
  };
  if (!text.starts_with("#["))
    return {};
  text.remove_prefix(2);
  std::vector<std::string> paths{path_of(text)};
  if (paths.front() != "cfg_attr")
    return paths;
  // `cfg_attr(condition, a, b(..))`: the attributes after the condition's top-level comma.
  int depth = 0;
  bool quoted = false;
  std::size_t start = text.find('(') + 1;
  for (std::size_t at = start; at > 0 && at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"' && text[at - 1] != '\\')
      quoted = !quoted;
    if (quoted)
      continue;
    if (depth == 0 && (c == ',' || c == ')')) {
      paths.push_back(path_of(text.substr(start, at - start)));
      start = at + 1;
      if (c == ')')
        break;
      continue;
    }
    if (c == '(' || c == '[')
      ++depth;
    else if (c == ')' || c == ']')
      --depth;
  }
  return paths;
}

// An attribute macro on an item that holds `list`: the helper would be its input too.
std::optional<std::string> attribute_macro_around(TSNode list, std::string_view source) {
  for (TSNode item = list; !ts_node_is_null(item); item = ts_node_parent(item)) {
    if (!is_item_list(ts_node_parent(item)))
      continue;
    for (TSNode before = ts_node_prev_named_sibling(item);
         !ts_node_is_null(before) &&
         (lang::kind_is(before, "attribute_item") || is_comment(before));
         before = ts_node_prev_named_sibling(before)) {
      if (!lang::kind_is(before, "attribute_item"))
        continue;
      const auto paths = attribute_paths(node_text(before, source).value_or(""));
      for (std::size_t i = 0; i < paths.size(); ++i) {
        // A `cfg_attr`'s first entry is its condition, not an attribute.
        if (i == 1 && paths.front() == "cfg_attr")
          continue;
        const std::string_view path = paths[i];
        const bool builtin = std::find(std::begin(kBuiltinAttributes), std::end(kBuiltinAttributes),
                                       path) != std::end(kBuiltinAttributes) ||
                             path.starts_with("clippy::") || path.starts_with("rustfmt::");
        if (!builtin)
          return "#[" + std::string(path) + "]";
      }
    }
  }
  return std::nullopt;
}

// Where a helper for the methods of a trait impl goes instead: the first member of the inherent
// impl of the same type beside it, with the items around the trait impl as its cfg boundary.
struct RustImplStandIn {
  TSNode list;
  TSNode item;
  TSNode module_item;
  TSNode cfg_boundary;
};

Offered<RustImplStandIn> rust_trait_impl_stand_in(TSNode impl, TSNode list,
                                                  std::span<const RustScopeFacts> facts,
                                                  std::string_view source) {
  const auto twin = inherent_twin(impl, source);
  if (!twin)
    return withhold("placement", "a trait impl without an inherent impl beside it");
  // `Self::Item` names the trait's associated type, which an inherent impl cannot.
  for (const TSNode member : lang::named_children(list))
    if (lang::kind_is(member, "type_item") || lang::kind_is(member, "const_item"))
      if (const auto name = node_field_text(member, "name", source))
        for (const RustScopeFacts& f : facts)
          if (f.names.contains(std::string(*name)))
            return withhold("local_item", std::string(*name));
  const TSNode body = *lang::field_child(*twin, "body");
  const auto members = lang::named_children(body);
  const auto first = std::find_if(members.begin(), members.end(), [&](TSNode member) {
    return !is_comment(member) && !is_inner(member, source);
  });
  if (first == members.end())
    return withhold("placement", "an inherent impl without members");
  return RustImplStandIn{body, *first, *twin, ts_node_parent(impl)};
}

// One receiver serves every copy: shared unless every copy's method borrows mutably. A method
// that owns `self` lends it only where the caller has shown every use to fit `&self`.
Offered<std::string> rust_self_receiver(std::span<const MergeSite> sites, std::string_view source,
                                        bool owned_self_lends) {
  bool all_mutable = true;
  for (const MergeSite& site : sites) {
    const auto receiver = self_parameter_of(*site.enclosing_function, source);
    if (!receiver)
      return withhold("self_by_value", "a method takes self by value");
    if (!receiver->starts_with('&')) {
      if (!owned_self_lends)
        return withhold("self_by_value", "a method takes self by value");
      all_mutable = false;
      continue;
    }
    all_mutable = all_mutable && receiver->find("mut") != std::string::npos;
  }
  return std::string(all_mutable ? "&mut self" : "&self");
}

} // namespace

TSNode rust_item_anchor(TSNode item, std::string_view source) {
  TSNode anchor = item;
  for (TSNode before = ts_node_prev_named_sibling(anchor); !ts_node_is_null(before);
       before = ts_node_prev_named_sibling(anchor)) {
    if ((!lang::kind_is(before, "attribute_item") && !is_comment(before)) ||
        is_inner(before, source) || line_ends_between(before, anchor, source) > 1)
      break;
    // A comment that ends the line of an earlier item belongs to that item.
    const TSNode earlier = ts_node_prev_sibling(before);
    if (is_comment(before) && !ts_node_is_null(earlier) &&
        line_ends_between(earlier, before, source) == 0)
      break;
    anchor = before;
  }
  return anchor;
}

// The place the helper was given: the item list and the item it goes before, the module item
// that list lies in (where a module-level item goes), the node the copies' names are judged
// against, and the one whose `#[cfg]`s the helper must repeat.
struct RustHelperPlace {
  TSNode list;
  TSNode item;
  TSNode module_item;
  TSNode boundary;
  TSNode cfg_boundary;
};

// The lines the helper and a module item go in at `place`; withheld where the place is inside an
// attribute macro, cannot see a name or a `macro_rules!` the copies use, or has no line.
Offered<RustHelperPlacement> rust_insert_helper(RustHelperPlacement placement,
                                                const RustHelperPlace& place,
                                                std::span<const MergeSite> sites,
                                                std::span<const RustScopeFacts> facts,
                                                std::string_view source) {
  if (auto attribute = attribute_macro_around(place.list, source))
    return withhold("attribute_macro", std::move(*attribute));
  // A name the copies see that the helper's place does not would mean nothing there.
  for (const RustScopeFacts& f : facts)
    if (auto lost = rust_name_lost_at(f, place.boundary))
      return withhold("local_item", std::move(*lost));
  if (!place_before(place.list, place.item, source, placement.insert_at, placement.indent))
    return withhold("placement", "no line to insert the helper at");
  // A `macro_rules!` is seen only after its definition, within its module.
  for (const RustScopeFacts& f : facts)
    for (const RustMacroReach& macro : f.macros_seen_in_part)
      if (placement.insert_at < macro.from || placement.insert_at >= macro.to)
        return withhold("local_item", macro.name);
  const TSNode module_list = ts_node_parent(place.module_item);
  if (!place_before(module_list, place.module_item, source, placement.module_insert_at,
                    placement.module_indent))
    return withhold("placement", "no line to insert a module item at");
  placement.module_items = module_list;
  if (const std::string cfg = helper_cfg(sites, place.cfg_boundary, source); !cfg.empty())
    placement.attributes = placement.indent + cfg + "\n";
  return placement;
}

Offered<RustHelperPlacement> rust_helper_placement(std::span<const MergeSite> sites,
                                                   std::span<const RustScopeFacts> facts,
                                                   std::string_view source, bool owned_self_lends) {
  if (sites.empty() || facts.size() != sites.size() ||
      std::any_of(sites.begin(), sites.end(), [](const MergeSite& site) {
        return !site.enclosing_function || site.statements.empty();
      }))
    return withhold("placement", "a copy outside any function");
  std::vector<std::vector<ItemPlace>> places;
  for (const MergeSite& site : sites)
    places.push_back(item_places(*site.enclosing_function));
  const auto reaches = [&](std::size_t i, TSNode list) {
    return std::any_of(places[i].begin(), places[i].end(),
                       [&](const ItemPlace& p) { return ts_node_eq(p.list, list); });
  };
  const bool uses_self =
      std::any_of(facts.begin(), facts.end(), [](const RustScopeFacts& f) { return f.reads_self; });
  const bool names_self_type = std::any_of(
      facts.begin(), facts.end(), [](const RustScopeFacts& f) { return f.names.contains("Self"); });
  const bool calls_method = std::any_of(facts.begin(), facts.end(),
                                        [](const RustScopeFacts& f) { return f.calls_method; });

  // The innermost place every copy reaches that can hold the helper. An impl body holds it only
  // when every copy is a method of that impl (a function nested in a method cannot name `Self`);
  // a trait impl's body holds none, but an inherent impl of the same type can stand in for it.
  for (const ItemPlace& place : places.front()) {
    bool common = true;
    for (std::size_t i = 1; i < sites.size(); ++i)
      common = common && reaches(i, place.list);
    if (!common || is_trait_body(place.list))
      continue;
    RustHelperPlacement placement;
    TSNode list = place.list;
    // What the copies leave behind is judged against where they are: an inherent impl standing
    // in for a trait impl has the same generics.
    const TSNode boundary = place.list;
    // The items whose `#[cfg]` the helper must repeat: those it leaves, which for an inherent
    // impl standing in for a trait impl include the trait impl itself.
    TSNode cfg_boundary = place.list;
    TSNode item = place.item;
    TSNode module_item = item;
    const bool methods_of_it = std::all_of(places.begin(), places.end(), [&](const auto& p) {
      return ts_node_eq(p.front().list, list);
    });
    if (is_impl_body(list)) {
      if (!methods_of_it)
        continue;
      const TSNode impl = ts_node_parent(list);
      const bool trait_impl = lang::field_child(impl, "trait").has_value();
      // Outside its impl a trait's methods are in scope only where the trait's name is.
      if (trait_impl && !trait_named_plainly(impl) && calls_method)
        return withhold("trait_method", "the copies call methods of a trait named by a path");
      // Nothing ties the helper to the type: a free function beside the trait impl.
      if (trait_impl && !uses_self && !names_self_type)
        continue;
      if (trait_impl) {
        auto stand_in = rust_trait_impl_stand_in(impl, list, facts, source);
        if (!stand_in)
          return std::unexpected(std::move(stand_in.error()));
        list = stand_in->list;
        item = stand_in->item;
        module_item = stand_in->module_item;
        cfg_boundary = stand_in->cfg_boundary;
      } else {
        module_item = impl;
      }
      if (uses_self) {
        auto receiver = rust_self_receiver(sites, source, owned_self_lends);
        if (!receiver)
          return std::unexpected(std::move(receiver.error()));
        placement.self_parameter = std::move(*receiver);
        placement.call_prefix = "self.";
      } else {
        placement.call_prefix = "Self::";
      }
    } else if (uses_self || names_self_type) {
      return withhold("placement", "the copies use self outside one impl");
    }
    return rust_insert_helper(std::move(placement),
                              {list, item, module_item, boundary, cfg_boundary}, sites, facts,
                              source);
  }
  return withhold("placement", "no place every copy reaches");
}

bool declares_type_alias(TSNode module_items, std::string_view name, std::string_view source) {
  if (ts_node_is_null(module_items))
    return false;
  for (const TSNode item : lang::named_children(module_items))
    if (lang::kind_is(item, "type_item"))
      if (const auto declared = node_field_text(item, "name", source); declared == name)
        return true;
  return false;
}

bool rust_run_is_tail(const MergeSite& site) {
  if (site.statements.empty())
    return false;
  for (TSNode next = ts_node_next_named_sibling(site.statements.back()); !ts_node_is_null(next);
       next = ts_node_next_named_sibling(next))
    if (!is_comment(next))
      return false;
  return true;
}

bool rust_declared_mutable(TSNode function, std::string_view name, std::string_view source) {
  for (const RustBindingSite& site : rust_binding_sites(function, source))
    for (const RustBinding& binding : site.bindings)
      if (binding.name == name && binding.mutable_binding)
        return true;
  return false;
}

bool rust_type_is_portable(std::string_view type, TSNode function, std::string_view source,
                           bool generics_carried) {
  // A lifetime other than 'static is declared by the function (or its impl) and means nothing
  // in the helper's signature; an elided one ('_) is the caller's to fix.
  const auto is_name_char = [](char c) { return text::is_word_char(c); };
  const auto generics = lang::field_child(function, "type_parameters");
  // A lifetime the function declares is the helper's too where it repeats the generics.
  const auto declared = [&](std::string_view lifetime) {
    if (!generics_carried || !generics)
      return false;
    for (const TSNode parameter : lang::named_children(*generics))
      if (lang::kind_is(parameter, "lifetime_parameter") &&
          node_field_text(parameter, "name", source) == lifetime)
        return true;
    return false;
  };
  // `Vec<_>` leaves a part to inference, which no signature may.
  for (std::size_t at = type.find('_'); at != std::string_view::npos; at = type.find('_', at + 1))
    if ((at == 0 || (!is_name_char(type[at - 1]) && type[at - 1] != '\'')) &&
        (at + 1 == type.size() || !is_name_char(type[at + 1])))
      return false;
  for (std::size_t at = type.find('\''); at != std::string_view::npos;
       at = type.find('\'', at + 1)) {
    std::size_t end = at + 1;
    while (end < type.size() && is_name_char(type[end]))
      ++end;
    const std::string_view lifetime = type.substr(at, end - at);
    if (lifetime != "'static" && lifetime != "'_" && !declared(lifetime))
      return false;
  }
  if (!generics || generics_carried)
    return true;
  bool mentions = false;
  lang::walk_named(*generics, [&](TSNode node) {
    if (!lang::kind_is(node, "type_identifier"))
      return lang::Walk::Descend;
    const auto name = node_text(node, source);
    mentions = name && text::holds_word(type, *name);
    return mentions ? lang::Walk::Stop : lang::Walk::Skip;
  });
  return !mentions;
}

} // namespace kovrix::core::refactor
