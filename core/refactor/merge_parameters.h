// Which differences between near-identical copies a generated helper can carry as parameters:
// the gates that refuse a merge whose copies (or the code around them) a call cannot stand in
// for, one type per differing leaf, the grouped and named hole parameters, and the parameters
// for what the canonical copy reads from outside. Types are copied from the source, never inferred.
#pragma once

#include "core/lang/language.h"
#include "core/lang/tables.h"
#include "core/refactor/holes.h"
#include "core/refactor/plan.h"
#include "core/refactor/sites.h"
#include "core/refactor/tree_helpers.h"

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kovrix::core::refactor {

/// A merge step's answer, or the refusal sentence that reaches the user verbatim.
template <typename T>
using MergeStep = std::expected<T, std::string>;

/// One helper parameter made of holes: the holes it stands for (indices, in hole order) and
/// what the helper and the calls need of it.
struct HoleParameter {
  std::vector<std::size_t> covered_holes;
  std::string name;
  std::string type_name;
  std::vector<std::string> per_site_arguments;
  std::optional<std::string> default_value;
  bool is_thunk = false;
  bool is_required = true;

  [[nodiscard]] HelperParameter as_helper_parameter() const;

  bool operator==(const HoleParameter&) const = default;
};

/// One type per hole, in hole order; an absent type marks a local the copies declare and rename
/// consistently, which stays a local of the helper. Or the first refusal: control leaving a
/// copy, a local escaping a copy, a write the helper would hide, a rename that is not
/// consistent or not one-to-one, an identifier without an explicit and agreeing declared type,
/// a literal that interpolates names or whose type the copies disagree on.
[[nodiscard]] MergeStep<std::vector<std::optional<std::string>>>
parameterise_holes(std::span<const MergeSite> sites, std::string_view source,
                   std::span<const Hole> holes, const lang::LanguageProfile& language,
                   const lang::ExitTables& exits, const lang::ScopeTables& scopes);

/// "`kind` transfers control across the merge boundary" for the first exit in `node`'s subtree
/// (pre-order) that would leave the span [span_start, span_end): one whose rule has no targets,
/// or whose nearest target ancestor lies outside the span or does not exist. Nested functions
/// and lambdas are not looked into. None when every exit stays inside.
[[nodiscard]] std::optional<std::string>
check_control_transfer(TSNode node, std::uint64_t span_start, std::uint64_t span_end,
                       const lang::ExitTables& exits, const lang::ScopeTables& scopes);

/// The parameter type of a literal hole at site `site`: the first `literal_types` entry whose
/// kind is the smallest raw node spanning the hole there, or an ancestor with exactly the hole's
/// range. None (a failure) when no statement of the site holds the hole or no entry matches.
[[nodiscard]] std::optional<std::string> literal_site_type(const Hole& hole, std::size_t site,
                                                           std::span<const MergeSite> sites,
                                                           const lang::ExitTables& exits);

/// The hole parameters: typed holes grouped by substitution (in order of their first hole),
/// named by the unique majority spelling when it is a free, valid name and "arg{index}"
/// otherwise, and, with `default_arguments`, trailing parameters on which all sites but at most
/// one agree given that value as a default. Refuses more than the arity budget.
[[nodiscard]] MergeStep<std::vector<HoleParameter>>
build_parameters(std::span<const Hole> holes, std::span<const std::optional<std::string>> types,
                 bool default_arguments);

/// One parameter per free name of the canonical site (in the given order) that is not among
/// `replaced_texts`, typed by its declaration in the canonical site's enclosing function and
/// passed under its own name at every site. Refuses a name without such a declaration.
[[nodiscard]] MergeStep<std::vector<HelperParameter>>
free_variable_parameters(std::span<const std::string> free_names,
                         std::span<const std::string> replaced_texts, const MergeSite& canonical,
                         std::size_t site_count, const lang::LanguageProfile& language,
                         std::string_view source);

/// Why the free-variable `parameters` cannot serve every copy: a copy whose enclosing function
/// declares one of them with another type (white space collapsed) or with none written. The
/// helper takes one type, and a call passing a value of another does not build. None when every
/// copy's function declares each as its parameter's type.
[[nodiscard]] std::optional<std::string>
free_variable_disagreement(std::span<const HelperParameter> parameters,
                           std::span<const MergeSite> sites, const lang::LanguageProfile& language,
                           std::string_view source);

/// Renames hole parameters whose names clash with an earlier parameter (`fixed` ones first,
/// then the hole parameters in order) or with `body_names`, the names the helper body uses
/// besides its parameterised holes: the later name gets "_2", "_3", ... (the first suffix that
/// no parameter and no body name uses). The fixed parameters keep their names, since the body
/// reads them by name. Without it the helper would redeclare a name or shadow one it reads.
void deconflict_parameter_names(std::vector<HoleParameter>& parameters,
                                std::span<const HelperParameter> fixed,
                                const std::unordered_set<std::string>& body_names);

/// The texts of the identifier nodes (of the language's `identifier_kinds`, the normaliser's
/// list, so type and member names too) in `statements`, leaving out every node that lies inside
/// one of the `skipped` ranges. These are the names a helper body made of the statements uses
/// once the skipped holes are renamed.
[[nodiscard]] std::unordered_set<std::string>
identifier_texts(std::span<const TSNode> statements, std::span<const HoleSite> skipped,
                 const lang::LanguageProfile& language, std::string_view source);

} // namespace kovrix::core::refactor
