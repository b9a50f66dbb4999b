// What a run of statements reads from outside, declares and writes, worked out without a type
// checker by a scope-aware walk over the raw tree driven by the language's tables; and the two
// gates that tell whether the run can move into a helper. No planning or rendering here.
#pragma once

#include "core/lang/language.h"
#include "core/lang/tables.h"
#include "core/refactor/sites.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kovrix::core::refactor {

/// A part of a pattern: a leaf whose text the pattern binds, or a subtree it reads.
struct PatternPart {
  TSNode node{};
  bool binds = false;
};

/// The parts of a pattern, in source order, for a language whose patterns need more than
/// "identifier leaves bind" (Rust: field shorthands bind, paths and constants read).
using PatternSplitter = std::vector<PatternPart> (*)(TSNode pattern, std::string_view source);

/// The three tables of a language with scope tables, handed around together. Views of the
/// language's static tables.
struct RefactorTables {
  std::span<const lang::BindingSite> binding_sites;
  lang::IdentifierTables identifier_tables;
  lang::ScopeTables scope_tables;
  /// None where every identifier leaf of a declared pattern binds.
  PatternSplitter pattern_parts = nullptr;
};

/// The language's own pattern splitter; none where identifier leaves bind.
[[nodiscard]] PatternSplitter pattern_splitter(const lang::LanguageProfile& language);

/// The tables of a language; none for a language without scope tables.
[[nodiscard]] std::optional<RefactorTables> refactor_tables(const lang::LanguageProfile& language);

/// One scope of the walk: the names bound in it, and the lambda-scope kind that opened it (none
/// for the base scope).
struct ScopeFrame {
  std::unordered_set<std::string> names;
  std::optional<std::string_view> kind;
};

/// The state of one walk. Start it with `FreeVariableWalk::with_base_scope()`.
struct FreeVariableWalk {
  /// Innermost last.
  std::vector<ScopeFrame> scopes;
  /// Names read before any binding of them, in order of first use, without duplicates.
  std::vector<std::string> free_names;
  /// While a scope-skipping binder declares: scope kinds its names pass over.
  lang::KindList binder_skip_kinds;
  /// Every name any pattern of the walk bound, whatever scope it went to.
  std::unordered_set<std::string> every_bound_name;
  /// Whether the language's branch blocks keep their bindings to themselves, so that a name
  /// bound only on one branch is still free where it is read after the branch.
  bool branch_scopes = false;
  /// With `record_reads`: every read of a name in walk order, bound or not, with the node that
  /// reads it (an identifier, or the format string that captures the name).
  bool record_reads = false;
  std::vector<std::pair<std::string, TSNode>> reads;

  [[nodiscard]] static FreeVariableWalk with_base_scope();
};

/// A named child with the field the grammar attaches it under at its index (none without one).
struct FieldChild {
  TSNode node{};
  std::optional<std::string_view> field;
};

/// The node's named children in source order, each with its field.
[[nodiscard]] std::vector<FieldChild> children_with_fields(TSNode node);

/// Walks one node: opens a scope for a lambda-scope kind, binds the names of a binding site
/// (its initialiser read first, its body and deferred fields after), records a read of an
/// unbound identifier, and otherwise walks the named children. Uses an explicit stack, so deep
/// trees cannot exhaust the native one.
void walk_node(FreeVariableWalk& walk, TSNode node, std::string_view source,
               const RefactorTables& tables);

/// Binds the names of a pattern: member and element targets are read instead, type, value and
/// default parts are walked as uses, identifier leaves are bound into the innermost scope (or
/// the innermost one a scope-skipping binder may bind into).
void declare_pattern(FreeVariableWalk& walk, TSNode node, std::string_view source,
                     const RefactorTables& tables);

/// True when the identifier names a type, a member or a callee rather than reading a variable.
[[nodiscard]] bool is_non_value_identifier(TSNode identifier,
                                           const lang::IdentifierTables& identifiers);

/// The names the statements read before binding them (also inside nested lambdas), in order of
/// first use. A name bound only inside a branch block (where the language has them) is still
/// free where it is read after that block.
[[nodiscard]] std::vector<std::string> free_variables(std::span<const TSNode> statements,
                                                      std::string_view source,
                                                      const RefactorTables& tables);

/// The free variables of the site's statements, without the names that cannot be variables of
/// the site's enclosing function: where the language's functions read no outer variable, a name
/// that function never binds is an item (a static, a const, a function) and stays as it is.
[[nodiscard]] std::vector<std::string>
site_free_variables(const MergeSite& site, std::string_view source, const RefactorTables& tables);

/// Whether a binding of `name` in `root` ends at or before `before`: a pattern of one of the
/// language's binding sites (parameters included).
[[nodiscard]] bool bound_before(TSNode root, std::uint64_t before, std::string_view name,
                                std::string_view source, const RefactorTables& tables);

/// The names the statements bind at their own top scope (nested blocks included, lambda scopes
/// not).
[[nodiscard]] std::unordered_set<std::string> span_declarations(std::span<const TSNode> statements,
                                                                std::string_view source,
                                                                const RefactorTables& tables);

/// "local `y` declared inside the span is read after it" for the first local a site declares
/// that is read after the site in its function (or scope), read anywhere in a loop (of the
/// language's `loop_kinds`) around the site, which runs it again later, or that a nested
/// function outside the site reads or redeclares; none when no site has one. Reads inside any
/// site are ignored.
[[nodiscard]] std::optional<std::string> escaping_local_reason(std::span<const MergeSite> sites,
                                                               std::string_view source,
                                                               const RefactorTables& tables);

/// "local `y` declared inside the span is read after it".
[[nodiscard]] std::string escaping_local_text(std::string_view name);

/// The locals the sites declare that their functions read after them, which an extract can
/// hand back to the caller (in the order the first site first names them), or the refusal
/// `escaping_local_reason` gives for a local read again by a loop around a site or by a nested
/// function, which a value handed back cannot serve.
struct EscapingLocals {
  std::vector<std::string> names;
  std::optional<std::string> refusal;
};
[[nodiscard]] EscapingLocals escaping_locals(std::span<const MergeSite> sites,
                                             std::string_view source, const RefactorTables& tables);

/// Why a copy that writes the free name `name` cannot simply move into a helper.
[[nodiscard]] std::string free_name_written_text(std::string_view name);

/// The first reason a site cannot move: it holds a statement that redeclares a variable's scope
/// ("the span declares `nonlocal_statement` — ..."), or it writes one of `free_names` ("free `x`
/// is written inside the span — ..."); none when no site has one.
[[nodiscard]] std::optional<std::string> span_write_reason(std::span<const MergeSite> sites,
                                                           std::span<const std::string> free_names,
                                                           std::string_view source,
                                                           const lang::ScopeTables& scopes);

/// Whether a node of the statements writes `name` (assignment, increment, by-reference argument,
/// as the language's write positions say). A write to a member of the variable is not one.
[[nodiscard]] bool is_written_in(std::span<const TSNode> statements, std::string_view name,
                                 std::string_view source,
                                 std::span<const lang::WritePosition> write_positions);

/// The kind of the first control-flow exit in `node` (pre-order) that leaves `span`: one of
/// `rules` whose receivers (its targets) do not enclose it inside the span, or whose targets are
/// empty. Kinds in `ignored` never count; nested functions and lambdas (the scope tables' lambda
/// scopes) are not looked into, since their exits leave only themselves.
[[nodiscard]] std::optional<std::string_view>
exit_leaving_span(TSNode node, SiteRange span, std::span<const lang::ExitRule> rules,
                  const lang::ScopeTables& scopes, lang::KindList ignored = {});

/// The kind of the statement that ends the site's run so that the compiler knows the code after
/// it cannot be reached: a leaving kind (`throw`), a diverging call (`panic!`), or an endless
/// loop that no break ends (a break that ends an inner loop or a switch does not count), looked
/// for in the last statement through its wrappers. None when the run may complete. Nested
/// functions and lambdas are not looked into.
[[nodiscard]] std::optional<std::string_view>
run_end_unreachable(const MergeSite& site, const lang::DivergenceTables& divergence,
                    const lang::ScopeTables& scopes, std::string_view source);

/// Whether every site's run and the byte `at` (where a helper is inserted) lie in the same
/// branch of conditional compilation: the innermost node of `region_kinds` around each is the
/// same, or there is none around any. Always true without region kinds.
[[nodiscard]] bool shares_conditional_region(std::span<const MergeSite> sites, std::uint64_t at,
                                             lang::KindList region_kinds);

/// The text of bytes [start, end) of `source`; none when that range is reversed or past the
/// source, or the slice is not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> readable_text(std::string_view source,
                                                            std::uint64_t start, std::uint64_t end);

/// `readable_text` of the node's range; none for a null node.
[[nodiscard]] std::optional<std::string_view> node_text(TSNode node, std::string_view source);
/// `node_text` as an owned string, empty where there is none.
[[nodiscard]] std::string node_string(TSNode node, std::string_view source);

/// Whether the node lies wholly within the byte range (within one of the ranges).
[[nodiscard]] bool lies_inside(TSNode node, SiteRange span);
[[nodiscard]] bool lies_inside_any(TSNode node, std::span<const SiteRange> spans);

/// The text of the node's child under `field` (such as "type"); none without that child or text.
[[nodiscard]] std::optional<std::string_view> node_field_text(TSNode node, std::string_view field,
                                                              std::string_view source);

} // namespace kovrix::core::refactor
