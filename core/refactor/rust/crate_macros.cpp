#include "core/refactor/rust/crate_macros.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/rust/macro_scope.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core::refactor {

namespace {

using lang::kind_is;
using SV = std::string_view;

constexpr auto kFormats = RustMacroArguments::Formatted;
constexpr auto kEvaluates = RustMacroArguments::Values;
constexpr auto kQuotes = RustMacroArguments::Quoted;
constexpr std::optional<std::size_t> kNoFormat = std::nullopt;

// Each expands to no `return`, `break`, `continue` or `?` of its own. `parse_quote!` is
// `quote!` and then a parse that panics on failure; `Token![..]` is a type, quoted tokens that
// name no variable. The logging macros take an optional `target: expr,` (tracing also
// `parent:` and `name:`) before the format string, so no fixed position is its: a literal among
// their tokens stays as written. `log!` and `event!` take a level first, used as a value.
// Not listed, so withheld like any unknown macro: syn's `braced!`, `bracketed!` and
// `parenthesized!` (they apply `?`) and `parse_macro_input!` (it returns).
constexpr RustCrateMacro kRustCrateMacros[] = {
    // crate     name                 stays  arguments   format string
    {"quote", "quote", true, kQuotes, kNoFormat},
    {"quote", "quote_spanned", true, kQuotes, kNoFormat},
    {"quote", "format_ident", true, kFormats, 0},
    {"syn", "parse_quote", true, kQuotes, kNoFormat},
    {"syn", "parse_quote_spanned", true, kQuotes, kNoFormat},
    {"syn", "Token", true, kQuotes, kNoFormat},
    {"log", "trace", true, kFormats, kNoFormat},
    {"log", "debug", true, kFormats, kNoFormat},
    {"log", "info", true, kFormats, kNoFormat},
    {"log", "warn", true, kFormats, kNoFormat},
    {"log", "error", true, kFormats, kNoFormat},
    {"log", "log", true, kEvaluates, kNoFormat},
    {"log", "log_enabled", true, kEvaluates, kNoFormat},
    {"tracing", "trace", true, kFormats, kNoFormat},
    {"tracing", "debug", true, kFormats, kNoFormat},
    {"tracing", "info", true, kFormats, kNoFormat},
    {"tracing", "warn", true, kFormats, kNoFormat},
    {"tracing", "error", true, kFormats, kNoFormat},
    {"tracing", "event", true, kEvaluates, kNoFormat},
};

// One name a `use` brings into scope: the path it imports and the name it is known by there.
struct Imported {
  std::string path; // `quote::quote`, or the crate of a glob (`log`), without a leading `::`
  std::string name; // the local name; empty for a glob
};

std::string import_path_joined(std::string prefix, std::string_view segment) {
  if (prefix.empty())
    return std::string(segment);
  return prefix + "::" + std::string(segment);
}

std::string import_path_unrooted(std::string path) {
  return path.starts_with("::") ? path.substr(2) : path;
}

void collect_imports(TSNode node, const std::string& prefix, std::string_view source,
                     std::vector<Imported>& out) {
  if (kind_is(node, "identifier")) {
    out.push_back({import_path_unrooted(import_path_joined(prefix, node_string(node, source))),
                   node_string(node, source)});
  } else if (kind_is(node, "scoped_identifier")) {
    if (const auto name = node_field_text(node, "name", source))
      out.push_back({import_path_unrooted(import_path_joined(prefix, node_string(node, source))),
                     std::string(*name)});
  } else if (kind_is(node, "use_as_clause")) {
    const auto path = lang::field_child(node, "path");
    const auto alias = node_field_text(node, "alias", source);
    if (path && alias)
      out.push_back({import_path_unrooted(import_path_joined(prefix, node_string(*path, source))),
                     std::string(*alias)});
  } else if (kind_is(node, "use_wildcard")) {
    std::string text = node_string(node, source);
    if (text.ends_with("*"))
      text.resize(text.size() - 1);
    if (text.ends_with("::"))
      text.resize(text.size() - 2);
    out.push_back({import_path_unrooted(import_path_joined(prefix, text)), ""});
  } else if (kind_is(node, "use_list")) {
    for (const TSNode child : lang::named_children(node))
      collect_imports(child, prefix, source, out);
  } else if (kind_is(node, "scoped_use_list")) {
    const auto path = lang::field_child(node, "path");
    const std::string inner =
        path ? import_path_joined(prefix, node_string(*path, source)) : prefix;
    if (const auto list = lang::field_child(node, "list"))
      collect_imports(*list, inner, source, out);
  }
}

// The crate of a two-segment path `crate::macro`, where `macro` is `name`.
std::optional<std::string_view> macro_path_crate(std::string_view path, std::string_view macro) {
  const std::size_t colons = path.find("::");
  if (colons == std::string_view::npos || path.substr(colons + 2) != macro)
    return std::nullopt;
  return path.substr(0, colons);
}

// The (crate, macro) pairs of the table that the `use` declarations and `#[macro_use] extern
// crate`s in scope at `at` could make the bare name `name` mean. An import of the name itself
// hides a glob; a module's own imports are all it sees of `use`s, but a crate root's
// `#[macro_use] extern crate` reaches every module below it in the file.
std::vector<const RustCrateMacro*> imported_candidates(TSNode at, std::string_view name,
                                                       std::string_view source) {
  std::vector<const RustCrateMacro*> named;
  std::vector<const RustCrateMacro*> globbed;
  const auto add = [](std::vector<const RustCrateMacro*>& to, const RustCrateMacro* macro) {
    if (macro && std::find(to.begin(), to.end(), macro) == to.end())
      to.push_back(macro);
  };
  bool module_left = false;
  for (TSNode scope = ts_node_parent(at); !ts_node_is_null(scope); scope = ts_node_parent(scope)) {
    const bool source_file = kind_is(scope, "source_file");
    if (!source_file && !kind_is(scope, "block") && !kind_is(scope, "declaration_list"))
      continue;
    for (const TSNode item : lang::named_children(scope)) {
      if (kind_is(item, "use_declaration") && !module_left) {
        std::vector<Imported> imports;
        if (const auto argument = lang::field_child(item, "argument"))
          collect_imports(*argument, "", source, imports);
        for (const Imported& import : imports) {
          if (import.name.empty()) {
            add(globbed, rust_crate_macro(import.path, name));
          } else if (import.name == name) {
            const std::size_t colons = import.path.rfind("::");
            const std::string_view original =
                colons == std::string::npos ? std::string_view()
                                            : std::string_view(import.path).substr(colons + 2);
            if (const auto crate = macro_path_crate(import.path, original))
              add(named, rust_crate_macro(*crate, original));
            else
              named.push_back(nullptr); // the name means something the table does not know
          }
        }
      } else if (source_file && kind_is(item, "extern_crate_declaration") &&
                 rust_has_outer_attribute(item, "macro_use", source)) {
        if (const auto crate = node_field_text(item, "name", source))
          add(globbed, rust_crate_macro(*crate, name));
      }
    }
    // An inline `mod` sees none of its parent's imports.
    if (kind_is(scope, "declaration_list") && kind_is(ts_node_parent(scope), "mod_item"))
      module_left = true;
  }
  return named.empty() ? globbed : named;
}

} // namespace

const RustCrateMacro* rust_crate_macro(std::string_view crate, std::string_view name) {
  const auto* found =
      std::find_if(std::begin(kRustCrateMacros), std::end(kRustCrateMacros),
                   [&](const RustCrateMacro& m) { return m.crate == crate && m.name == name; });
  return found == std::end(kRustCrateMacros) ? nullptr : found;
}

const RustCrateMacro* rust_resolved_crate_macro(TSNode at, std::string_view path,
                                                std::string_view name, std::string_view source,
                                                const RustMacroResolution& resolution) {
  if (resolution.declarations == nullptr)
    return nullptr;
  const RustCrateMacro* macro = nullptr;
  if (!path.empty()) {
    if (path.starts_with("::"))
      path.remove_prefix(2);
    macro = rust_crate_macro(path, name);
  } else {
    const auto candidates = imported_candidates(at, name, source);
    if (candidates.size() == 1)
      macro = candidates.front();
  }
  if (macro == nullptr ||
      !resolution.declarations->rust_dependency_macro_usable(resolution.path, macro->crate, name))
    return nullptr;
  return macro;
}

const RustCrateMacro* rust_invoked_crate_macro(TSNode invocation, std::string_view source,
                                               const RustMacroResolution& resolution) {
  const auto macro = lang::field_child(invocation, "macro");
  if (!macro)
    return nullptr;
  if (kind_is(*macro, "scoped_identifier")) {
    const auto name = node_field_text(*macro, "name", source);
    const auto path = lang::field_child(*macro, "path");
    // `::quote::quote!` has no path node: the root is spelt before the name.
    const std::string spelled = node_string(*macro, source);
    const std::string written =
        path ? node_string(*path, source)
             : (spelled.starts_with("::") && name ? std::string("::") : std::string());
    if (!name || written.empty())
      return nullptr;
    return rust_resolved_crate_macro(invocation, written, *name, source, resolution);
  }
  return rust_resolved_crate_macro(invocation, "", node_text(*macro, source).value_or(""), source,
                                   resolution);
}

TSNode rust_invocation_around(TSNode token) {
  TSNode tree = ts_node_parent(token);
  while (!ts_node_is_null(tree) && kind_is(tree, "token_tree"))
    tree = ts_node_parent(tree);
  return !ts_node_is_null(tree) && kind_is(tree, "macro_invocation") ? tree : TSNode{};
}

bool rust_quoted_at(TSNode root, std::uint64_t at, std::string_view source,
                    const RustMacroResolution& resolution) {
  const auto byte = static_cast<std::uint32_t>(at);
  const TSNode token = ts_node_descendant_for_byte_range(root, byte, byte);
  if (ts_node_is_null(token) || !kind_is(ts_node_parent(token), "token_tree"))
    return false;
  const TSNode invocation = rust_invocation_around(token);
  if (ts_node_is_null(invocation))
    return false;
  const RustCrateMacro* macro = rust_invoked_crate_macro(invocation, source, resolution);
  return macro && macro->arguments == RustMacroArguments::Quoted;
}

std::vector<TSNode> rust_quoted_evaluated_tokens(TSNode invocation, std::string_view source) {
  const auto macro = lang::field_child(invocation, "macro");
  const std::string spelled = macro ? node_string(*macro, source) : std::string();
  const auto arguments = lang::first_named_child_of_kind(invocation, "token_tree");
  if (!spelled.ends_with("_spanned") || !arguments)
    return {};
  std::vector<TSNode> tokens;
  const std::vector<TSNode> children = lang::all_children(*arguments);
  // Between the opening bracket and the first `=>`.
  for (std::size_t i = 1; i + 1 < children.size(); ++i) {
    if (node_text(children[i], source) == "=>")
      return tokens;
    tokens.push_back(children[i]);
  }
  return tokens; // no `=>`: the invocation does not compile, and all of it counts
}

bool rust_quoted_plain_token(TSNode token, std::string_view source,
                             const RustMacroResolution& resolution) {
  if (!kind_is(ts_node_parent(token), "token_tree"))
    return false;
  const TSNode invocation = rust_invocation_around(token);
  if (ts_node_is_null(invocation))
    return false;
  const RustCrateMacro* macro = rust_invoked_crate_macro(invocation, source, resolution);
  return macro && macro->arguments == RustMacroArguments::Quoted &&
         rust_quoted_use(token, invocation, source) == RustQuotedUse::None;
}

RustQuotedUse rust_quoted_use(TSNode token, TSNode invocation, std::string_view source) {
  for (const TSNode evaluated : rust_quoted_evaluated_tokens(invocation, source))
    if (ts_node_start_byte(evaluated) <= ts_node_start_byte(token) &&
        ts_node_end_byte(token) <= ts_node_end_byte(evaluated))
      return RustQuotedUse::Value;
  if (!kind_is(token, "identifier") && !kind_is(token, "self"))
    return RustQuotedUse::None;
  const TSNode before = ts_node_prev_sibling(token);
  if (ts_node_is_null(before) || node_text(before, source) != "#")
    return RustQuotedUse::None;
  // Inside `#( .. )` the interpolated variable is iterated, which may consume it.
  for (TSNode tree = ts_node_parent(token); kind_is(tree, "token_tree");
       tree = ts_node_parent(tree)) {
    const TSNode pound = ts_node_prev_sibling(tree);
    if (!ts_node_is_null(pound) && node_text(pound, source) == "#" &&
        kind_is(ts_node_parent(tree), "token_tree"))
      return RustQuotedUse::Value;
  }
  return RustQuotedUse::Borrowed;
}

} // namespace kovrix::core::refactor
