/*
 * Turns holes, the places where the copies differ, into typed and named helper parameters, or into
 * the sentence that says why this cannot be done. `parameterise_holes` first refuses copies whose
 * code cannot move, then gives each hole a type or, for a renamed local, an empty entry.
 * `build_parameters` reads that list by the same index, groups the typed holes by their texts,
 * names the groups and may give defaults. Names the copies take from outside become parameters
 * separately, and `deconflict_parameter_names` has to come after both, when the fixed names are
 * known.
 */
#include "core/refactor/merge_parameters.h"

#include "core/base/text.h"
#include "core/lang/raw_tree.h"
#include "core/lang/shared.h"
#include "core/refactor/csharp/helper_facts.h"
#include "core/refactor/csharp/merge.h"
#include "core/refactor/node_range.h"
#include "core/refactor/render_text.h"
#include "core/refactor/rust/merge.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

namespace kovrix::core::refactor {

namespace {

// The smallest named node of the first statement of site `site` that holds the hole's range
// there; none when the hole has no such site or no statement holds it.
std::optional<TSNode> hole_node(const Hole& hole, std::size_t site,
                                std::span<const MergeSite> sites) {
  // The lists run in parallel: entry `site` of a hole is its text and range in copy `site`.
  if (site >= hole.sites.size() || site >= sites.size())
    return std::nullopt;
  const HoleSite& at = hole.sites[site];
  constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
  // Tree-sitter offsets are 32 bits wide, so a larger one would be cut off by the casts below and
  // point at another place.
  if (at.end_byte > kMaxOffset)
    return std::nullopt;
  for (const TSNode statement : sites[site].statements) {
    if (start_of(statement) > at.start_byte || at.end_byte > end_of(statement))
      continue;
    // The node found can be wider than the hole when no named node has exactly that range. A
    // caller that needs an exact fit must compare both ends itself.
    const TSNode node = ts_node_named_descendant_for_byte_range(
        statement, static_cast<std::uint32_t>(at.start_byte),
        static_cast<std::uint32_t>(at.end_byte));
    if (ts_node_is_null(node))
      return std::nullopt;
    return node;
  }
  return std::nullopt;
}

bool has_identifier_below(TSNode node, lang::KindList identifier_kinds) {
  bool found = false;
  // The walk starts at the children, so a node that is itself an identifier does not count, only
  // names inside it. `Stop` ends the walk of one child; the loop may go on to the next, but
  // `found` stays set.
  for (const TSNode child : lang::named_children(node))
    lang::walk_named(child, [&](TSNode n) {
      if (!lang::kind_in(n, identifier_kinds))
        return lang::Walk::Descend;
      found = true;
      return lang::Walk::Stop;
    });
  return found;
}

// The type of a literal hole, which must be the same literal type at every site and must not
// splice names into a string (a parameter would freeze what the copies read at run time).
MergeStep<std::string> literal_hole_type(const Hole& hole, std::size_t n,
                                         std::span<const MergeSite> sites,
                                         const lang::ExitTables& exits,
                                         const lang::LanguageProfile& language,
                                         std::string_view source) {
  const lang::KindList identifier_kinds = language.identifier_tables.identifier_kinds;
  for (std::size_t i = 0; i < n; ++i) {
    const auto node = hole_node(hole, i, sites);
    // A site whose node cannot be found gets past this loop and is refused by the type lookups
    // further down.
    if (node && has_identifier_below(*node, identifier_kinds))
      return std::unexpected(
          "a differing literal interpolates identifiers — not a value parameter");
  }
  if (n == 0)
    return std::unexpected("a differing literal has no sites");
  // A Rust literal's type is in its prefix, its suffix or its place, not in its kind alone.
  if (language.id == lang::LanguageId::Rust) {
    std::vector<TSNode> nodes;
    for (std::size_t i = 0; i < n; ++i) {
      const auto node = hole_node(hole, i, sites);
      // A wider node would be some other expression, whose text would then be read as if it were
      // the literal. The ranges must therefore match at both ends.
      if (!node || start_of(*node) != hole.sites[i].start_byte ||
          end_of(*node) != hole.sites[i].end_byte)
        return std::unexpected("a differing literal has no unifiable declared type");
      nodes.push_back(*node);
    }
    return rust_literal_parameter_type(nodes, source);
  }
  std::vector<std::string> types;
  for (std::size_t i = 0; i < n; ++i) {
    auto type = literal_site_type(hole, i, sites, exits);
    // A C# number's type is in its suffix and, unsuffixed, its size: `5L` is no `int`.
    if (type && language.id == lang::LanguageId::CSharp)
      if (const auto node = hole_node(hole, i, sites);
          node && (lang::kind_is(*node, "integer_literal") || lang::kind_is(*node, "real_literal")))
        type = csharp_number_literal_type(ts_node_type(*node), hole.sites[i].text);
    if (!type)
      return std::unexpected("a differing literal has no unifiable declared type");
    types.push_back(std::move(*type));
  }
  // One parameter has one type, so every site must agree with the first. The types are compared as
  // text, with no conversion considered: an `int` at one site and a `long` at another are refused.
  if (std::any_of(types.begin(), types.end(), [&](const std::string& t) { return t != types[0]; }))
    return std::unexpected("differing literals disagree on type across occurrences");
  return types.front();
}

// The type the declaration of `name` in `function` writes; a C# accessor's indexer parameters
// and `value` are declared by its indexer or property, outside the accessor's own text.
std::optional<std::string> declared_type_in(const lang::LanguageProfile& language, TSNode function,
                                            std::string_view name, std::string_view source) {
  if (language.declared_type == nullptr)
    return std::nullopt;
  // The language's own lookup has the first word; the accessor variables only fill in for names it
  // does not find.
  if (auto type = language.declared_type(function, name, source))
    return type;
  if (language.id == lang::LanguageId::CSharp)
    for (auto& variable : csharp_accessor_variables(function, source))
      if (variable.name == name)
        return std::move(variable.type);
  return std::nullopt;
}

// The declared type every site gives an identifier hole that becomes a value parameter.
MergeStep<std::string> identifier_hole_type(const Hole& hole, std::size_t n,
                                            std::span<const MergeSite> sites,
                                            const lang::LanguageProfile& language,
                                            const lang::ScopeTables& scopes,
                                            std::string_view source) {
  if (n == 0)
    return std::unexpected("identifier hole has no sites");
  std::optional<std::string> first;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& text = hole.sites[i].text;
    // A value parameter holds what the variable held at the call. A write inside the copy would
    // then change the helper's parameter and leave the caller's variable as it was.
    if (is_written_in(sites[i].statements, text, source, scopes.write_positions))
      return std::unexpected(backticked(text) +
                             " is written inside the span — call-time evaluation would change "
                             "behaviour");
    if (!sites[i].enclosing_function)
      return std::unexpected("identifier parameters need an enclosing function for type lookup");
    auto type = declared_type_in(language, *sites[i].enclosing_function, text, source);
    if (!type)
      return std::unexpected("no explicit declared type found for " + backticked(text));
    // The first site sets the type and the others must spell it the same way, so two names for one
    // type, such as `int` and `Int32`, count as a disagreement.
    if (!first)
      first = std::move(type);
    else if (*type != *first)
      return std::unexpected(backticked(text) + " unifies to " + backticked(*type) +
                             " but another site declared " + backticked(*first));
  }
  return *first;
}

// Canonical local name -> its name at every site, in the order the holes met them.
using RenameMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The keys are distinct already, because `parameterise_holes` looks each one up before adding it.
// What remains is that no copy may use one name for two canonical locals: with `a` as (a, x) and
// `b` as (b, x), the second copy has a single `x` where the helper would keep two variables.
std::optional<std::string> rename_not_bijective(const RenameMap& renames) {
  if (renames.empty())
    return std::nullopt;
  const std::size_t site_count = renames.front().second.size();
  for (std::size_t i = 0; i < site_count; ++i) {
    std::unordered_set<std::string> seen;
    for (const auto& [canonical, names] : renames)
      if (i < names.size() && !seen.insert(names[i]).second)
        return "two locals collapse onto " + backticked(names[i]) +
               " at one occurrence — rename is not bijective";
  }
  return std::nullopt;
}

// Accepts ASCII names only. Texts such as `5` or a quoted string fail, and their parameter falls
// back to a numbered name.
bool is_valid_name(std::string_view text) {

  if (text.empty() || !(text::is_ascii_letter(text[0]) || text[0] == '_'))
    return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return text::is_word_char(c); });
}

// The texts of a list with how often each occurs, in order of first occurrence.
std::vector<std::pair<std::string_view, std::size_t>>
text_counts(std::span<const std::string> texts) {
  // The views point into `texts`, so that list must outlive the result.
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  for (const std::string& text : texts) {
    const auto it = std::find_if(counts.begin(), counts.end(),
                                 [&](const auto& entry) { return entry.first == text; });
    if (it == counts.end())
      counts.emplace_back(text, 1);
    else
      ++it->second;
  }
  return counts;
}

// The single most frequent text; none when two texts share the highest count or there are none.
std::optional<std::string_view> unique_majority(std::span<const std::string> texts) {
  const auto counts = text_counts(texts);
  std::optional<std::string_view> best;
  std::size_t best_count = 0;
  bool tied = false;
  // A tie is forgotten as soon as a later text beats it: counts of 1, 1 and 2 set `tied` at the
  // second text and clear it at the third, which wins.
  for (const auto& [text, count] : counts) {
    if (count > best_count) {
      best = text;
      best_count = count;
      tied = false;
    } else if (count == best_count) {
      tied = true;
    }
  }
  if (tied)
    return std::nullopt;
  return best;
}

// A parameter is named after the argument it gets most often, if that text is a usable name no
// earlier parameter has taken. Arguments `a`, `a`, `b` give `a`; `a`, `b` tie, so the parameter at
// index 1 becomes `arg1`. The number is the position among all parameters, so numbered names can
// have gaps.
void name_parameters(std::vector<HoleParameter>& parameters) {
  std::unordered_set<std::string> taken;
  for (std::size_t index = 0; index < parameters.size(); ++index) {
    HoleParameter& parameter = parameters[index];
    const auto majority = unique_majority(parameter.per_site_arguments);
    if (majority && is_valid_name(*majority) && !taken.contains(std::string(*majority)))
      parameter.name = std::string(*majority);
    else
      parameter.name = "arg" + std::to_string(index);
    taken.insert(parameter.name);
  }
}

// Trailing parameters on whose value all sites but at most one agree take it as a default, so
// the agreeing calls can leave it out; the first parameter that does not qualify ends the run.
void give_defaults(std::vector<HoleParameter>& parameters, std::span<const Hole> holes) {
  // Goes from the back, since a call can leave out arguments only at its end. A return keeps the
  // defaults given so far and leaves all earlier parameters required.
  for (auto it = parameters.rbegin(); it != parameters.rend(); ++it) {
    if (it->per_site_arguments.empty())
      return;
    // A default must be a constant: a variable's name cannot be one.
    if (std::any_of(it->covered_holes.begin(), it->covered_holes.end(), [&](std::size_t index) {
          return index >= holes.size() || holes[index].kind != lang::kLiteralKind;
        }))
      return;
    std::string_view most;
    std::size_t most_count = 0;
    for (const auto& [text, count] : text_counts(it->per_site_arguments))
      if (count > most_count) {
        most = text;
        most_count = count;
      }
    // Arguments `1, 1, 2` pass: the count is 2, and 2 + 1 reaches the 3 sites, so `1` becomes the
    // default. `1, 1, 2, 2` gives 3 against 4 and fails, and `1, 2` fails the floor of two. No tie
    // for the highest count can pass, so it does not matter which tied text was kept.
    if (most_count < 2 || most_count + 1 < it->per_site_arguments.size())
      return;
    it->default_value = std::string(most);
    it->is_required = false;
  }
}

} // namespace

// Copies its fields instead of moving them, because the planner still needs the hole parameters,
// with their covered holes, to render the helper body afterwards.
HelperParameter HoleParameter::as_helper_parameter() const {
  return HelperParameter{.name = name,
                         .type_name = type_name,
                         .is_thunk = is_thunk,
                         .is_required = is_required,
                         .default_value = default_value,
                         .per_site_arguments = per_site_arguments};
}

std::optional<std::string> check_control_transfer(TSNode node, std::uint64_t span_start,
                                                  std::uint64_t span_end,
                                                  const lang::ExitTables& exits,
                                                  const lang::ScopeTables& scopes) {
  const auto kind = exit_leaving_span(node, SiteRange{span_start, span_end}, exits.exits, scopes);
  if (!kind)
    return std::nullopt;
  return backticked(*kind) + " transfers control across the merge boundary";
}

// Asks the language's table for the smallest node's kind, then for each parent that covers exactly
// the bytes of the hole, so the innermost known kind decides. A parent with another range belongs
// to a larger expression and ends the search without a type.
std::optional<std::string> literal_site_type(const Hole& hole, std::size_t site,
                                             std::span<const MergeSite> sites,
                                             const lang::ExitTables& exits) {
  auto node = hole_node(hole, site, sites);
  if (!node)
    return std::nullopt;
  const HoleSite& at = hole.sites[site];
  for (;;) {
    const std::string_view kind = ts_node_type(*node);
    const auto entry =
        std::find_if(exits.literal_types.begin(), exits.literal_types.end(),
                     [&](const lang::LiteralType& t) { return t.literal_kind == kind; });
    if (entry != exits.literal_types.end())
      return std::string(entry->type_name);
    // A literal the normaliser saw as one leaf may sit inside a wrapper of the same range (a
    // negative number, a string around its content).
    const TSNode parent = ts_node_parent(*node);
    if (ts_node_is_null(parent) || start_of(parent) != at.start_byte ||
        end_of(parent) != at.end_byte)
      return std::nullopt;
    node = parent;
  }
}

// The result has one entry per hole, in hole order. An empty entry marks a local that each copy
// declares itself: it stays inside the helper under its canonical name and needs no parameter.
// Checks on whole copies come before the holes, and the first refusal ends the work.
MergeStep<std::vector<std::optional<std::string>>>
parameterise_holes(std::span<const MergeSite> sites, std::string_view source,
                   std::span<const Hole> holes, const lang::LanguageProfile& language,
                   const lang::ExitTables& exits, const lang::ScopeTables& scopes) {
  for (const MergeSite& site : sites) {
    if (site.statements.empty())
      continue;
    // Each statement is measured against the span of the whole run, so an exit counts only when it
    // leaves the copy, not when it merely leaves its own statement.
    const SiteRange span = statement_span(site);
    for (const TSNode statement : site.statements)
      if (auto refusal =
              check_control_transfer(statement, span.start_byte, span.end_byte, exits, scopes))
        return std::unexpected(std::move(*refusal));
  }

  const RefactorTables tables{language.binding_sites, language.identifier_tables, scopes,
                              pattern_splitter(language)};
  if (auto refusal = escaping_local_reason(sites, source, tables))
    return std::unexpected(std::move(*refusal));
  // Each copy is checked alone against its own free names, because the copies may call the same
  // variable by different names.
  for (const MergeSite& site : sites) {
    const auto free_names = free_variables(site.statements, source, tables);
    if (auto refusal =
            span_write_reason(std::span<const MergeSite>(&site, 1), free_names, source, scopes))
      return std::unexpected(std::move(*refusal));
  }
  // Holds the names each copy declares, at the same index as `sites`. They are gathered once
  // because every identifier hole asks for them.
  std::vector<std::unordered_set<std::string>> declared;
  declared.reserve(sites.size());
  for (const MergeSite& site : sites)
    declared.push_back(span_declarations(site.statements, source, tables));

  RenameMap renames;
  std::vector<std::optional<std::string>> types;
  types.reserve(holes.size());
  for (const Hole& hole : holes) {
    // Takes the shorter of the two lists, so that an index below `n` is valid in both.
    const std::size_t n = std::min(sites.size(), hole.sites.size());
    if (hole.kind == lang::kLiteralKind) {
      auto type = literal_hole_type(hole, n, sites, exits, language, source);
      if (!type)
        return std::unexpected(std::move(type.error()));
      types.emplace_back(std::move(*type));
      continue;
    }
    // A hole counts as a renamed local only if every copy declares its own name for it. One that
    // is local in some copies only, or that has no sites at all, goes on to
    // `identifier_hole_type`, which must find a declared type or refuse.
    bool local_everywhere = n > 0;
    for (std::size_t i = 0; i < n && local_everywhere; ++i)
      local_everywhere = declared[i].contains(hole.sites[i].text);
    if (local_everywhere) {
      const std::string& key = hole.sites.front().text;
      Substitution names = substitution_of(hole);
      // One local can make several holes, and they must all tell the same story. If `a` was (a, x)
      // at its first hole, a later (a, y) is refused, since a single variable in the helper cannot
      // stand for both `x` and `y` of the second copy.
      const auto it = std::find_if(renames.begin(), renames.end(),
                                   [&](const auto& entry) { return entry.first == key; });
      if (it == renames.end())
        renames.emplace_back(key, std::move(names));
      else if (it->second != names)
        return std::unexpected("local " + backticked(key) +
                               " is renamed inconsistently across occurrences");
      // The empty entry keeps `types` in step with `holes`; without it, later types would be read
      // for the wrong hole.
      types.emplace_back(std::nullopt);
      continue;
    }
    auto type = identifier_hole_type(hole, n, sites, language, scopes, source);
    if (!type)
      return std::unexpected(std::move(type.error()));
    types.emplace_back(std::move(*type));
  }
  // Has to wait until every hole has been seen, because two locals can collide only once both are
  // in the map.
  if (auto refusal = rename_not_bijective(renames))
    return std::unexpected(std::move(*refusal));
  return types;
}

MergeStep<std::vector<HoleParameter>>
build_parameters(std::span<const Hole> holes, std::span<const std::optional<std::string>> types,
                 bool default_arguments) {
  std::vector<HoleParameter> parameters;
  const std::size_t typed = std::min(holes.size(), types.size());
  for (std::size_t x = 0; x < typed; ++x) {
    if (!types[x])
      continue;
    Substitution substitution = substitution_of(holes[x]);
    // Holes with the same texts at every site share a parameter. Holes (1, 2), (7, 8) and (1, 2)
    // give two parameters, the first covering holes 0 and 2, so a call passes that value once.
    const auto same =
        std::find_if(parameters.begin(), parameters.end(),
                     [&](const HoleParameter& p) { return p.per_site_arguments == substitution; });
    if (same != parameters.end()) {
      same->covered_holes.push_back(x);
      continue;
    }
    HoleParameter parameter;
    parameter.covered_holes = {x};
    parameter.type_name = *types[x];
    parameter.per_site_arguments = std::move(substitution);
    parameters.push_back(std::move(parameter));
  }
  // The budget limits the parameters after grouping, not the holes: many holes that repeat one
  // difference cost a single parameter. Free variables are not part of this count, as they are
  // added elsewhere.
  if (parameters.size() > kArityBudget)
    return std::unexpected(std::to_string(parameters.size()) +
                           " parameters exceed the arity budget of " +
                           std::to_string(kArityBudget));
  name_parameters(parameters);
  if (default_arguments)
    give_defaults(parameters, holes);
  return parameters;
}

MergeStep<std::vector<HelperParameter>>
free_variable_parameters(std::span<const std::string> free_names,
                         std::span<const std::string> replaced_texts, const MergeSite& canonical,
                         std::size_t site_count, const lang::LanguageProfile& language,
                         std::string_view source) {
  std::vector<HelperParameter> parameters;
  for (const std::string& name : free_names) {
    if (std::find(replaced_texts.begin(), replaced_texts.end(), name) != replaced_texts.end())
      continue;
    if (!canonical.enclosing_function)
      return std::unexpected("free variables need an enclosing function for type lookup");
    auto type = declared_type_in(language, *canonical.enclosing_function, name, source);
    if (!type)
      return std::unexpected("no explicit declared type found for free variable " +
                             backticked(name));
    // A free name outside the holes is spelled alike in every copy, so each call passes it under
    // that name. The list still needs an entry per site, because arguments are picked by site
    // index: `total` with three sites gives `total, total, total`.
    parameters.push_back(
        HelperParameter{.name = name,
                        .type_name = std::move(*type),
                        .is_thunk = false,
                        .is_required = true,
                        .default_value = std::nullopt,
                        .per_site_arguments = std::vector<std::string>(site_count, name)});
  }
  return parameters;
}

// A shared name does not imply a shared type: `n` may be an `int` in one function and a `long` in
// another, while the helper's type was read at the canonical copy only.
std::optional<std::string> free_variable_disagreement(std::span<const HelperParameter> parameters,
                                                      std::span<const MergeSite> sites,
                                                      const lang::LanguageProfile& language,
                                                      std::string_view source) {
  // For such a language `free_variable_parameters` has found no type either and has refused every
  // name it did not skip, so there is nothing left to compare.
  if (language.declared_type == nullptr)
    return std::nullopt;
  for (const HelperParameter& parameter : parameters) {
    // Whitespace is evened out on both sides, so a type broken over two lines still equals the
    // same type written on one.
    const std::string expected = text::collapse_whitespace(parameter.type_name);
    for (const MergeSite& site : sites) {
      if (!site.enclosing_function)
        return "free variables need an enclosing function for type lookup";
      const auto type =
          declared_type_in(language, *site.enclosing_function, parameter.name, source);
      if (!type)
        return "free variable " + backticked(parameter.name) +
               " has no explicit declared type in one copy";
      if (text::collapse_whitespace(*type) != expected)
        return "free variable " + backticked(parameter.name) + " is declared " +
               backticked(parameter.type_name) + " in one copy and " + backticked(*type) +
               " in another";
    }
  }
  return std::nullopt;
}

// Names in `fixed` and in the body have priority, because the body already uses them as they
// stand. Hole parameters can still move, since the body is rendered afterwards with their final
// names. The order of the list decides who moves: of two hole parameters with the same name, the
// earlier keeps it.
void deconflict_parameter_names(std::vector<HoleParameter>& parameters,
                                std::span<const HelperParameter> fixed,
                                const std::unordered_set<std::string>& body_names) {
  std::unordered_set<std::string> taken = body_names;
  for (const HelperParameter& parameter : fixed)
    taken.insert(parameter.name);
  // A new name must not take one a later parameter already has, or that one would move instead.
  std::unordered_set<std::string> planned;
  for (const HoleParameter& parameter : parameters)
    planned.insert(parameter.name);
  for (HoleParameter& parameter : parameters) {
    if (taken.contains(parameter.name)) {
      // Tries suffixes from 2 upwards: `x` becomes `x_2`, or `x_3` if `x_2` is in use or planned.
      // Both sets are finite, so a free name is found.
      for (std::size_t suffix = 2;; ++suffix) {
        std::string candidate = parameter.name + "_" + std::to_string(suffix);
        if (!taken.contains(candidate) && !planned.contains(candidate)) {
          parameter.name = std::move(candidate);
          break;
        }
      }
    }
    // Entered whether or not the name changed, so that a later parameter with the same name is
    // caught.
    taken.insert(parameter.name);
  }
}

// Gathers the names that remain in the helper body, for use as names a parameter must not take.
// Names inside `skipped` are left out because a parameter replaces them there; the same name
// elsewhere in the statements is still collected.
std::unordered_set<std::string> identifier_texts(std::span<const TSNode> statements,
                                                 std::span<const HoleSite> skipped,
                                                 const lang::LanguageProfile& language,
                                                 std::string_view source) {
  std::unordered_set<std::string> names;
  for (const TSNode statement : statements)
    lang::walk_named(statement, [&](TSNode node) {
      // Only a node lying wholly inside a hole is skipped, with all below it. A node that merely
      // contains a hole is entered, so in `f(x)` with `x` as the hole, `f` is still found.
      if (std::any_of(skipped.begin(), skipped.end(), [&](const HoleSite& hole) {
            return hole.start_byte <= start_of(node) && end_of(node) <= hole.end_byte;
          }))
        return lang::Walk::Skip;
      if (lang::kind_in(node, language.identifier_kinds))
        if (const auto text = node_text(node, source))
          names.emplace(*text);
      return lang::Walk::Descend;
    });
  return names;
}

} // namespace kovrix::core::refactor
