// Static per-language facts that the refactoring engine reads: where names are
// bound, which leaves are identifiers, where statements live, what writes a
// variable and what leaves a block. Constants of the program; never built at
// run time.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace kovrix::core::lang {

using KindList = std::span<const std::string_view>;
using KindFieldPair = std::pair<std::string_view, std::string_view>;

/// A node kind that binds names.
struct BindingSite {
  std::string_view kind;
  /// Fields whose children are walked only after the names are bound (besides "body", which
  /// always is).
  KindList deferred_fields;
  /// The field holding the bound name or pattern; none when the whole node is the pattern.
  std::optional<std::string_view> name_field;
};

struct IdentifierTables {
  /// Leaf kinds that spell a variable name.
  KindList identifier_kinds;
  /// Further leaf kinds that bind a name when they occur in a declared pattern.
  KindList implicit_binding_kinds;
  /// Parent kinds under which an identifier never reads a variable.
  KindList non_value_parent_kinds;
  /// (parent kind, field) pairs in which an identifier names a member or a callee.
  std::span<const KindFieldPair> non_value_positions;
  /// Fields in which an identifier is a type, whatever the parent.
  KindList non_value_fields;
  /// Kinds whose subtrees never read a variable (attributes).
  KindList opaque_kinds{};
  /// Kinds of unparsed token runs (macro arguments). An identifier token in one reads a variable
  /// unless it is a path segment, a member or method name, a macro name or a callee.
  KindList token_run_kinds{};
};

/// A node kind that opens a scope of its own (a lambda, a local function, a comprehension).
struct LambdaScope {
  std::string_view kind;
  /// Child kinds walked before the other children (the `for` clauses of a comprehension).
  KindList first_walked_kinds;
  std::optional<std::string_view> parameters_field;
  /// The field of the name the node binds in the scope around it.
  std::optional<std::string_view> name_field;
};

/// A binding site whose names bind outside the scopes of `skipped_scope_kinds`.
struct ScopeSkippingBinder {
  std::string_view kind;
  KindList skipped_scope_kinds;
};

/// A node kind that writes a variable.
struct WritePosition {
  std::string_view kind;
  /// Token kinds of which one child must be present; empty when none is needed.
  KindList operators;
  /// Target kinds whose leaves are all written.
  KindList target_kinds;
  /// The field of the target; none when the node itself is the target.
  std::optional<std::string_view> target_field;
};

struct ScopeTables {
  /// Kinds whose named children are statements.
  KindList statement_containers{};
  /// The innermost of these around a statement run is the run's enclosing function.
  KindList function_kinds{};
  /// Type-level or file-level kinds that can host a generated helper.
  KindList type_scope_kinds{};
  std::span<const LambdaScope> lambda_scopes{};
  std::span<const ScopeSkippingBinder> scope_skipping_binders{};
  /// Nested function kinds that capture variables when called.
  KindList nested_scope_kinds{};
  /// Statement kinds that redeclare the scope of a variable.
  KindList scope_declaration_kinds{};
  std::span<const WritePosition> write_positions{};
  /// Statement kinds that make a run unmovable.
  KindList nonlocal_declaration_kinds{};
  /// Statements directly in the file's root container may be refactored.
  bool module_level_code = false;
  /// A function reads no variable of an enclosing scope: a free name of a run that the enclosing
  /// function never binds is an item (a static, a const, a function), not a variable to pass.
  bool variables_are_function_locals = false;
  /// Blocks that may not run (branches, loop bodies, try bodies) in a language whose names are
  /// function-scoped: a name bound only inside one may still hold its earlier value after it.
  KindList branch_block_kinds{};
  /// Loops of such a language: what a run inside one binds, the loop's other statements may
  /// read in a later pass, before the run.
  KindList loop_kinds{};
  /// The branches of a conditional-compilation directive (`#if`, `#elif`, `#else`), each a node
  /// that holds the code compiled only under its condition. Code moved into or out of one, or
  /// from one branch to another, is compiled under other conditions than before.
  KindList conditional_region_kinds{};
};

/// A node that transfers control; `targets` are the kinds of enclosing nodes that receive the
/// transfer, empty when it always leaves the function. An exit with a child of a kind in `labels`
/// names its target (`break 'outer`), which may be any of the targets around it: it is taken to
/// leave, whatever target encloses it first.
struct ExitRule {
  std::string_view kind;
  KindList targets;
  KindList labels = {};
};

/// The type name written for a helper parameter that receives a literal of `literal_kind`.
struct LiteralType {
  std::string_view literal_kind;
  std::string_view type_name;
};

/// A loop that only a break ends: `kind` whose child under `condition_field` is missing (`for
/// (;;)`) or is the literal `true` (`while (true)`); with no field, the loop has no condition at
/// all (Rust's `loop`).
struct EndlessLoop {
  std::string_view kind;
  std::optional<std::string_view> condition_field;
};

/// A call that the compiler knows never returns (Rust's `panic!`): a `kind` node whose child
/// under `name_field` ends with one of `names`.
struct DivergingCall {
  std::string_view kind;
  std::string_view name_field;
  KindList names;
};

/// The statements after which the compiler knows the code cannot go on: the end of a run that
/// ends in one is unreachable, which a function's return and a variable's definite assignment
/// may rely on.
struct DivergenceTables {
  /// Statements that always leave (a `throw`).
  KindList leaving_kinds;
  std::span<const EndlessLoop> endless_loops;
  std::span<const DivergingCall> diverging_calls;
  /// What ends a loop from inside it, and the kinds it ends: the innermost one around it (a
  /// labelled break is read so too).
  KindList break_kinds;
  KindList breakable_kinds;
  /// Kinds that only wrap the statement they hold (an expression statement).
  KindList statement_wrappers;
};

struct ExitTables {
  std::span<const ExitRule> exits;
  std::span<const LiteralType> literal_types;
  /// The language allows default values for parameters.
  bool default_arguments = false;
  /// None where nothing is known to diverge.
  const DivergenceTables* divergence = nullptr;
};

} // namespace kovrix::core::lang
