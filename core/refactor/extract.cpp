#include "core/refactor/extract.h"

#include "core/lang/raw_tree.h"
#include "core/lang/shared.h"
#include "core/refactor/csharp/extract.h"
#include "core/refactor/python/extract.h"
#include "core/refactor/render_text.h"
#include "core/refactor/renderer_table.h"
#include "core/refactor/rust/bindings.h"
#include "core/refactor/rust/extract.h"
#include "core/refactor/tree_helpers.h"
#include "core/refactor/withheld.h"

#include <algorithm>
#include <vector>

namespace kovrix::core::refactor {

namespace {

using SV = std::string_view;

// Python has no exit tables, and must not get any: they would make its copies mergeable. The
// extract still has to know which of its statements leave a run.
constexpr SV kPythonLoops[] = {"for_statement", "while_statement"};
constexpr lang::ExitRule kPythonExits[] = {
    {"return_statement", {}},
    {"yield", {}},
    {"await", {}}, // a plain def cannot await
    {"break_statement", kPythonLoops},
    {"continue_statement", kPythonLoops},
};

// An exception leaves the helper exactly as it would have left the copy, so a throw needs no
// refusal even where the exit tables list it (for the merge's sake).
constexpr SV kExceptionExits[] = {"throw_statement", "throw_expression"};
// A Rust helper can pass an error on as its copies did: it returns its function's `Result` (or
// `Option`) and the call applies `?` to it.
constexpr SV kExceptionAndPropagatingExits[] = {"throw_statement", "throw_expression",
                                                "try_expression"};
// The returns a renderer can carry out of its helper: the call returns what the helper says the
// copy returned. A Rust helper carries a break or continue out to the caller's loop the same way.
constexpr SV kRustExitsCarried[] = {"throw_statement",   "throw_expression", "try_expression",
                                    "return_expression", "break_expression", "continue_expression"};
constexpr SV kRustExitsButTry[] = {"throw_statement", "throw_expression", "return_expression",
                                   "break_expression", "continue_expression"};
constexpr SV kRustExitsButReturn[] = {"throw_statement", "throw_expression", "try_expression",
                                      "break_expression", "continue_expression"};
constexpr SV kRustExitsButLoops[] = {"throw_statement", "throw_expression", "try_expression",
                                     "return_expression"};
constexpr SV kCSharpExitsCarried[] = {"throw_statement", "throw_expression", "return_statement"};

std::span<const lang::ExitRule> exit_rules(const lang::LanguageProfile& language) {
  if (language.exit_tables != nullptr)
    return language.exit_tables->exits;
  if (language.id == lang::LanguageId::Python)
    return kPythonExits;
  return {};
}

// The kind of the first node of the site's statements that would leave the run: the same rule
// the merge's control-transfer check applies, without the exception exits. Nested functions,
// lambdas and closures are not looked into; their exits leave only themselves.
std::optional<std::string> leaving_exit(const MergeSite& site,
                                        std::span<const lang::ExitRule> rules,
                                        const lang::ScopeTables& scopes,
                                        lang::KindList ignored = kExceptionExits) {
  const SiteRange span = statement_span(site);
  for (const TSNode statement : site.statements)
    if (const auto kind = exit_leaving_span(statement, span, rules, scopes, ignored))
      return std::string(*kind);
  return std::nullopt;
}

// The languages whose extract can hand the copies' locals back to the caller.
bool hands_locals_back(lang::LanguageId language) {
  return language == lang::LanguageId::Rust || language == lang::LanguageId::CSharp ||
         language == lang::LanguageId::Python;
}

// The languages whose renderers decide themselves how a copy's writes of free names and its
// returns reach the caller.
bool carries_writes_and_returns(lang::LanguageId language) {
  return language == lang::LanguageId::Rust || language == lang::LanguageId::CSharp;
}

// The exits a site may hold for the renderer to carry, the rest withholding the extract.
lang::KindList carried_exits(lang::LanguageId language) {
  if (language == lang::LanguageId::Rust)
    return kRustExitsCarried;
  if (language == lang::LanguageId::CSharp)
    return kCSharpExitsCarried;
  return kExceptionExits;
}

// Which exits the sites hold that the renderer must carry: `?`s, breaks and continues (Rust) and
// returns.
struct CarriedExits {
  bool propagates = false;
  bool returns = false;
  bool leaves_loop = false;
};

Offered<CarriedExits> carried_exits_of(std::span<const MergeSite> sites,
                                       const lang::LanguageProfile& language,
                                       const lang::ScopeTables& scopes) {
  // Moving a break to an outer loop into a helper would change what the code does unless the
  // renderer carries it (Rust), and an await would need an async helper; such copies are left as
  // they are.
  const auto rules = exit_rules(language);
  const bool rust = language.id == lang::LanguageId::Rust;
  CarriedExits carried;
  for (const auto& site : sites) {
    if (const auto exit = leaving_exit(site, rules, scopes, carried_exits(language.id)))
      return withhold("control_exit", *exit);
    if (rust) {
      carried.propagates =
          carried.propagates || leaving_exit(site, rules, scopes, kRustExitsButTry);
      carried.returns = carried.returns || leaving_exit(site, rules, scopes, kRustExitsButReturn);
      carried.leaves_loop =
          carried.leaves_loop || leaving_exit(site, rules, scopes, kRustExitsButLoops);
    } else if (language.id == lang::LanguageId::CSharp) {
      carried.returns = carried.returns || leaving_exit(site, rules, scopes);
    }
  }
  return carried;
}

// The free names any site writes, in the order of `parameters`.
std::vector<std::string> written_free_names(std::span<const MergeSite> sites,
                                            std::span<const std::string> parameters,
                                            std::string_view source,
                                            const lang::ScopeTables& scopes) {
  std::vector<std::string> written;
  for (const std::string& name : parameters)
    if (std::any_of(sites.begin(), sites.end(), [&](const MergeSite& site) {
          return is_written_in(site.statements, name, source, scopes.write_positions);
        }))
      written.push_back(name);
  return written;
}

// A parameter the copy also binds is one it may read before binding it (it binds it only on
// some branch). The call passes the caller's value, which must exist: without a binding before
// the copy the call would fail where the copy did not.
std::optional<std::string> unbound_parameter(std::span<const MergeSite> sites,
                                             std::span<const std::string> parameters,
                                             std::string_view source,
                                             const RefactorTables& tables) {
  if (tables.scope_tables.branch_block_kinds.empty())
    return std::nullopt;
  for (const MergeSite& site : sites) {
    const auto declared = span_declarations(site.statements, source, tables);
    const TSNode root = site.enclosing_function.value_or(site.enclosing_scope);
    const std::uint64_t start = statement_span(site).start_byte;
    for (const std::string& name : parameters)
      if (declared.contains(name) && !bound_before(root, start, name, source, tables))
        return name;
  }
  return std::nullopt;
}

Offered<ExtractPlan> offered_extract(const report::ReportCluster& cluster, TSNode root,
                                     std::span<const SiteRange> ranges, std::string_view source,
                                     const lang::LanguageProfile& language,
                                     const RefactorTables& tables,
                                     const WorkspaceDeclarations* declarations) {
  const auto sites = statement_runs(root, ranges, tables.scope_tables);
  if (!sites)
    return withhold("not_statements");
  if (!sites_byte_identical(source, statement_spans(*sites)))
    return withhold("not_identical", "the statements around the copies differ");
  // Code the parser could not read (`try!` where `try` is a keyword) may hold any exit or use.
  for (const MergeSite& site : *sites)
    if (std::any_of(site.statements.begin(), site.statements.end(), ts_node_has_error))
      return withhold("parse_error", "a copy holds code the parser could not read");
  const std::string_view path =
      cluster.occurrences.empty() ? std::string_view() : cluster.occurrences.front().path.native();
  auto parameters = site_free_variables(sites->front(), source, tables);
  // A Rust name that only a quoting macro spells (`quote! { name }`) is a token, no variable.
  if (language.id == lang::LanguageId::Rust)
    std::erase_if(parameters, [&](const std::string& name) {
      return rust_only_quoted(sites->front(), name, source, {declarations, path});
    });
  auto escaping = escaping_locals(*sites, source, tables);
  if (escaping.refusal)
    return withhold("escaping_local", std::move(*escaping.refusal));
  if (!escaping.names.empty() && !hands_locals_back(language.id))
    return withhold("escaping_local", escaping_local_text(escaping.names.front()));
  const bool carries = carries_writes_and_returns(language.id);
  // A renderer that carries writes out still cannot move a statement that redeclares a
  // variable's scope: the free-name list is then empty and only that refusal remains.
  if (auto reason = span_write_reason(*sites, carries ? std::span<const std::string>() : parameters,
                                      source, tables.scope_tables))
    return withhold("writes_free_name", std::move(*reason));
  const std::vector<std::string> written =
      carries ? written_free_names(*sites, parameters, source, tables.scope_tables)
              : std::vector<std::string>();
  if (const auto name = unbound_parameter(*sites, parameters, source, tables))
    return withhold("unbound_parameter", *name);
  const auto exits = carried_exits_of(*sites, language, tables.scope_tables);
  if (!exits)
    return std::unexpected(exits.error());
  // A call of the helper can always complete, where the copy could not: the end of the
  // caller's method would become reachable (so it must return a value) and a variable assigned
  // only on the other paths would no longer be definitely assigned after the copy.
  if (language.exit_tables != nullptr && language.exit_tables->divergence != nullptr)
    for (const auto& site : *sites)
      if (const auto end = run_end_unreachable(site, *language.exit_tables->divergence,
                                               tables.scope_tables, source))
        return withhold("never_completes", std::string(*end));
  const ExtractRenderContext context{
      source,         cluster.id,        parameters, *sites,         declarations,      path,
      escaping.names, exits->propagates, written,    exits->returns, exits->leaves_loop};
  auto rendered = render_extract(language.id, context);
  if (!rendered)
    return std::unexpected(std::move(rendered.error()));
  // Moving code into, out of or between branches of an `#if` changes what is compiled: the
  // helper would read names its branch does not declare, or the copies call a helper that
  // their branch does not have.
  const lang::KindList regions = tables.scope_tables.conditional_region_kinds;
  if (!shares_conditional_region(*sites, rendered->insert_at, regions) ||
      (!rendered->module_text.empty() &&
       !shares_conditional_region(*sites, rendered->module_insert_at, regions)))
    return withhold("conditional_region",
                    "a copy and the helper's place lie in different branches of conditional "
                    "compilation");
  return assemble_extract_edit(*rendered, *sites, parameters, source);
}

} // namespace

std::string extract_body_text(const ExtractRenderContext& context) {
  if (context.sites.empty() || context.sites.front().statements.empty())
    return {};
  const SiteRange span = statement_span(context.sites.front());
  return std::string(readable_text(context.source, span.start_byte, span.end_byte).value_or(""));
}

std::string extract_parameter_list(std::span<const std::string> names, std::string_view before,
                                   std::string_view after) {
  return comma_separated(names, [&](const std::string& name) {
    return std::string(before) + name + std::string(after);
  });
}

Offered<RenderedExtract> render_extract(lang::LanguageId language,
                                        const ExtractRenderContext& context) {
  static constexpr LanguageRenderer<ExtractRenderContext, Offered<RenderedExtract>> renderers[] = {
      {lang::LanguageId::CSharp, &render_csharp_extract},
      {lang::LanguageId::Rust, &render_rust_extract},
      {lang::LanguageId::Python, &render_python_extract},
  };
  auto rendered = render_for_language<ExtractRenderContext, Offered<RenderedExtract>>(
      renderers, language, context);
  if (!rendered)
    return withhold("language", "no extract renderer");
  return std::move(*rendered);
}

ExtractPlan assemble_extract_edit(const RenderedExtract& rendered, std::span<const MergeSite> sites,
                                  std::span<const std::string> parameters,
                                  std::string_view source) {
  std::vector<PlanEdit> edits;
  edits.reserve(sites.size() + 2);
  const std::string call = with_line_ends_of(source, rendered.call_text);
  for (const auto& site : sites) {
    const SiteRange span = statement_span(site);
    edits.push_back(PlanEdit{call, span.start_byte, span.end_byte});
  }
  edits.push_back(PlanEdit{with_line_ends_of(source, rendered.helper_text), rendered.insert_at,
                           rendered.insert_at});
  if (!rendered.module_text.empty())
    edits.push_back(PlanEdit{with_line_ends_of(source, rendered.module_text),
                             rendered.module_insert_at, rendered.module_insert_at});
  sort_edits_from_end(edits);
  return ExtractPlan{rendered.helper_name,
                     std::vector<std::string>(parameters.begin(), parameters.end()),
                     std::move(edits)};
}

CoreResult<TSNode> SourceTree::root(std::string_view source,
                                    const lang::LanguageProfile& language) {
  if (!tree_ || language_ != &language || source_ != source) {
    tree_.reset();
    auto tree = lang::parse_source(language.name, language.grammar(), source);
    if (!tree)
      return std::unexpected(std::move(tree.error()));
    tree_ = std::move(*tree);
    source_.assign(source);
    language_ = &language;
  }
  return ts_tree_root_node(tree_.get());
}

CoreResult<std::optional<ExtractPlan>> plan_extract(const report::ReportCluster& cluster,
                                                    std::string_view source,
                                                    const lang::LanguageProfile& language,
                                                    const WorkspaceDeclarations* declarations) {
  SourceTree parsed;
  return plan_extract(cluster, source, language, parsed, declarations);
}

CoreResult<std::optional<ExtractPlan>> plan_extract(const report::ReportCluster& cluster,
                                                    std::string_view source,
                                                    const lang::LanguageProfile& language,
                                                    SourceTree& parsed,
                                                    const WorkspaceDeclarations* declarations) {
  const auto tables = refactor_tables(language);
  if (!tables)
    return std::nullopt;
  const auto ranges = merge_sites(cluster);
  if (!ranges)
    return std::nullopt;
  const auto root = parsed.root(source, language);
  if (!root)
    return std::unexpected(root.error());
  auto plan = offered_extract(cluster, *root, *ranges, source, language, *tables, declarations);
  if (!plan) {
    // Copies of one text in one file are what an extract is for; a refusal of those withholds an
    // action the user might have expected, so it says why. Other clusters were never candidates.
    const bool candidate =
        sites_byte_identical(source, *ranges) ||
        (plan.error().reason != "not_statements" && plan.error().reason != "not_identical");
    if (candidate)
      log_withheld("extract", cluster.id, plan.error());
    return std::nullopt;
  }
  return std::move(*plan);
}

} // namespace kovrix::core::refactor
