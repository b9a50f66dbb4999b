/*
 * Answers, over a raw tree-sitter parse, the questions that decide whether statements can move
 * into a helper: which names they read from outside, which of their own names are read later, what
 * they write and how control leaves them. The name questions share one scoped walk, driven by the
 * language's tables, whose state lives in a FreeVariableWalk that needs a base scope before it
 * runs. free_variables, span_declarations, site_free_variables and bound_before each take a
 * different part of that walk's result. The escape, write and exit checks make their own passes
 * over the tree and report a reason or a node kind, or nothing when they find no obstacle.
 */
#include "core/refactor/tree_helpers.h"

#include "core/base/text.h"
#include "core/lang/raw_tree.h"
#include "core/lang/shared.h"
#include "core/refactor/csharp/helper_facts.h"
#include "core/refactor/rust/bindings.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace kovrix::core::refactor {

namespace {

bool contains(lang::KindList list, std::string_view kind) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}

std::string_view kind_of(TSNode node) {
  return ts_node_type(node);
}

// The first entry of a matching kind wins, and the returned pointer borrows the table behind the
// span, so it must not outlive that table.
template <typename Entry>
const Entry* entry_for(std::span<const Entry> entries, std::string_view kind) {
  const auto it =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.kind == kind; });
  return it == entries.end() ? nullptr : &*it;
}

// One step of a walk, run in the order the recursive description of the walk would run it.
struct Task {
  // Walk, Declare and Bind use `node`, PushScope uses `scope_kind`, SetSkip uses `skip`, and
  // PopScope uses no operand. A field that an operation does not use stays at its default.
  enum class Op : std::uint8_t { Walk, Declare, Bind, PushScope, PopScope, SetSkip };
  Op op;
  TSNode node{};
  std::string_view scope_kind{};
  lang::KindList skip{};
};

// Runs the walk with a stack of pending tasks instead of native recursion: each expansion lists
// its tasks in execution order and pushes them reversed, so the next one is on top. Scope pushes
// and pops and the saving of `binder_skip_kinds` are tasks too, which keeps them in step with the
// walks they bracket.
class FreeVariableTaskRunner {
public:
  FreeVariableTaskRunner(FreeVariableWalk& walk, std::string_view source,
                         const RefactorTables& tables)
      : walk_(walk), source_(source), tables_(tables) {}

  void run(std::span<const Task> first) {
    push_all(first);
    while (!stack_.empty()) {
      // The task is copied out before it is popped, because the expansions below push onto the
      // same vector and may reallocate it.
      const Task task = stack_.back();
      stack_.pop_back();
      switch (task.op) {
      case Task::Op::Walk:
        expand_walk(task.node);
        break;
      case Task::Op::Declare:
        expand_declare(task.node);
        break;
      case Task::Op::Bind:
        bind_leaf(task.node);
        break;
      case Task::Op::PushScope:
        // An empty scope kind is stored as no kind at all. bind never passes over such a frame,
        // which is what branch blocks rely on.
        walk_.scopes.push_back(ScopeFrame{{},
                                          task.scope_kind.empty()
                                              ? std::nullopt
                                              : std::optional<std::string_view>(task.scope_kind)});
        break;
      case Task::Op::PopScope:
        walk_.scopes.pop_back();
        break;
      case Task::Op::SetSkip:
        walk_.binder_skip_kinds = task.skip;
        break;
      }
    }
  }

private:
  // For tasks A, B, C the stack receives C, B, A, so A is popped first. Whatever A pushes lands
  // above B, so A's whole subtree is finished before B starts, just as with recursion.
  void push_all(std::span<const Task> tasks) {
    stack_.insert(stack_.end(), tasks.rbegin(), tasks.rend());
  }

  static Task walk_task(TSNode node) { return Task{Task::Op::Walk, node}; }
  static Task declare_task(TSNode node) { return Task{Task::Op::Declare, node}; }

  // The order of the tests decides what happens to a kind listed in several tables: opaque kinds
  // are dropped with everything below them, then come branch blocks, lambda scopes, binding sites
  // and finally plain identifiers. A node that matches none of them only passes the walk on to its
  // named children, in source order.
  void expand_walk(TSNode node) {
    const std::string_view kind = kind_of(node);
    if (contains(tables_.identifier_tables.opaque_kinds, kind))
      return;
    std::vector<Task> tasks;
    if (walk_.branch_scopes && contains(tables_.scope_tables.branch_block_kinds, kind)) {
      // Bindings of a block that may not run stay inside it (the frame has no lambda kind, so
      // scope-skipping binders still bind into it).
      tasks.push_back(Task{Task::Op::PushScope, {}, {}});
      for (const TSNode child : lang::named_children(node))
        tasks.push_back(walk_task(child));
      tasks.push_back(Task{Task::Op::PopScope});
    } else if (const auto* scope = entry_for(tables_.scope_tables.lambda_scopes, kind)) {
      expand_lambda_scope(node, *scope, tasks);
    } else if (const auto* site = entry_for(tables_.binding_sites, kind)) {
      expand_binding_site(node, *site, tasks);
    } else if (contains(tables_.identifier_tables.identifier_kinds, kind)) {
      // A read is resolved at once instead of being queued, so it sees exactly the scopes open at
      // this point of the walk.
      read_identifier(node);
      return;
    } else if (kind == "string_literal" && is_in_token_run(node)) {
      read_format_captures(node);
      return;
    } else {
      for (const TSNode child : lang::named_children(node))
        tasks.push_back(walk_task(child));
    }
    push_all(tasks);
  }

  // The tasks run in a fixed order: own name, scope opened, parameters, remaining children, scope
  // closed. Declaring parameters before the scope is pushed would leak them to the surrounding
  // code, and walking the body before them would report each parameter as free.
  void expand_lambda_scope(TSNode node, const lang::LambdaScope& scope, std::vector<Task>& tasks) {
    // A local function's or class's own name is bound where it is defined, outside its scope.
    if (scope.name_field)
      if (const auto name = lang::field_child(node, *scope.name_field))
        tasks.push_back(declare_task(*name));
    tasks.push_back(Task{Task::Op::PushScope, {}, scope.kind});
    if (scope.parameters_field)
      if (const auto parameters = lang::field_child(node, *scope.parameters_field))
        tasks.push_back(declare_task(*parameters));
    // Some forms write the binder after the expression that reads it, as Python does in `[x * 2
    // for x in xs]`. Kinds in first_walked_kinds are walked ahead of their siblings so that such a
    // name is already bound when it is read.
    std::vector<TSNode> first;
    std::vector<TSNode> rest;
    for (const auto& child : children_with_fields(node)) {
      // The check that the child has a field is needed because two empty optionals compare equal:
      // without it, a scope with no parameters field would lose every child that has no field.
      if (child.field && (child.field == scope.parameters_field || child.field == scope.name_field))
        continue;
      (contains(scope.first_walked_kinds, kind_of(child.node)) ? first : rest)
          .push_back(child.node);
    }
    for (const TSNode child : first)
      tasks.push_back(walk_task(child));
    for (const TSNode child : rest)
      tasks.push_back(walk_task(child));
    tasks.push_back(Task{Task::Op::PopScope});
  }

  // The initialiser is walked before the name is bound, and bodies after it. In `let x = x + 1`
  // the right-hand `x` is therefore still the outer one, while in `for x in xs { f(x) }` the `x`
  // in the body is the loop's own.
  void expand_binding_site(TSNode node, const lang::BindingSite& site, std::vector<Task>& tasks) {
    std::vector<TSNode> deferred;
    if (site.name_field) {
      for (const auto& child : children_with_fields(node)) {
        if (child.field == site.name_field)
          continue;
        if (child.field && (*child.field == "body" || contains(site.deferred_fields, *child.field)))
          deferred.push_back(child.node);
        else
          tasks.push_back(walk_task(child.node));
      }
    }
    // Certain binders place their name outside the scope they stand in, as Python's `:=` does
    // within a comprehension. The skip list applies only while the pattern is declared; tasks
    // queued by the pattern sit above the restoring task and so finish before it.
    const auto* skipping = entry_for(tables_.scope_tables.scope_skipping_binders, kind_of(node));
    tasks.push_back(Task{Task::Op::SetSkip,
                         {},
                         {},
                         skipping != nullptr ? skipping->skipped_scope_kinds : lang::KindList{}});
    if (!site.name_field)
      tasks.push_back(declare_task(node));
    else if (const auto pattern = lang::field_child(node, *site.name_field))
      tasks.push_back(declare_task(*pattern));
    // Every task restores what it changes, so the value now is the one to restore.
    tasks.push_back(Task{Task::Op::SetSkip, {}, {}, walk_.binder_skip_kinds});
    for (const TSNode child : deferred)
      tasks.push_back(walk_task(child));
  }

  bool is_in_token_run(TSNode node) const {
    const TSNode parent = ts_node_parent(node);
    return !ts_node_is_null(parent) &&
           contains(tables_.identifier_tables.token_run_kinds, kind_of(parent));
  }

  // A format string in a macro's arguments reads the names it captures: "{total}" or
  // "{total:>8}" ("{{" is a brace, "{0}" a position).
  void read_format_captures(TSNode literal) {
    // Text that lies outside the source or is not valid UTF-8 yields no captures.
    const auto text = node_text(literal, source_);
    if (!text)
      return;
    const auto is_name_char = [](char c) { return text::is_word_char(c); };
    for (std::size_t at = 0; at < text->size(); ++at) {
      if ((*text)[at] != '{')
        continue;
      if (at + 1 < text->size() && (*text)[at + 1] == '{') {
        ++at;
        continue;
      }
      // Traced on `"{total:>8}"` with its opening quote at index 0: `{` is at 1, `end` stops at
      // the colon at 7, and the name is the 5 characters from index 2. The name counts only if a
      // closing brace or a colon follows it, so `{` followed by ordinary text reads nothing.
      std::size_t end = at + 1;
      while (end < text->size() && is_name_char((*text)[end]))
        ++end;
      const std::string_view name = text->substr(at + 1, end - at - 1);
      if (!name.empty() && !(name[0] >= '0' && name[0] <= '9') && end < text->size() &&
          ((*text)[end] == '}' || (*text)[end] == ':'))
        read_name(std::string(name), literal);
      // The loop increment moves on to `end` itself, so a brace that stops the scan is still
      // examined as a possible new capture.
      at = end - 1;
    }
  }

  // Field names, path segments and similar positions are filtered out first; otherwise the `b` of
  // `a.b` would be taken for a variable.
  void read_identifier(TSNode node) {
    if (is_non_value_identifier(node, tables_.identifier_tables))
      return;
    const auto view = node_text(node, source_);
    if (!view)
      return;
    read_name(std::string(*view), node);
  }

  // With record_reads set, a read is logged before the scope test, so bound names and repeated
  // reads are in `reads` too. A name found in any open scope is not free. The others enter
  // free_names once, in the order of their first read, which the linear search preserves.
  void read_name(std::string name, TSNode reader) {
    if (walk_.record_reads)
      walk_.reads.emplace_back(name, reader);
    for (const auto& scope : walk_.scopes)
      if (scope.names.contains(name))
        return;
    if (std::find(walk_.free_names.begin(), walk_.free_names.end(), name) != walk_.free_names.end())
      return;
    walk_.free_names.push_back(std::move(name));
  }

  void expand_declare(TSNode node) {
    const std::string_view kind = kind_of(node);
    std::vector<Task> tasks;
    // A language with its own pattern splitter bypasses the generic rules below entirely. Parts
    // that do not bind are walked as reads, and the parts run in the order the splitter lists
    // them.
    if (tables_.pattern_parts != nullptr) {
      for (const PatternPart& part : tables_.pattern_parts(node, source_))
        tasks.push_back(part.binds ? Task{Task::Op::Bind, part.node} : walk_task(part.node));
      push_all(tasks);
      return;
    }
    // Assigning to a member or an element reads the object and binds nothing.
    if (kind == "member_access_expression" || kind == "attribute" || kind == "subscript") {
      for (const TSNode child : lang::named_children(node))
        tasks.push_back(walk_task(child));
    } else if (ts_node_named_child_count(node) > 0) {
      // Children are declared unless their field marks a use. In a Python parameter `a: T = d`,
      // the type `T` and the default `d` are read while `a` is bound.
      for (const auto& child : children_with_fields(node)) {
        // A match arm's guard (`Some(x) if x > limit`) reads, after the pattern has bound.
        const bool use =
            child.field &&
            (*child.field == "type" || *child.field == "value" || *child.field == "default" ||
             *child.field == "return_type" || *child.field == "condition");
        tasks.push_back(use ? walk_task(child.node) : declare_task(child.node));
      }
    } else {
      // A leaf of any other kind, such as a literal inside a pattern, binds nothing.
      if (contains(tables_.identifier_tables.identifier_kinds, kind) ||
          contains(tables_.identifier_tables.implicit_binding_kinds, kind))
        bind_leaf(node);
      return;
    }
    push_all(tasks);
  }

  // The name goes into every_bound_name as well as into a scope. The first survives when scopes
  // are popped, which lets site_free_variables ask what a function binds anywhere.
  void bind_leaf(TSNode leaf) {
    if (const auto name = node_text(leaf, source_)) {
      walk_.every_bound_name.insert(std::string(*name));
      bind(std::string(*name));
    }
  }

  // The search goes from the innermost scope outwards and stops at the first one that may hold the
  // name. If a comprehension's frame lies on top of a frame without a kind and the skip list names
  // the comprehension, the name lands in the lower frame. With an empty skip list the innermost
  // scope takes it.
  void bind(std::string name) {
    const auto skip = walk_.binder_skip_kinds;
    for (auto it = walk_.scopes.rbegin(); it != walk_.scopes.rend(); ++it) {
      if (skip.empty() || !it->kind || !contains(skip, *it->kind)) {
        it->names.insert(std::move(name));
        return;
      }
    }
  }

  FreeVariableWalk& walk_;
  std::string_view source_;
  const RefactorTables& tables_;
  // Pending tasks, with the next one at the back. The stack is empty again when run returns.
  std::vector<Task> stack_;
};

// Unreadable text counts as not being in the set.
bool text_in(TSNode node, std::string_view source, const std::unordered_set<std::string>& names) {
  const auto text = node_text(node, source);
  return text && names.contains(std::string(*text));
}

std::string escaping_local(std::string_view name) {
  return "local `" + std::string(name) + "` declared inside the span is read after it";
}

// A nested function outside the span that reads, or redeclares the scope of, a name the span
// declares: it may run after the span.
std::optional<std::string> nested_scope_reason(TSNode nested, std::string_view source,
                                               const RefactorTables& tables,
                                               const std::unordered_set<std::string>& declared) {
  // The free-variable pass respects the nested function's own parameters and locals, so a function
  // that merely reuses the name for itself is not reported.
  for (const auto& name : free_variables(std::span<const TSNode>(&nested, 1), source, tables))
    if (declared.contains(name))
      return escaping_local(name);
  std::optional<std::string> reason;
  // A nested function that only assigns to a name after `nonlocal x` need not read it, so the pass
  // above could miss it. This second pass looks for the declared names directly among the children
  // of such declarations.
  lang::walk_named(nested, [&](TSNode node) {
    if (!lang::kind_in(node, tables.scope_tables.scope_declaration_kinds))
      return lang::Walk::Descend;
    for (const TSNode child : lang::named_children(node))
      if (text_in(child, source, declared)) {
        reason = escaping_local(*node_text(child, source));
        return lang::Walk::Stop;
      }
    return lang::Walk::Descend;
  });
  return reason;
}

// With `read_after`, a local read after the site is added to it rather than refused: the caller
// can hand it back. Reads in a loop around the site or in a nested function stay refusals.
std::optional<std::string> escaping_reason_of(const MergeSite& site, SiteRange span,
                                              std::span<const SiteRange> all_spans,
                                              std::string_view source, const RefactorTables& tables,
                                              std::unordered_set<std::string>* read_after) {
  // Only names still bound at the level of the span are considered; those confined to a lambda
  // inside it cannot be seen from outside.
  const auto declared = span_declarations(site.statements, source, tables);
  if (declared.empty())
    return std::nullopt;
  const auto& scopes = tables.scope_tables;
  // The search covers the enclosing function, or the enclosing scope for code at module level. The
  // climb through surrounding loops stops at the same node, so a loop outside the function is not
  // considered.
  const TSNode root = site.enclosing_function.value_or(site.enclosing_scope);
  // A loop around the site runs it again: its statements before the site read, in the next
  // pass, what the site bound in this one.
  if (!site.statements.empty() && !scopes.loop_kinds.empty())
    for (TSNode loop = ts_node_parent(site.statements.front());
         !ts_node_is_null(loop) && !ts_node_eq(loop, root); loop = ts_node_parent(loop)) {
      if (!lang::kind_in(loop, scopes.loop_kinds))
        continue;
      std::optional<std::string> reason;
      // The whole loop is searched, including its header and the statements after the site. A read
      // after the site but inside the loop is therefore refused even when `read_after` is given.
      lang::walk_named(loop, [&](TSNode node) {
        if (lies_inside_any(node, all_spans))
          return lang::Walk::Skip;
        if (lang::kind_in(node, tables.identifier_tables.identifier_kinds) &&
            !is_non_value_identifier(node, tables.identifier_tables) &&
            text_in(node, source, declared)) {
          reason = escaping_local(*node_text(node, source));
          return lang::Walk::Stop;
        }
        return lang::Walk::Descend;
      });
      if (reason)
        return reason;
    }
  // Later siblings are visited first, because children are pushed in source order and popped from
  // the back. That affects which name a refusal mentions when several escape, but not the set
  // collected in `read_after`.
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    // Reads inside a copy are the copies' own business, this one's or another's.
    if (lies_inside_any(node, all_spans))
      continue;
    const std::uint64_t start = ts_node_start_byte(node);
    const std::uint64_t end = ts_node_end_byte(node);
    // Only functions wholly before or after the span are treated as nested ones; a function that
    // contains the span is searched through instead. For a span of [100,200), a function at
    // [20,60) is checked on its own, and one at [50,250) is descended into.
    if ((end <= span.start_byte || start >= span.end_byte) &&
        lang::kind_in(node, scopes.nested_scope_kinds)) {
      if (auto reason = nested_scope_reason(node, source, tables, declared))
        return reason;
      // A nested function that passed the check is not entered, since an equal name inside it
      // belongs to its own scope and would be mistaken for a read.
      continue;
    }
    if (start >= span.end_byte && lang::kind_in(node, tables.identifier_tables.identifier_kinds) &&
        !is_non_value_identifier(node, tables.identifier_tables) &&
        text_in(node, source, declared)) {
      if (read_after == nullptr)
        return escaping_local(*node_text(node, source));
      read_after->insert(std::string(*node_text(node, source)));
    }
    // Without nested functions nothing before the span can read its locals later.
    for (const TSNode child : lang::named_children(node))
      if (!scopes.nested_scope_kinds.empty() || ts_node_end_byte(child) > span.end_byte)
        stack.push_back(child);
  }
  return std::nullopt;
}

} // namespace

// Both ends may coincide with the span's: a node at [10,20) lies inside the span [10,20), and one
// at [10,21) does not.
bool lies_inside(TSNode node, SiteRange span) {
  return span.start_byte <= ts_node_start_byte(node) && ts_node_end_byte(node) <= span.end_byte;
}

bool lies_inside_any(TSNode node, std::span<const SiteRange> spans) {
  return std::any_of(spans.begin(), spans.end(), [&](SiteRange s) { return lies_inside(node, s); });
}

// A null splitter is a valid answer and makes expand_declare fall back to its generic handling of
// fields and children.
PatternSplitter pattern_splitter(const lang::LanguageProfile& language) {
  return language.id == lang::LanguageId::Rust ? &rust_pattern_parts : nullptr;
}

// A language without scope tables has no result, and callers have to test for that before starting
// any walk.
std::optional<RefactorTables> refactor_tables(const lang::LanguageProfile& language) {
  if (language.scope_tables == nullptr)
    return std::nullopt;
  return RefactorTables{language.binding_sites, language.identifier_tables, *language.scope_tables,
                        pattern_splitter(language)};
}

// The base frame gives bindings outside any lambda a place to go, and span_declarations reads its
// names from that first frame. A walk with no scopes would drop such names in bind without notice.
FreeVariableWalk FreeVariableWalk::with_base_scope() {
  FreeVariableWalk walk;
  walk.scopes.emplace_back();
  return walk;
}

// A cursor is used because the field name belongs to the link between parent and child, and the
// cursor knows it at each step. Anonymous children such as punctuation are left out, even if they
// carry a field.
std::vector<FieldChild> children_with_fields(TSNode node) {
  std::vector<FieldChild> out;
  if (ts_node_is_null(node))
    return out;
  lang::Cursor cursor(node);
  if (!ts_tree_cursor_goto_first_child(cursor.get()))
    return out;
  do {
    const TSNode child = ts_tree_cursor_current_node(cursor.get());
    if (!ts_node_is_named(child))
      continue;
    const char* field = ts_tree_cursor_current_field_name(cursor.get());
    out.push_back(FieldChild{child, field != nullptr ? std::optional<std::string_view>(field)
                                                     : std::nullopt});
  } while (ts_tree_cursor_goto_next_sibling(cursor.get()));
  return out;
}

// The walk's state is kept between calls, so several statements can be walked in turn and a name
// bound by the first is known to the second. free_variables and span_declarations depend on this.
void walk_node(FreeVariableWalk& walk, TSNode node, std::string_view source,
               const RefactorTables& tables) {
  const Task task{Task::Op::Walk, node};
  FreeVariableTaskRunner(walk, source, tables).run(std::span<const Task>(&task, 1));
}

// Binds the names of a pattern without walking the site it belongs to. Expressions inside the
// pattern, such as defaults, are still recorded as reads.
void declare_pattern(FreeVariableWalk& walk, TSNode node, std::string_view source,
                     const RefactorTables& tables) {
  const Task task{Task::Op::Declare, node};
  FreeVariableTaskRunner(walk, source, tables).run(std::span<const Task>(&task, 1));
}

// An identifier token of an unparsed macro argument: the tokens around it tell a path segment
// (`a::b`), a member or method (`.b`), a macro name (`b!`) and a callee (`b(...)`) from a read,
// except after `#`, which interpolates a variable.
static bool is_non_value_token(TSNode identifier) {
  // Unnamed siblings are looked at on purpose, since the separators that decide the question are
  // themselves tokens. The test for `.` and `::` comes before the one for `#`, and both come
  // before anything that follows the name.
  const TSNode before = ts_node_prev_sibling(identifier);
  if (!ts_node_is_null(before) && (kind_of(before) == "." || kind_of(before) == "::"))
    return true;
  // `#name` is a variable a quoting macro interpolates, whatever follows it (`#ty::new()`).
  if (!ts_node_is_null(before) && kind_of(before) == "#")
    return false;
  const TSNode after = ts_node_next_sibling(identifier);
  if (ts_node_is_null(after))
    return false;
  const std::string_view next = kind_of(after);
  if (next == "::" || next == "!")
    return true;
  // A following token with no children cannot be an argument list, so the identifier is a read. In
  // `a, b(c)` this settles `a`, whose next token is the comma.
  if (ts_node_named_child_count(after) == 0 && ts_node_child_count(after) == 0)
    return false;
  // A callee needs its parenthesis to start on the very byte where the name ends. `b(c)` is taken
  // as a call, whereas `b (c)` is taken as a read of `b` followed by a group.
  const TSNode opening = ts_node_child(after, 0);
  return ts_node_start_byte(after) == ts_node_end_byte(identifier) && !ts_node_is_null(opening) &&
         kind_of(opening) == "(";
}

bool is_non_value_identifier(TSNode identifier, const lang::IdentifierTables& identifiers) {
  const TSNode parent = ts_node_parent(identifier);
  if (ts_node_is_null(parent))
    return false;
  const std::string_view parent_kind = kind_of(parent);
  if (contains(identifiers.non_value_parent_kinds, parent_kind))
    return true;
  if (contains(identifiers.token_run_kinds, parent_kind))
    return is_non_value_token(identifier);
  // A node does not carry its own field name, so the parent's children are searched for the same
  // node. A child without a field is a value; one with a field is not if the tables list that
  // field on its own or together with the parent's kind.
  for (const auto& child : children_with_fields(parent)) {
    if (!ts_node_eq(child.node, identifier))
      continue;
    if (!child.field)
      return false;
    return contains(identifiers.non_value_fields, *child.field) ||
           std::find(identifiers.non_value_positions.begin(), identifiers.non_value_positions.end(),
                     lang::KindFieldPair{parent_kind, *child.field}) !=
               identifiers.non_value_positions.end();
  }
  return false;
}

std::vector<std::string> free_variables(std::span<const TSNode> statements, std::string_view source,
                                        const RefactorTables& tables) {
  auto walk = FreeVariableWalk::with_base_scope();
  // Names bound in a block that may not run must not hide a later read. If `x` is assigned only
  // inside such a branch and read after it, `x` stays free here. span_declarations leaves this
  // flag at its default.
  walk.branch_scopes = true;
  for (const TSNode statement : statements)
    walk_node(walk, statement, source, tables);
  return std::move(walk.free_names);
}

std::vector<std::string> site_free_variables(const MergeSite& site, std::string_view source,
                                             const RefactorTables& tables) {
  auto names = free_variables(site.statements, source, tables);
  // Without an enclosing function there is no set of locals to filter by, so the free names are
  // returned as they are.
  if (!tables.scope_tables.variables_are_function_locals || !site.enclosing_function)
    return names;
  // The whole function is walked, not just the part before the site, because in these languages a
  // binding anywhere in it makes the name a local. For a site `print(b + K)` in a function that
  // binds only `b`, the free names `print`, `b` and `K` are reduced to `b`.
  auto walk = FreeVariableWalk::with_base_scope();
  walk_node(walk, *site.enclosing_function, source, tables);
  // A C# accessor's indexer parameters and `value` are its variables too, though declared
  // outside its text.
  for (auto& variable : csharp_accessor_variables(*site.enclosing_function, source))
    walk.every_bound_name.insert(std::move(variable.name));
  std::erase_if(names,
                [&](const std::string& name) { return !walk.every_bound_name.contains(name); });
  return names;
}

// Decides by position in the text, not by visibility. Only the pattern has to end at or before the
// offset, so the variable of `for x in xs { ... }` counts for an offset inside the loop's body,
// although the loop itself ends later.
bool bound_before(TSNode root, std::uint64_t before, std::string_view name, std::string_view source,
                  const RefactorTables& tables) {
  bool bound = false;
  lang::walk_named(root, [&](TSNode node) {
    if (ts_node_start_byte(node) >= before)
      return lang::Walk::Skip;
    const auto* site = entry_for(tables.binding_sites, kind_of(node));
    if (site == nullptr)
      return lang::Walk::Descend;
    const auto pattern =
        site->name_field ? lang::field_child(node, *site->name_field) : std::optional<TSNode>(node);
    if (pattern && ts_node_end_byte(*pattern) <= before) {
      // A fresh walk for each pattern keeps every_bound_name limited to the names of that pattern.
      auto walk = FreeVariableWalk::with_base_scope();
      declare_pattern(walk, *pattern, source, tables);
      if (walk.every_bound_name.contains(std::string(name))) {
        bound = true;
        return lang::Walk::Stop;
      }
    }
    return lang::Walk::Descend;
  });
  return bound;
}

// Scopes opened inside the statements are popped by the time the walk ends, so the first frame
// holds just what is bound at the span's own level. For `let a = 1;` followed by a closure with
// parameter `b`, the result is `a` alone.
std::unordered_set<std::string> span_declarations(std::span<const TSNode> statements,
                                                  std::string_view source,
                                                  const RefactorTables& tables) {
  auto walk = FreeVariableWalk::with_base_scope();
  for (const TSNode statement : statements)
    walk_node(walk, statement, source, tables);
  return std::move(walk.scopes.front().names);
}

std::optional<std::string> escaping_local_reason(std::span<const MergeSite> sites,
                                                 std::string_view source,
                                                 const RefactorTables& tables) {
  // The spans of all sites are computed up front because every check needs them: a read inside
  // another copy does not count as an escape.
  const std::vector<SiteRange> spans = statement_spans(sites);
  for (std::size_t i = 0; i < sites.size(); ++i)
    if (auto reason = escaping_reason_of(sites[i], spans[i], spans, source, tables, nullptr))
      return reason;
  return std::nullopt;
}

std::string escaping_local_text(std::string_view name) {
  return escaping_local(name);
}

EscapingLocals escaping_locals(std::span<const MergeSite> sites, std::string_view source,
                               const RefactorTables& tables) {
  EscapingLocals escaping;
  const std::vector<SiteRange> spans = statement_spans(sites);
  std::unordered_set<std::string> read_after;
  // The loop ends at the first refusal. Until then the sites add to one shared set, so a local
  // read after any one copy is handed back for all of them.
  for (std::size_t i = 0; i < sites.size() && !escaping.refusal; ++i)
    escaping.refusal = escaping_reason_of(sites[i], spans[i], spans, source, tables, &read_after);
  // On a refusal the list of names stays empty, even if earlier sites had already collected some.
  if (escaping.refusal || read_after.empty() || sites.empty())
    return escaping;
  // In the order the first site first names them: the order a reader meets them in.
  std::unordered_set<std::string> seen;
  for (const TSNode statement : sites.front().statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (lang::kind_in(node, tables.identifier_tables.identifier_kinds))
        if (const auto text = node_text(node, source); text &&
                                                       read_after.contains(std::string(*text)) &&
                                                       seen.insert(std::string(*text)).second)
          escaping.names.emplace_back(*text);
      return lang::Walk::Descend;
    });
  return escaping;
}

bool is_written_in(std::span<const TSNode> statements, std::string_view name,
                   std::string_view source, std::span<const lang::WritePosition> write_positions) {
  const auto text_is_name = [&](TSNode node) {
    const auto text = node_text(node, source);
    return text && *text == name;
  };
  const auto writes = [&](TSNode node, const lang::WritePosition& w) {
    // Some node kinds write only with certain operators, as a unary expression does for `++x` but
    // not for `-x`. The operator is usually an unnamed token, hence the search over all children.
    // An empty operator list means the kind always qualifies.
    if (!w.operators.empty()) {
      const auto children = lang::all_children(node);
      if (std::none_of(children.begin(), children.end(),
                       [&](TSNode c) { return lang::kind_in(c, w.operators); }))
        return false;
    }
    // Without a target field the node itself is the target.
    auto target = w.target_field ? lang::field_child(node, *w.target_field) : node;
    if (!target)
      return false;
    if (text_is_name(*target))
      return true;
    // Composite targets, such as the tuple in `a, b = b, a`, are searched leaf by leaf, but only
    // for the listed kinds. A target of any other kind counts only if its whole text is the name.
    if (!lang::kind_in(*target, w.target_kinds))
      return false;
    bool written = false;
    lang::walk_named(*target, [&](TSNode n) {
      if (ts_node_named_child_count(n) == 0 && text_is_name(n)) {
        written = true;
        return lang::Walk::Stop;
      }
      return lang::Walk::Descend;
    });
    return written;
  };
  bool written = false;
  for (const TSNode statement : statements) {
    lang::walk_named(statement, [&](TSNode node) {
      const std::string_view kind = kind_of(node);
      for (const auto& w : write_positions)
        if (w.kind == kind && writes(node, w)) {
          written = true;
          return lang::Walk::Stop;
        }
      return lang::Walk::Descend;
    });
    if (written)
      return true;
  }
  return false;
}

std::string free_name_written_text(std::string_view name) {
  return "free `" + std::string(name) +
         "` is written inside the span — a parameter copy would absorb the mutation";
}

// Each site is checked for scope declarations first and then for writes to the free names, so the
// declaration is what gets reported when both apply. The declaration check matters even when
// free_names is empty.
std::optional<std::string> span_write_reason(std::span<const MergeSite> sites,
                                             std::span<const std::string> free_names,
                                             std::string_view source,
                                             const lang::ScopeTables& scopes) {
  for (const auto& site : sites) {
    std::optional<std::string_view> nonlocal;
    for (const TSNode statement : site.statements) {
      lang::walk_named(statement, [&](TSNode node) {
        if (!lang::kind_in(node, scopes.nonlocal_declaration_kinds))
          return lang::Walk::Descend;
        nonlocal = kind_of(node);
        return lang::Walk::Stop;
      });
      if (nonlocal)
        return "the span declares `" + std::string(*nonlocal) +
               "` — relocating it would break the binding";
    }
    for (const auto& name : free_names)
      if (is_written_in(site.statements, name, source, scopes.write_positions))
        return free_name_written_text(name);
  }
  return std::nullopt;
}

// Whether an exit of a kind whose receivers are `targets` is received inside the span: the
// nearest receiver above it must lie wholly inside the span, and the exit names no label, which
// may be that of a receiver further out.
static bool exit_stays_inside(TSNode exit, const lang::ExitRule& rule, SiteRange span) {
  // An exit kind without receivers leaves the span wherever it stands.
  const lang::KindList targets = rule.targets;
  if (targets.empty())
    return false;
  for (const TSNode child : lang::named_children(exit))
    if (lang::kind_in(child, rule.labels))
      return false;
  for (TSNode above = ts_node_parent(exit); !ts_node_is_null(above);
       above = ts_node_parent(above)) {
    // Ancestors only grow, so once one reaches past the span, no receiver further up can lie
    // inside it. For a span of [50,90) with a break at 60, a loop at [55,80) receives it inside,
    // whereas a loop at [40,95) means that it leaves.
    if (ts_node_start_byte(above) < span.start_byte || ts_node_end_byte(above) > span.end_byte)
      return false;
    if (lang::kind_in(above, targets))
      return true;
  }
  return false;
}

std::optional<std::string_view> exit_leaving_span(TSNode node, SiteRange span,
                                                  std::span<const lang::ExitRule> rules,
                                                  const lang::ScopeTables& scopes,
                                                  lang::KindList ignored) {
  std::optional<std::string_view> found;
  lang::walk_named(node, [&](TSNode current) {
    const std::string_view kind = ts_node_type(current);
    // Exits in a lambda or local function end that function and not the span, so its subtree is
    // skipped.
    if (std::any_of(scopes.lambda_scopes.begin(), scopes.lambda_scopes.end(),
                    [&](const lang::LambdaScope& scope) { return scope.kind == kind; }))
      return lang::Walk::Skip;
    const auto rule = std::find_if(rules.begin(), rules.end(),
                                   [&](const lang::ExitRule& r) { return r.kind == kind; });
    // An exit that is ignored or stays inside is still descended into, because its operand may
    // contain another exit that does leave.
    if (rule != rules.end() && !lang::kind_in(current, ignored) &&
        !exit_stays_inside(current, *rule, span)) {
      found = kind;
      return lang::Walk::Stop;
    }
    return lang::Walk::Descend;
  });
  return found;
}

// Whether the break ends `loop`, the innermost breakable node around it.
static bool break_ends(TSNode brk, TSNode loop, const lang::DivergenceTables& divergence) {
  for (TSNode above = ts_node_parent(brk); !ts_node_is_null(above); above = ts_node_parent(above))
    if (lang::kind_in(above, divergence.breakable_kinds))
      return ts_node_eq(above, loop);
  return false;
}

// Whether the condition of `loop` makes it endless: no condition at all, or the literal `true`
// (in parentheses or not).
static bool endless_condition(TSNode loop, const lang::EndlessLoop& shape,
                              std::string_view source) {
  if (!shape.condition_field)
    return true;
  const auto condition = lang::field_child(loop, *shape.condition_field);
  if (!condition)
    return true;
  std::string bare;
  // Parentheses and white space are dropped before the comparison: `( true )` becomes `true` and
  // matches, while `(1)` becomes `1` and does not. An unreadable condition becomes empty and
  // counts as not endless.
  for (const char c : node_text(*condition, source).value_or(""))
    if (c != '(' && c != ')' && c != ' ' && c != '\t' && c != '\r' && c != '\n')
      bare += c;
  return bare == "true";
}

// Only the last statement is examined, and the result is the kind of the node that keeps control
// from passing the run's end. An empty result means that no such form was recognised, not that the
// end is certain to be reached.
std::optional<std::string_view> run_end_unreachable(const MergeSite& site,
                                                    const lang::DivergenceTables& divergence,
                                                    const lang::ScopeTables& scopes,
                                                    std::string_view source) {
  if (site.statements.empty())
    return std::nullopt;
  TSNode last = site.statements.back();
  // Wrappers are peeled so that a `return` held in an expression statement is seen as the `return`
  // itself.
  while (lang::kind_in(last, divergence.statement_wrappers) && ts_node_named_child_count(last) > 0)
    last = ts_node_named_child(last, 0);
  const std::string_view kind = kind_of(last);
  if (contains(divergence.leaving_kinds, kind))
    return kind;
  for (const lang::DivergingCall& call : divergence.diverging_calls) {
    if (kind != call.kind)
      continue;
    // A call without the name field gives a null node, which node_text turns into no text, so the
    // name is empty instead of the lookup failing.
    std::string_view name =
        node_text(lang::field_child(last, call.name_field).value_or(TSNode{}), source).value_or("");
    // Only the last path segment is compared. In `std::process::exit` the last `::` is at index
    // 12, so 14 characters are removed and `exit` remains.
    if (const std::size_t colons = name.rfind("::"); colons != std::string_view::npos)
      name.remove_prefix(colons + 2);
    if (contains(call.names, name))
      return kind;
  }
  const auto* shape = entry_for(divergence.endless_loops, kind);
  if (shape == nullptr || !endless_condition(last, *shape, source))
    return std::nullopt;
  // An endless loop still lets control pass if a break belongs to it. Breaks inside nested
  // functions are skipped, and those taken by an inner loop do not count.
  bool ended = false;
  for (const TSNode child : lang::named_children(last))
    lang::walk_named(child, [&](TSNode current) {
      if (std::any_of(
              scopes.lambda_scopes.begin(), scopes.lambda_scopes.end(),
              [&](const lang::LambdaScope& scope) { return scope.kind == kind_of(current); }))
        return lang::Walk::Skip;
      if (lang::kind_in(current, divergence.break_kinds) && break_ends(current, last, divergence)) {
        ended = true;
        return lang::Walk::Stop;
      }
      return lang::Walk::Descend;
    });
  if (ended)
    return std::nullopt;
  return kind;
}

// The innermost node of `region_kinds` whose range holds [start, end) strictly inside for an
// empty range (text inserted at a region's first or last byte lands outside it); null for none.
static TSNode innermost_region(TSNode root, std::uint64_t start, std::uint64_t end,
                               lang::KindList region_kinds) {
  // tree-sitter takes 32-bit offsets, so a larger one is clamped instead of being cut to its low
  // bits, which would point at an unrelated place.
  const auto below = [](std::uint64_t offset) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, UINT32_MAX));
  };
  for (TSNode node = ts_node_descendant_for_byte_range(root, below(start), below(end));
       !ts_node_is_null(node); node = ts_node_parent(node)) {
    const std::uint64_t node_start = ts_node_start_byte(node);
    const std::uint64_t node_end = ts_node_end_byte(node);
    // For a region at [10,50), a copy covering exactly [10,50) is held. An insertion at 10 or 50
    // is not, but one at 30 is.
    const bool holds = start == end ? node_start < start && start < node_end
                                    : node_start <= start && end <= node_end;
    if (holds && lang::kind_in(node, region_kinds))
      return node;
  }
  return TSNode{};
}

bool shares_conditional_region(std::span<const MergeSite> sites, std::uint64_t at,
                               lang::KindList region_kinds) {
  // Without region kinds or statements there is nothing that could separate helper and copies.
  // Only the first site is tested for emptiness; statement_span needs the others to have
  // statements as well.
  if (region_kinds.empty() || sites.empty() || sites.front().statements.empty())
    return true;
  const TSNode root = lang::tree_root(sites.front().statements.front());
  // The helper is represented by an empty range at its insertion point, which selects the strict
  // test in innermost_region.
  const TSNode helper = innermost_region(root, at, at, region_kinds);
  return std::all_of(sites.begin(), sites.end(), [&](const MergeSite& site) {
    const SiteRange span = statement_span(site);
    const TSNode copy = innermost_region(root, span.start_byte, span.end_byte, region_kinds);
    // Helper and copy must have the very same innermost region, or both none. Sharing only an
    // outer region is not enough, since the inner one could be switched off while the copy or the
    // helper remains.
    return ts_node_is_null(copy) ? ts_node_is_null(helper)
                                 : !ts_node_is_null(helper) && ts_node_eq(copy, helper);
  });
}

std::optional<std::string_view> readable_text(std::string_view source, std::uint64_t start,
                                              std::uint64_t end) {
  // Checked before the subtraction and the substr call, so that a reversed range cannot wrap
  // around and an end past the source is not silently shortened.
  if (start > end || end > source.size())
    return std::nullopt;
  const auto text = source.substr(start, end - start);
  // The slice is validated as a whole, so a range that cuts through a multi-byte character gives
  // no text at all.
  if (!text::is_valid_utf8(text))
    return std::nullopt;
  return text;
}

// The view borrows `source`, which has to be the text the node's tree was parsed from; otherwise
// the offsets select unrelated bytes.
std::optional<std::string_view> node_text(TSNode node, std::string_view source) {
  if (ts_node_is_null(node))
    return std::nullopt;
  return readable_text(source, ts_node_start_byte(node), ts_node_end_byte(node));
}

// Returns an owned copy and makes unreadable text look the same as empty text; callers that must
// tell them apart need node_text.
std::string node_string(TSNode node, std::string_view source) {
  return std::string(node_text(node, source).value_or(""));
}

// An empty result covers both a missing field and a field whose text is unreadable.
std::optional<std::string_view> node_field_text(TSNode node, std::string_view field,
                                                std::string_view source) {
  const auto child = lang::field_child(node, field);
  if (!child)
    return std::nullopt;
  return node_text(*child, source);
}

} // namespace kovrix::core::refactor
