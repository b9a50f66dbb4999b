/*
 * Reads each copy's statements and gathers the names they mention, the macros they invoke, and
 * whether they call a method, read `self` or may be left through a macro. One walk per statement
 * does this, handing each macro invocation on to a check of its own. Macro arguments and the
 * bodies of `macro_rules!` are plain tokens to the parser, so they are judged by token text and
 * neighbours instead of by node kinds. A macro whose definition cannot be settled counts as one
 * that may leave.
 */
#include "core/refactor/rust_scope_facts.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <array>

namespace kovrix::core::refactor {

namespace {

using lang::kind_is;
using SV = std::string_view;

// Gives an empty string when the node has no text, so comparisons with a keyword simply fail.
std::string text_of(TSNode node, std::string_view source) {
  return std::string(node_text(node, source).value_or(""));
}

// Macros of the standard library that expand to no `return`, `break`, `continue` or `?` of
// their own: what leaves the copy through them is only what their arguments hold.
constexpr std::array<SV, 35> kStayingMacros = {"format",
                                               "format_args",
                                               "print",
                                               "println",
                                               "eprint",
                                               "eprintln",
                                               "write",
                                               "writeln",
                                               "panic",
                                               "assert",
                                               "assert_eq",
                                               "assert_ne",
                                               "debug_assert",
                                               "debug_assert_eq",
                                               "debug_assert_ne",
                                               "vec",
                                               "matches",
                                               "unreachable",
                                               "unimplemented",
                                               "todo",
                                               "concat",
                                               "stringify",
                                               "line",
                                               "column",
                                               "file",
                                               "module_path",
                                               "cfg",
                                               "env",
                                               "option_env",
                                               "include_str",
                                               "include_bytes",
                                               "dbg",
                                               "compile_error",
                                               "const_format_args",
                                               "format_args_nl"};

bool is_std_path(std::string_view path) {
  return path.empty() || path == "std" || path == "core" || path == "alloc" || path == "::std" ||
         path == "::core" || path == "::alloc";
}

// Whether a token tree holds a token that leaves the code around it: `return`, `break`,
// `continue`, or a `?` that is not the repetition operator of a `$( ... )?` group.
bool leaves_through_tokens(TSNode tree, std::string_view source) {
  // Visits unnamed tokens too, since keywords and punctuation are not named nodes, and looks only
  // at leaves.
  bool found = false;
  lang::walk_tree(
      tree, [](TSNode n) { return lang::all_children(n); },
      [&](TSNode node) {
        if (ts_node_child_count(node) != 0)
          return lang::Walk::Descend;
        const std::string text = text_of(node, source);
        if (text == "return" || text == "break" || text == "continue") {
          found = true;
        } else if (text == "?") {
          // In `load(x)?` the group `(x)` follows `load`, not `$`, so the `?` is the operator that
          // returns early. A `?` with no group before it counts the same way.
          const TSNode group = ts_node_prev_sibling(node);
          const TSNode dollar = ts_node_is_null(group) ? group : ts_node_prev_sibling(group);
          found = !(kind_is(group, "token_tree") && !ts_node_is_null(dollar) &&
                    text_of(dollar, source) == "$");
        }
        return found ? lang::Walk::Stop : lang::Walk::Skip;
      });
  return found;
}

// Expects a node that is not null; any node of the file leads to the same root.
TSNode root_of(TSNode node) {
  while (!ts_node_is_null(ts_node_parent(node)))
    node = ts_node_parent(node);
  return node;
}

// Whether the file's one `macro_rules! name` expands to nothing that leaves its caller and
// invokes no macro but the standard library's staying ones and itself.
bool file_macro_stays(TSNode any_node, std::string_view name, std::string_view source) {
  std::vector<TSNode> definitions;
  lang::walk_named(root_of(any_node), [&](TSNode node) {
    if (kind_is(node, "macro_definition")) {
      if (node_field_text(node, "name", source) == name)
        definitions.push_back(node);
      // A definition's own body is not searched for further definitions.
      return lang::Walk::Skip;
    }
    return lang::Walk::Descend;
  });
  // With none, the macro comes from elsewhere; with several, which one applies depends on where
  // the invocation stands. Neither case is decided here, so both count as may leave.
  if (definitions.size() != 1)
    return false;
  // Which rule an invocation matches is not worked out, so every rule has to stay, and one without
  // a readable right side fails.
  bool stays = true;
  for (const TSNode rule : lang::named_children(definitions.front())) {
    if (!kind_is(rule, "macro_rule"))
      continue;
    const auto right = lang::field_child(rule, "right");
    if (!right || leaves_through_tokens(*right, source)) {
      stays = false;
      break;
    }
    // `name!` inside the expansion: another macro, which must be a staying one or itself.
    lang::walk_tree(
        *right, [](TSNode n) { return lang::all_children(n); },
        [&](TSNode node) {
          if (ts_node_child_count(node) != 0)
            return lang::Walk::Descend;
          const TSNode bang = ts_node_next_sibling(node);
          if (!ts_node_is_null(bang) && text_of(bang, source) == "!" &&
              kind_is(node, "identifier")) {
            const std::string called = text_of(node, source);
            // The macro's own name is let through without another look, so recursion in a macro
            // cannot loop here. Another macro of the same file is not followed: calling it makes
            // the answer false.
            if (called != name && std::find(kStayingMacros.begin(), kStayingMacros.end(), called) ==
                                      kStayingMacros.end())
              stays = false;
          }
          return stays ? lang::Walk::Skip : lang::Walk::Stop;
        });
    if (!stays)
      break;
  }
  return stays;
}

void note_macro(TSNode invocation, std::string_view source, RustScopeFacts& facts) {
  const auto macro = lang::field_child(invocation, "macro");
  if (!macro)
    return;
  std::string name = text_of(*macro, source);
  // For `std::vec` the name is `std::vec`, the last segment `vec` and the path `std`; for a plain
  // `ok` the name and last segment are the same and the path is empty.
  std::string last = name;
  std::string path;
  if (kind_is(*macro, "scoped_identifier")) {
    last = node_field_text(*macro, "name", source).value_or("");
    path = std::string(node_field_text(*macro, "path", source).value_or(""));
  }
  // The name and the method call are noted before the early return below, because they are wanted
  // from each invocation, while `macro_may_leave` keeps only the first finding.
  facts.macros.push_back(name);
  if (last == "write" || last == "writeln")
    facts.calls_method = true;
  if (facts.macro_may_leave)
    return;
  // `std::println` passes by path and name. A plain `ok` has an empty path but is not in the list,
  // so the file's definition decides. `other::println` fails the path test and, having a path, is
  // not looked up in the file: it may leave.
  const bool staying = is_std_path(path) && std::find(kStayingMacros.begin(), kStayingMacros.end(),
                                                      last) != kStayingMacros.end();
  if (!staying && !(path.empty() && file_macro_stays(invocation, last, source))) {
    facts.macro_may_leave = name + "!";
    return;
  }
  // A staying macro still runs its arguments in the copy: `println!("{}", f()?)` can return from
  // it, though `println` alone cannot.
  for (const TSNode child : lang::named_children(invocation)) {
    if (!kind_is(child, "token_tree"))
      continue;
    if (leaves_through_tokens(child, source)) {
      facts.macro_may_leave = name + "! (its arguments leave the copy)";
      return;
    }
    // A macro invoked among the arguments (`vec![ok!(x)]`) is not parsed as one: `name !`.
    lang::walk_tree(
        child, [](TSNode n) { return lang::all_children(n); },
        [&](TSNode node) {
          if (ts_node_child_count(node) != 0)
            return lang::Walk::Descend;
          const TSNode bang = ts_node_next_sibling(node);
          if (kind_is(node, "identifier") && !ts_node_is_null(bang) &&
              text_of(bang, source) == "!") {
            const std::string inner = text_of(node, source);
            if (std::find(kStayingMacros.begin(), kStayingMacros.end(), inner) ==
                    kStayingMacros.end() &&
                !file_macro_stays(invocation, inner, source))
              facts.macro_may_leave = inner + "!";
          }
          return facts.macro_may_leave ? lang::Walk::Stop : lang::Walk::Skip;
        });
  }
}

void note_names(TSNode statement, std::string_view source, RustScopeFacts& facts) {
  lang::walk_tree(
      statement, [](TSNode n) { return lang::all_children(n); },
      [&](TSNode node) {
        // The walk still descends into the invocation afterwards, so the macro's name and those in
        // its arguments reach `names` as well.
        if (kind_is(node, "macro_invocation"))
          note_macro(node, source, facts);
        if (kind_is(node, "call_expression"))
          if (const auto callee = lang::field_child(node, "function");
              callee && kind_is(*callee, "field_expression"))
            facts.calls_method = true;
        if (kind_is(node, "self")) {
          // A `self` below a nested function is that function's own receiver. One `self` outside
          // such functions is enough, and later ones cannot clear the flag.
          bool nested = false;
          for (TSNode up = ts_node_parent(node); !ts_node_is_null(up) && !ts_node_eq(up, statement);
               up = ts_node_parent(up))
            nested = nested || kind_is(up, "function_item");
          facts.reads_self = facts.reads_self || !nested;
        }
        const bool name_kind = kind_is(node, "identifier") || kind_is(node, "type_identifier") ||
                               kind_is(node, "lifetime") ||
                               (ts_node_child_count(node) == 0 && text_of(node, source) == "Self");
        if (!name_kind)
          return lang::Walk::Descend;
        const TSNode parent = ts_node_parent(node);
        if (kind_is(parent, "scoped_identifier") || kind_is(parent, "scoped_type_identifier")) {
          // Of `a::f` only `f` is dropped; `a` is the path's start and must be visible wherever
          // the helper goes, so it is kept.
          const auto member = lang::field_child(parent, "name");
          if (member && ts_node_eq(*member, node))
            return lang::Walk::Skip;
        }
        // Tokens form no path or field nodes, so the token before decides: in `x.len()` the `x` is
        // kept and `len` skipped. Outside macros, field names have a node kind of their own and
        // never get this far.
        if (kind_is(parent, "token_tree")) {
          const TSNode before = ts_node_prev_sibling(node);
          if (!ts_node_is_null(before) && (kind_is(before, ".") || kind_is(before, "::"))) {
            // `x.m(..)` among a macro's arguments calls a method.
            const TSNode after = ts_node_next_sibling(node);
            // The group after the name must open with `(`: `x.v[0]` is followed by a `[` group and
            // only reads a field.
            if (kind_is(before, ".") && !ts_node_is_null(after) && kind_is(after, "token_tree") &&
                ts_node_child_count(after) > 0 && kind_is(ts_node_child(after, 0), "("))
              facts.calls_method = true;
            return lang::Walk::Skip;
          }
        }
        facts.names.insert(text_of(node, source));
        // Skipping the children matters for a lifetime: `'a` is entered whole, and the `a` inside
        // it is not taken for a variable.
        return lang::Walk::Skip;
      });
}

} // namespace

// All statements add to the same facts, in order, so `macro_may_leave` names the first such macro
// of the whole copy. A copy without statements gets the default facts.
RustScopeFacts rust_scope_facts(const MergeSite& site, std::string_view source) {
  RustScopeFacts facts;
  for (const TSNode statement : site.statements)
    note_names(statement, source, facts);
  return facts;
}

// The result at an index belongs to the site at that index, and copies share no facts with each
// other.
std::vector<RustScopeFacts> rust_scope_facts(std::span<const MergeSite> sites,
                                             std::string_view source) {
  std::vector<RustScopeFacts> facts;
  facts.reserve(sites.size());
  for (const MergeSite& site : sites)
    facts.push_back(rust_scope_facts(site, source));
  return facts;
}

} // namespace kovrix::core::refactor
