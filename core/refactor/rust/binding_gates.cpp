/*
 * Decides whether Rust definitions can move between files without a name in them coming to mean
 * something else. check_binding_stability gathers the free names and members of each canonical
 * definition through definition_free_names, then judges the names from a worklist, to which
 * helpers found on the way add their own. A name passes if it moves too, has one identical
 * top-level definition in every file, is imported by identical use declarations, or is a listed
 * prelude or primitive name. Members are checked against impl and trait blocks once the worklist
 * is empty. The first name that cannot be settled ends the check with a refusal sentence.
 */
#include "core/refactor/rust/binding_gates.h"

#include "core/base/paths.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/rust/bindings.h"
#include "core/refactor/sites.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace kovrix::core::refactor {

namespace {

// Consulted only after definitions, imports and globs have been ruled out, so a file's own
// `Result` is not mistaken for the prelude's. Macro names stand without their `!`.
constexpr std::string_view kPreludeNames[] = {
    "AsMut",        "AsRef",        "Box",        "Clone",
    "Copy",         "Debug",        "Default",    "DoubleEndedIterator",
    "Drop",         "Eq",           "Err",        "ExactSizeIterator",
    "Extend",       "Fn",           "FnMut",      "FnOnce",
    "From",         "FromIterator", "Hash",       "Into",
    "IntoIterator", "Iterator",     "None",       "Ok",
    "Option",       "Ord",          "PartialEq",  "PartialOrd",
    "Result",       "Send",         "Sized",      "Some",
    "String",       "Sync",         "ToOwned",    "ToString",
    "TryFrom",      "TryInto",      "Unpin",      "Vec",
    "assert",       "assert_eq",    "assert_ne",  "cfg",
    "concat",       "dbg",          "env",        "eprint",
    "eprintln",     "file",         "format",     "include_str",
    "line",         "matches",      "option_env", "print",
    "println",      "stringify",    "vec",        "write",
    "writeln",
};

// Primitive types usually parse as "primitive_type" and never become free names, but at the head
// of a path (u32::from, i64::MAX) the grammar spells them as identifiers. Like the prelude they
// are bound everywhere unless a file defines or imports the name itself.
constexpr std::string_view kPrimitiveTypes[] = {
    "bool",  "char", "f32",  "f64", "i128", "i16", "i32", "i64",   "i8",
    "isize", "str",  "u128", "u16", "u32",  "u64", "u8",  "usize",
};

std::string with_name(std::string_view before, std::string_view name, std::string_view after) {
  std::string out(before);
  out += name;
  out += after;
  return out;
}

std::string nested_definition_text(std::string_view name) {
  return with_name("`", name,
                   "` matches a definition nested inside another item (impl/mod/enum) — "
                   "resolution is not mechanically decidable (v1 gate, issue #279)");
}
std::string not_defined_once_text(std::string_view name) {
  return with_name("`", name,
                   "` is not defined exactly once in every duplicate file — the moved reference "
                   "would re-bind (issue #279)");
}
std::string defined_differently_text(std::string_view name) {
  return with_name("`", name,
                   "` is defined differently across the duplicate files — the moved reference "
                   "would re-bind (issue #279)");
}
std::string use_declarations_differ_text(std::string_view name) {
  return with_name("`use` declarations binding `", name,
                   "` differ across the duplicate files (issue #279)");
}
std::string glob_import_text(std::string_view name) {
  return with_name("`", name,
                   "` may be bound by a glob `use …::*` — not mechanically decidable (v1 gate, "
                   "issue #279)");
}
std::string not_provable_text(std::string_view name) {
  return with_name("`", name,
                   "` cannot be proven binding-stable across the duplicate files (v1 gate, issue "
                   "#279)");
}
std::string impl_method_text(std::string_view name) {
  return with_name("`", name,
                   "` may resolve to an impl-defined method the move would re-bind (v1 gate, "
                   "issue #279)");
}

/// The readable text of `node`'s "name" field child.
std::optional<std::string_view> name_field_text(TSNode node, std::string_view source) {
  const auto name = lang::field_child(node, "name");
  if (!name)
    return std::nullopt;
  return node_text(*name, source);
}

// A missing or unreadable name is an empty optional, which compares unequal to any name, even an
// empty one.
bool names(TSNode node, std::string_view source, std::string_view name) {
  return name_field_text(node, source) == name;
}

// The suffix covers functions, structs, enums, traits, modules and constants; the other three
// kinds do not end that way. An impl_item matches as well but has no name field, so names() turns
// it down and the walk goes on to its methods.
bool is_nested_definition_kind(std::string_view kind) {
  return kind.ends_with("_item") || kind == "enum_variant" || kind == "macro_definition" ||
         kind == "field_declaration";
}

/// Whether an item nested anywhere inside a top-level item of `file` is named `name`.
bool has_nested_definition(const ParsedSiteFile& file, std::string_view name) {
  bool found = false;
  // The walks begin at the children of each top-level item, so the item's own name does not count:
  // in `mod m { fn f() {} }` the name `f` is found and `m` is not.
  for (const TSNode item : lang::named_children(file.root()))
    for (const TSNode child : lang::named_children(item))
      lang::walk_named(child, [&](TSNode node) {
        if (is_nested_definition_kind(ts_node_type(node)) && names(node, file.source, name)) {
          found = true;
          return lang::Walk::Stop;
        }
        return lang::Walk::Descend;
      });
  return found;
}

std::vector<TSNode> top_level_definitions(const ParsedSiteFile& file, std::string_view name) {
  std::vector<TSNode> out;
  // The kind is not tested: any top-level item with a matching name field counts. A struct and a
  // function of the same name give two entries, which check_binding_stability refuses.
  for (const TSNode item : lang::named_children(file.root()))
    if (names(item, file.source, name))
      out.push_back(item);
  return out;
}

bool has_glob_import(const ParsedSiteFile& file) {
  for (const TSNode item : lang::named_children(file.root())) {
    if (!lang::kind_is(item, "use_declaration"))
      continue;
    bool glob = false;
    lang::walk_named(item, [&](TSNode node) {
      // Overwritten at each node, but the walk stops as soon as it is true, so the last value
      // tells whether a wildcard was found.
      glob = lang::kind_is(node, "use_wildcard");
      return glob ? lang::Walk::Stop : lang::Walk::Descend;
    });
    if (glob)
      return true;
  }
  return false;
}

/// Whether a top-level impl or trait block of `file` mentions `name` as an identifier anywhere,
/// or declares a member of that name.
bool impl_may_define(const ParsedSiteFile& file, const std::string& name) {
  for (const TSNode item : lang::named_children(file.root())) {
    if (!lang::kind_is(item, "trait_item") && !lang::kind_is(item, "impl_item"))
      continue;
    // This looks into method bodies too, so a mere use of the name in the block is enough for a
    // yes.
    if (texts_of_kind(item, file.source, "identifier").contains(name))
      return true;
    // Catches members whose name is not an "identifier" node, such as an associated type, which
    // the search above misses.
    if (const auto body = lang::field_child(item, "body"))
      for (const TSNode member : lang::named_children(*body))
        if (names(member, file.source, name))
          return true;
  }
  return false;
}

void append_ascending(std::vector<std::string>& worklist, const NameSet& names_to_add) {
  worklist.insert(worklist.end(), names_to_add.begin(), names_to_add.end());
}

} // namespace

std::span<const std::string_view> prelude_names() {
  return kPreludeNames;
}

NameSet texts_of_kind(TSNode node, std::string_view source, std::string_view kind) {
  NameSet out;
  lang::walk_named(node, [&](TSNode n) {
    if (lang::kind_is(n, kind))
      if (const auto text = node_text(n, source))
        out.emplace(*text);
    return lang::Walk::Descend;
  });
  return out;
}

std::variant<FreeNames, std::string>
definition_free_names(const ParsedSiteFile& file, std::uint64_t start, std::uint64_t end,
                      std::span<const lang::BindingSite> binding_sites) {
  // Gives the smallest named node that spans the range, so start and end should be the item's own
  // bounds. A wider range could return a node that also holds neighbouring items, and their names
  // would be collected too.
  const TSNode node = ts_node_named_descendant_for_byte_range(
      file.root(), static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
  // The lookup falls back to the root for a range the tree does not cover.
  if (ts_node_is_null(node) || ts_node_start_byte(node) > start || ts_node_end_byte(node) < end)
    return std::string("definition node unavailable");

  // Collected before the uses, since the free names are the used ones that remain once these are
  // taken away.
  NameSet bound;
  lang::walk_named(node, [&](TSNode n) {
    const std::string_view kind = ts_node_type(n);
    std::optional<std::string_view> field;
    // The first entry listed for a kind decides which field holds its bound names.
    for (const auto& site : binding_sites)
      if (site.kind == kind) {
        field = site.name_field;
        break;
      }
    // Closure parameters bind like function parameters, whether or not a table lists them.
    if (!field && kind == "closure_expression")
      field = "parameters";
    // Every identifier under the field is taken, so patterns bind all their parts: for the closure
    // `|a, (b, c)| a + d`, the names a, b and c are bound and d stays free.
    if (field)
      if (const auto child = lang::field_child(n, *field))
        bound.merge(texts_of_kind(*child, file.source, "identifier"));
    return lang::Walk::Descend;
  });
  // A pattern binds more than its identifiers: a field shorthand (`S { a, ref b }`) binds too.
  for (const RustBindingSite& site : rust_binding_sites(node, file.source))
    for (const RustBinding& binding : site.bindings)
      bound.insert(binding.name);

  FreeNames out;
  // The name after a dot, as in `x.len()`, depends on the type of `x`. It cannot be looked up like
  // a free name, so it is kept apart for the impl check at the end.
  out.members = texts_of_kind(node, file.source, "field_identifier");
  NameSet used;
  lang::walk_named(node, [&](TSNode n) {
    if (!lang::kind_is(n, "identifier"))
      return lang::Walk::Descend;
    const auto text = node_text(n, file.source);
    if (!text)
      return lang::Walk::Descend;
    // The last segment of a path (b in a::b) names a member of what precedes it.
    const TSNode parent = ts_node_parent(n);
    // Paths nest to the left: `a::b::c` has the path `a::b` and the name `c`. So c and b become
    // members and only a is a used name. Comparing with the name field is needed because a has a
    // scoped_identifier as its parent too.
    const auto last_segment = lang::kind_is(parent, "scoped_identifier")
                                  ? lang::field_child(parent, "name")
                                  : std::nullopt;
    if (last_segment && ts_node_eq(*last_segment, n))
      out.members.emplace(*text);
    else
      used.emplace(*text);
    return lang::Walk::Descend;
  });
  // The name of a function is itself an identifier and can end up here; check_binding_stability
  // passes over it if it is among the moved names.
  for (auto& name : used)
    if (!bound.contains(name))
      out.free.insert(name);

  // Type names have a node kind of their own, which the identifier walk does not see. Without this
  // step a struct that differs between the files would go unnoticed.
  auto types = texts_of_kind(node, file.source, "type_identifier");
  if (const auto parameters = lang::field_child(node, "type_parameters"))
    for (const auto& own : texts_of_kind(*parameters, file.source, "type_identifier"))
      types.erase(own);
  out.free.merge(types);
  return out;
}

NameSet use_declarations_naming(const ParsedSiteFile& file, std::string_view name) {
  NameSet out;
  for (const TSNode item : lang::named_children(file.root())) {
    if (!lang::kind_is(item, "use_declaration"))
      continue;
    bool naming = false;
    lang::walk_named(item, [&](TSNode node) {
      // Only leaves are compared, and each segment, listed name and alias is one: `use a::{b, c as
      // d};` matches a, b, c and d.
      naming = ts_node_named_child_count(node) == 0 && node_text(node, file.source) == name;
      return naming ? lang::Walk::Stop : lang::Walk::Descend;
    });
    // The whole declaration is kept, not just the name, so files agree only if their declarations
    // read the same, including the other names in them.
    if (naming)
      if (const auto text = node_text(item, file.source))
        out.emplace(*text);
  }
  return out;
}

std::optional<std::string> check_binding_stability(const DefinitionGroups& groups,
                                                   std::span<const ParsedSiteFile> files,
                                                   std::span<const lang::BindingSite> binding_sites,
                                                   const NameSet& moved_names) {
  std::vector<std::string> worklist;
  NameSet members;
  for (const auto& group : groups) {
    if (group.empty())
      continue;
    const DefinitionSite& canonical = group.front();
    const paths::PathKey canonical_path(canonical.path);
    const auto file = std::find_if(files.begin(), files.end(), [&](const ParsedSiteFile& f) {
      return paths::PathKey(f.site->path) == canonical_path;
    });
    if (file == files.end())
      continue;
    auto names_used =
        definition_free_names(*file, canonical.item_start, canonical.item_end, binding_sites);
    if (auto* refusal = std::get_if<std::string>(&names_used))
      return std::move(*refusal);
    auto& used = std::get<FreeNames>(names_used);
    append_ascending(worklist, used.free);
    members.merge(used.members);
  }
  // Taken from the back: the smallest name is judged first.
  std::sort(worklist.begin(), worklist.end(), std::greater<>());

  NameSet seen;
  while (!worklist.empty()) {
    const std::string name = std::move(worklist.back());
    worklist.pop_back();
    // Helpers may refer to each other: if f uses g and g uses f, the second f is dropped here,
    // which lets the loop end.
    if (moved_names.contains(name) || !seen.insert(name).second)
      continue;

    // Comes before the other cases, so a nested match refuses the name even if it also has a
    // top-level definition or an import. An enum variant called `Some` in one file thus blocks a
    // use of the prelude's `Some`.
    for (const auto& file : files)
      if (has_nested_definition(file, name))
        return nested_definition_text(name);

    std::vector<std::vector<TSNode>> definitions;
    bool defined_somewhere = false;
    // Entry i belongs to files[i]; the loop below relies on this to read each text from the right
    // source.
    for (const auto& file : files) {
      definitions.push_back(top_level_definitions(file, name));
      defined_somewhere = defined_somewhere || !definitions.back().empty();
    }
    // A definition in one file requires exactly one in each: counts of 1, 1 go on to the text
    // comparison, while 1, 0 or 1, 2 are refused.
    if (defined_somewhere) {
      std::vector<std::string_view> texts;
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (definitions[i].size() != 1)
          return not_defined_once_text(name);
        // The item alone: attributes and comments above it may differ between files.
        const auto text = node_text(definitions[i].front(), files[i].source);
        if (!text)
          return defined_differently_text(name);
        texts.push_back(*text);
      }
      if (!all_texts_equal(texts))
        return defined_differently_text(name);
      const TSNode helper = definitions.front().front();
      // Equal text can still rest on names that differ from file to file, so the helper's own free
      // names are judged as well. The first file can stand for all, as the texts were just found
      // equal.
      auto helper_names = definition_free_names(files.front(), ts_node_start_byte(helper),
                                                ts_node_end_byte(helper), binding_sites);
      if (auto* refusal = std::get_if<std::string>(&helper_names))
        return std::move(*refusal);
      auto& used = std::get<FreeNames>(helper_names);
      // These land behind the sorted names and are therefore judged next. The order affects which
      // refusal is reported, not whether there is one.
      append_ascending(worklist, used.free);
      members.merge(used.members);
      continue;
    }

    std::vector<NameSet> imports;
    bool imported_somewhere = false;
    for (const auto& file : files) {
      imports.push_back(use_declarations_naming(file, name));
      imported_somewhere = imported_somewhere || !imports.back().empty();
    }
    if (imported_somewhere) {
      // Comparing neighbours is enough to show that all sets are equal. A file without the import
      // has an empty set, which differs from a filled one and leads to the refusal.
      for (std::size_t i = 1; i < imports.size(); ++i)
        if (imports[i - 1] != imports[i])
          return use_declarations_differ_text(name);
      continue;
    }

    // Has to precede the prelude lookup: in Rust a name brought in by `use m::*` shadows the
    // prelude's, so a listed name proves nothing while a glob is present.
    if (std::any_of(files.begin(), files.end(), has_glob_import))
      return glob_import_text(name);
    const auto prelude = prelude_names();
    if (std::find(prelude.begin(), prelude.end(), name) == prelude.end() &&
        std::find(std::begin(kPrimitiveTypes), std::end(kPrimitiveTypes), name) ==
            std::end(kPrimitiveTypes))
      return not_provable_text(name);
  }

  // Runs last because helpers add members while the worklist is processed. No receiver type is
  // worked out: a call of `.len()` is refused as soon as a top-level impl or trait block in one of
  // the files mentions `len`.
  for (const auto& member : members)
    for (const auto& file : files)
      if (impl_may_define(file, member))
        return impl_method_text(member);
  return std::nullopt;
}

} // namespace kovrix::core::refactor
