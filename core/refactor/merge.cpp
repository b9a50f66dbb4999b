#include "core/refactor/merge.h"

#include "core/base/text.h"
#include "core/refactor/csharp/merge.h"
#include "core/refactor/holes.h"
#include "core/refactor/merge_parameters.h"
#include "core/refactor/merge_render.h"
#include "core/refactor/render_text.h"
#include "core/refactor/residual_proof.h"
#include "core/refactor/rust/crate_macros.h"
#include "core/refactor/rust/facts.h"
#include "core/refactor/rust/merge.h"
#include "core/refactor/rust/passing.h"
#include "core/refactor/sites.h"
#include "core/refactor/tree_helpers.h"
#include "core/refactor/withheld.h"

#include <cmath>
#include <limits>
#include <utility>

namespace kovrix::core::refactor {

namespace {

// The similarity of the copies: agreeing positions against distinct substitutions. Positions
// beyond u32 make it NaN, which is never below the threshold.
double similarity(std::uint64_t matched_positions, std::size_t substitutions) {
  const double x = matched_positions > std::numeric_limits<std::uint32_t>::max()
                       ? std::numeric_limits<double>::infinity()
                       : 2.0 * static_cast<double>(matched_positions);
  return x / (2.0 * static_cast<double>(substitutions) + x);
}

std::size_t typed_substitutions(std::span<const Hole> holes,
                                std::span<const std::optional<std::string>> types) {
  std::vector<Substitution> substitutions;
  for (std::size_t i = 0; i < holes.size() && i < types.size(); ++i)
    if (types[i])
      substitutions.push_back(substitution_of(holes[i]));
  return count_distinct_substitutions(substitutions);
}

// The budget a merge may spend: at most so many distinct substitutions, and copies at least so
// similar.
std::optional<Withheld> merge_budget_refusal(std::span<const Hole> holes,
                                             std::span<const std::optional<std::string>> types,
                                             std::uint64_t matched_positions) {
  const std::size_t substitutions = typed_substitutions(holes, types);
  if (substitutions > kDistinctSubstitutionBudget)
    return Withheld{"substitutions", std::to_string(substitutions) +
                                         " distinct substitutions exceed the budget of " +
                                         std::to_string(kDistinctSubstitutionBudget)};
  const double similar = similarity(matched_positions, substitutions);
  if (similar < kSimilarityThreshold)
    return Withheld{"similarity", "similarity " + text::fixed_f64(similar, 3) + " below the " +
                                      text::display_f64(kSimilarityThreshold) + " threshold"};
  return std::nullopt;
}

// The first site of every hole a parameter covers: the texts the helper no longer holds.
struct MergeReplacedHoles {
  std::vector<std::string> texts;
  std::vector<HoleSite> sites;
};

MergeReplacedHoles merge_replaced_holes(std::span<const HoleParameter> hole_parameters,
                                        std::span<const Hole> holes) {
  MergeReplacedHoles replaced;
  for (const HoleParameter& parameter : hole_parameters)
    for (const std::size_t index : parameter.covered_holes)
      if (index < holes.size() && !holes[index].sites.empty()) {
        replaced.texts.push_back(holes[index].sites.front().text);
        replaced.sites.push_back(holes[index].sites.front());
      }
  return replaced;
}

// The same scope facts gate a Rust merge as an extract (its helper holds the copies' code too);
// then each free variable must be passable as a copy, and each parameter typed.
std::optional<Withheld> rust_merge_refusal(std::span<const RustScopeFacts> rust_facts,
                                           std::span<const MergeSite> sites,
                                           std::span<const HelperParameter> parameters,
                                           std::size_t free_count, std::string_view source) {
  if (auto refusal = rust_copies_refusal(rust_facts)) {
    std::string detail =
        refusal->reason == "macro_exit"
            ? "the copies invoke " + backticked(refusal->detail) + ", which may leave them"
        : refusal->reason == "local_item"
            ? "the copies use " + backticked(refusal->detail) + ", which only their function sees"
            : refusal->detail;
    return Withheld{refusal->reason, std::move(detail)};
  }
  // Free variables are passed as copies: a change the copies make to one would be lost.
  for (std::size_t i = 0; i < free_count; ++i)
    if (auto refusal = rust_copy_refusal(sites, parameters[i].name, source))
      return Withheld{refusal->reason, "free variable " + backticked(parameters[i].name) +
                                           " cannot be passed as " + "a copy: " + refusal->detail};
  if (auto refusal = rust_merge_parameter_refusal(parameters, sites.front(), source))
    return Withheld{"parameter_type", std::move(*refusal)};
  return std::nullopt;
}

// The helper's parameters: the canonical copy's free names first, then one per group of holes
// (renamed where they would clash with another parameter or a name the body keeps).
struct MergeHelperParameters {
  std::vector<HelperParameter> parameters;
  std::size_t free_count = 0;
};

Offered<MergeHelperParameters> merge_helper_parameters(const std::vector<MergeSite>& sites,
                                                       std::span<const Hole> holes,
                                                       std::vector<HoleParameter>& hole_parameters,
                                                       const lang::LanguageProfile& language,
                                                       const lang::ScopeTables& scopes,
                                                       std::string_view source) {
  const MergeSite& canonical = sites.front();
  const MergeReplacedHoles replaced = merge_replaced_holes(hole_parameters, holes);
  const RefactorTables tables{language.binding_sites, language.identifier_tables, scopes,
                              pattern_splitter(language)};
  const auto free_names = site_free_variables(canonical, source, tables);
  auto free_parameters = free_variable_parameters(free_names, replaced.texts, canonical,
                                                  sites.size(), language, source);
  if (!free_parameters)
    return withhold("free_variable", std::move(free_parameters.error()));
  if (auto refusal = free_variable_disagreement(*free_parameters, sites, language, source))
    return withhold("free_variable", std::move(*refusal));
  // A hole parameter named like another parameter or like a name the body keeps would redeclare
  // or shadow it inside the helper.
  deconflict_parameter_names(
      hole_parameters, *free_parameters,
      identifier_texts(canonical.statements, replaced.sites, language, source));
  MergeHelperParameters out{std::move(*free_parameters), 0};
  out.free_count = out.parameters.size();
  for (const HoleParameter& parameter : hole_parameters)
    out.parameters.push_back(parameter.as_helper_parameter());
  return out;
}

// Copies no merge stands for, whatever their differences: byte-identical ones, and ones whose
// end cannot be reached, since a call of the helper can always complete (see the extract).
std::optional<Withheld> copies_refusal(const std::vector<MergeSite>& sites,
                                       const std::vector<SiteRange>& spans,
                                       const lang::ExitTables& exits,
                                       const lang::ScopeTables& scopes, std::string_view source) {
  if (sites_byte_identical(source, spans))
    return Withheld{"identical", "occurrences are byte-identical Type-1 — a merge needs a "
                                 "difference to parameterise; only an extract can share them"};
  if (exits.divergence != nullptr)
    for (const MergeSite& site : sites)
      if (const auto end = run_end_unreachable(site, *exits.divergence, scopes, source))
        return Withheld{"never_completes", "a copy ends in " + backticked(*end) +
                                               ", and a call of the helper could complete"};
  return std::nullopt;
}

} // namespace

CoreResult<MergePlan> plan_merge(const report::ReportCluster& cluster, std::string_view source,
                                 const lang::AstNode& tree, const std::filesystem::path& path,
                                 const lang::LanguageProfile& language,
                                 const WorkspaceDeclarations* declarations) {
  const std::string name(language.name);
  const auto refuse = [&](std::string_view key, std::string reason) {
    log_withheld("merge", cluster.id, Withheld{std::string(key), reason});
    return refused_merge_plan(cluster.id, name, std::move(reason));
  };
  if (language.exit_tables == nullptr)
    return refuse("language", name + " has no mechanical merge support yet");
  if (language.scope_tables == nullptr)
    return refuse("language", name + " has no refactor scope tables");
  const lang::ExitTables& exits = *language.exit_tables;
  const lang::ScopeTables& scopes = *language.scope_tables;

  const auto ranges = merge_sites(cluster);
  if (!ranges)
    return refuse("not_candidate",
                  "cluster shape not mergeable (bucket, truncation, multi-file, or overlap)");
  auto parsed = lang::parse_source(language.name, language.grammar(), source);
  if (!parsed)
    return std::unexpected(std::move(parsed.error()));
  const TSNode root = ts_tree_root_node(parsed->get());
  const auto sites = statement_runs(root, *ranges, scopes);
  if (!sites)
    return refuse("not_statements",
                  "occurrences are not statement-aligned within one shared scope");

  const std::vector<SiteRange> spans = statement_spans(*sites);
  if (auto refusal = copies_refusal(*sites, spans, exits, scopes, source))
    return refuse(refusal->reason, std::move(refusal->detail));
  const auto subtrees = site_subtrees(spans, tree);
  if (!subtrees)
    return refuse("no_subtrees", "normalised subtrees unavailable for the occurrences");

  auto residual = prove_residual(*subtrees, source, spans);
  if (!residual)
    return refuse("residual", std::move(residual.error()));
  const std::vector<Hole>& holes = residual->holes;
  // A quoting macro (`quote!`) takes a differing token as it stands: a parameter, or the one
  // name of a renamed local, would change what it builds.
  const std::string_view copies_path =
      cluster.occurrences.empty() ? std::string_view() : cluster.occurrences.front().path.native();
  if (language.id == lang::LanguageId::Rust)
    for (const Hole& hole : holes)
      for (const HoleSite& at : hole.sites)
        if (rust_quoted_at(root, at.start_byte, source, {declarations, copies_path}))
          return refuse("hole_types", "a differing token " + backticked(at.text) +
                                          " is quoted — a parameter cannot go there");
  auto types = parameterise_holes(*sites, source, holes, language, exits, scopes);
  if (!types)
    return refuse("hole_types", std::move(types.error()));

  if (auto refusal = merge_budget_refusal(holes, *types, residual->matched_positions))
    return refuse(refusal->reason, std::move(refusal->detail));

  auto hole_parameters = build_parameters(holes, *types, exits.default_arguments);
  if (!hole_parameters)
    return refuse("parameters", std::move(hole_parameters.error()));
  if (sites->empty())
    return refuse("no_sites", "no canonical site");
  auto helper_parameters =
      merge_helper_parameters(*sites, holes, *hole_parameters, language, scopes, source);
  if (!helper_parameters)
    return refuse(helper_parameters.error().reason, std::move(helper_parameters.error().detail));
  const std::size_t free_count = helper_parameters->free_count;
  std::vector<HelperParameter> parameters = std::move(helper_parameters->parameters);

  // The Rust scope facts also place its helper.
  // The copies' macros resolve in the workspace from the file the report names.
  const auto rust_facts = language.id == lang::LanguageId::Rust
                              ? rust_scope_facts(*sites, source, declarations, copies_path)
                              : std::vector<RustScopeFacts>();
  if (language.id == lang::LanguageId::Rust)
    if (auto refusal = rust_merge_refusal(rust_facts, *sites, parameters, free_count, source))
      return refuse(refusal->reason, std::move(refusal->detail));

  const auto helper_body = render_helper_body(source, spans.front(), holes, *hole_parameters);
  if (!helper_body)
    return refuse("body", "helper body could not be rendered");
  const MergeRenderContext context{source, cluster.id, *helper_body, parameters,
                                   *sites, rust_facts, declarations};
  if (language.id == lang::LanguageId::CSharp)
    if (auto refusal = csharp_merge_refusal(context))
      return refuse(refusal->reason, std::move(refusal->detail));
  const auto rendered = render_merge(language.id, context);
  if (!rendered)
    return refuse("placement", name + " has no merge emitter yet");
  // Moving code into, out of or between branches of an `#if` changes what is compiled.
  if (!shares_conditional_region(*sites, rendered->insert_at, scopes.conditional_region_kinds))
    return refuse("conditional_region", "a copy and the helper's place lie in different branches "
                                        "of conditional compilation");
  return assemble_merge_edit(cluster.id, name, path, source, spans, parameters, *helper_body,
                             *rendered);
}

} // namespace kovrix::core::refactor
