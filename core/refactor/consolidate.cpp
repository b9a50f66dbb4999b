/*
 * Plans the merge of duplicated Rust functions into one canonical definition: the duplicates' text
 * is deleted and `use` lines pointing at the canonical module take over. plan_consolidate copies
 * the session's bytes for the visible occurrences, aligns their functions into groups, runs these
 * through gates, and then computes edits per duplicate file and turns them into one workspace
 * edit. A gate that refuses yields a sentence that ends up in a refused plan, while a failed parse
 * travels apart as an error. Parsed files and file edits borrow from the groups and copied
 * sources, which must outlive them.
 */
#include "core/refactor/consolidate.h"

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/lang/raw_tree.h"
#include "core/lang/shared.h"
#include "core/refactor/rust/binding_gates.h"
#include "core/refactor/rust/module_path.h"
#include "core/refactor/sites.h"
#include "core/refactor/tree_helpers.h"
#include "core/refactor/wire_edit.h"
#include "core/refactor/withheld.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace kovrix::core::refactor {

namespace {

using Removal = std::pair<std::uint64_t, std::uint64_t>;

std::string shown(const std::filesystem::path& path) {
  return text::lossy_utf8(path.native());
}

std::filesystem::path joined(const std::filesystem::path& root, const std::filesystem::path& path) {
  return std::filesystem::path(paths::join(root.native(), path.native()));
}

/// The private copies of the visible occurrences' sources, by path as the report holds it.
class OccurrenceSources {
public:
  // Bytes already held for the path stay as they are. Map entries do not move when others are
  // added, so views handed out by `of` stay valid while the object lives.
  void add(const std::filesystem::path& path, std::string bytes) {
    sources_.emplace(paths::PathKey(path), std::move(bytes));
  }
  [[nodiscard]] bool contains(const std::filesystem::path& path) const {
    return sources_.contains(paths::PathKey(path));
  }
  // An unknown path and an empty file both give an empty view; `contains` tells them apart.
  [[nodiscard]] std::string_view of(const std::filesystem::path& path) const {
    const auto it = sources_.find(paths::PathKey(path));
    return it == sources_.end() ? std::string_view() : std::string_view(it->second);
  }

private:
  std::unordered_map<paths::PathKey, std::string, paths::PathKeyHash> sources_;
};

// The key goes to the log only. The reason is copied for the log first and moved into the plan
// second, so the two statements cannot be swapped.
MergePlan refusal(const report::ReportCluster& cluster, std::string_view key, std::string reason) {
  log_withheld("consolidate", cluster.id, Withheld{std::string(key), reason});
  return refused_merge_plan(cluster.id, "", std::move(reason));
}

CoreResult<lang::TreePtr> parse(const lang::LanguageProfile& language, std::string_view source) {
  return lang::parse_source(language.name, language.grammar(), source);
}

// A vertical tab is not in the set, so it counts as content when a file is tested for being left
// empty.
bool is_ascii_whitespace_byte(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Ranges are half-open: with a removal from 10 to 20, offset 10 is inside and offset 20 is not.
bool inside_any(std::uint64_t offset, std::span<const Removal> removals) {
  return std::any_of(removals.begin(), removals.end(),
                     [&](const Removal& r) { return r.first <= offset && offset < r.second; });
}

/// The offset right after the file's inner attributes and inner doc comments (and the line
/// feeds that follow each), where an import goes; 0 when the file opens with anything else.
std::uint64_t import_offset(TSNode root, std::string_view source) {
  std::uint64_t offset = 0;
  for (const TSNode child : lang::named_children(root)) {
    bool absorbed = lang::kind_is(child, "inner_attribute_item");
    if (lang::kind_is(child, "line_comment") || lang::kind_is(child, "block_comment")) {
      const auto text = node_text(child, source);
      absorbed = text && is_inner_doc_comment(*text);
    }
    if (!absorbed)
      break;
    // With `#![allow(dead_code)]`, two line feeds and then `fn a`, the attribute ends at byte 20
    // and the offset moves on to 22, where `fn` starts.
    offset = ts_node_end_byte(child);
    while (offset < source.size() && source[offset] == '\n')
      ++offset;
  }
  return offset;
}

// The visibility the definition is written with (`pub`, `pub(crate)`, ...); none for a private
// one.
std::optional<std::string> visibility_text(TSNode root, const DefinitionSite& site,
                                           std::string_view source) {
  // The definition is recognised by its start byte, not its name, so `source` and `root` must come
  // from the same bytes the site was measured on. Only direct children of the file are looked at.
  for (const TSNode item : lang::named_children(root)) {
    if (ts_node_start_byte(item) != site.item_start || !lang::kind_is(item, "function_item"))
      continue;
    for (const TSNode child : lang::named_children(item))
      if (lang::kind_is(child, "visibility_modifier"))
        if (const auto text = node_text(child, source))
          return std::string(*text);
    return std::nullopt;
  }
  return std::nullopt;
}

// Expects at least one name. A single name stands bare, while `parse` and `load` become `{load,
// parse}`; sorting makes the text independent of the order in which the names were gathered.
std::string imported_names(std::vector<std::string> names) {
  if (names.size() == 1)
    return std::move(names.front());
  std::sort(names.begin(), names.end());
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : ", ") + names[i];
  return out + "}";
}

/// The parent of a module's position, compared component by component; none for a path
/// without one.
std::optional<paths::PathKey> parent_module_dir(const std::filesystem::path& path) {
  const auto position = module_position(path);
  const auto dir = paths::parent(position.native());
  if (!dir)
    return std::nullopt;
  return paths::PathKey(*dir);
}

} // namespace

namespace {

// Whether `text` declares `mod name` (with a body or a `;`).
bool declares_module(std::string_view text, std::string_view name) {
  const auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // In `pub mod net {` the keyword is found at 4, the name is compared from 8, and the brace after
  // the blank settles it. A failed candidate only moves the search one byte further.
  for (std::size_t at = text.find("mod "); at != std::string_view::npos;
       at = text.find("mod ", at + 1)) {
    if (at > 0 && is_name_char(text[at - 1]))
      continue;
    std::size_t i = at + 4;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    if (text.substr(i, name.size()) != name)
      continue;
    i += name.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
      ++i;
    // This also rejects longer names: looking for `parse` in `mod parser;` stops at the `r`, which
    // is neither a semicolon nor a brace.
    if (i < text.size() && (text[i] == ';' || text[i] == '{'))
      return true;
  }
  return false;
}

// The `src` directory above a report path, joined to the root; none without one.
std::optional<std::filesystem::path> source_dir(const std::filesystem::path& root,
                                                const std::filesystem::path& path) {
  std::optional<std::filesystem::path> found;
  std::filesystem::path walked;
  // Later matches overwrite earlier ones, so the innermost directory wins:
  // `tools/src/gen/src/io.rs` gives `tools/src/gen/src`. The file's own name is not considered.
  for (const auto& part : path.parent_path()) {
    walked /= part;
    if (part == "src")
      found = walked;
  }
  if (!found)
    return std::nullopt;
  return joined(root, *found);
}

} // namespace

// Works out for each site which of the two root files owns it and refuses when the owners differ
// or one cannot be told. A crate root owns itself; other files go by the first module name in
// their path. The first site without a `src` directory, or without both root files in it, ends the
// check with no objection. The root files are read from disk, not from the session's copies.
std::optional<std::string> crate_split_reason(const std::filesystem::path& root,
                                              const DefinitionGroups& groups) {
  // With src/lib.rs and src/main.rs side by side, each roots a crate of its own, and a module
  // belongs to the one whose root declares it; a `use crate::...` line reaches only its own.
  std::optional<std::string> owner_of_all;
  for (const auto& group : groups)
    for (const auto& site : group) {
      const auto dir = source_dir(root, site.path);
      if (!dir)
        return std::nullopt;
      // With an error code the existence tests do not throw; a failed lookup reads as a missing
      // file.
      std::error_code ec;
      if (!std::filesystem::exists(*dir / "lib.rs", ec) ||
          !std::filesystem::exists(*dir / "main.rs", ec))
        return std::nullopt;
      const auto module = rust_module_path(site.path);
      const auto* path = std::get_if<RustModulePath>(&module);
      if (path == nullptr)
        return std::nullopt; // refused with its own reason later
      std::string owner;
      if (path->is_crate_root) {
        owner = site.path.filename().string();
      } else {
        // `crate::net::io` is cut to `net::io` and then to `net`; for `crate::net` no further
        // separator is found and the whole rest is taken. The cut needs a path of at least seven
        // characters, which is why crate roots are handled in the other branch.
        const std::string_view rest = std::string_view(path->path).substr(7); // after "crate::"
        const std::string top(rest.substr(0, rest.find("::")));
        const auto lib = fs::read_file(*dir / "lib.rs");
        const auto main = fs::read_file(*dir / "main.rs");
        const bool in_lib = lib && declares_module(*lib, top);
        const bool in_main = main && declares_module(*main, top);
        // Equal flags cover two cases, declared by both roots and declared by neither. A root file
        // that cannot be read counts as not declaring the module.
        if (in_lib == in_main)
          return shown(site.path) + " may belong to the crate of src/lib.rs or of src/main.rs — "
                                    "a `use` line cannot name it for both (v1 gate)";
        owner = in_lib ? "lib.rs" : "main.rs";
      }
      // Each owner is compared with the one before it, so a single disagreement, within a group or
      // between groups, is enough to refuse.
      if (owner_of_all && *owner_of_all != owner)
        return "the copies lie in the two crates of src/lib.rs and src/main.rs — a `use` line "
               "cannot reach across them (v1 gate)";
      owner_of_all = owner;
    }
  return std::nullopt;
}

// Keeps the first site met for each file, in group order. Paths are compared by components, so two
// spellings of one path count once. The returned pointers lead into `groups`, which must stay
// alive and unchanged while they are used.
std::vector<const DefinitionSite*> distinct_site_files(const DefinitionGroups& groups) {
  std::vector<const DefinitionSite*> out;
  std::vector<paths::PathKey> seen;
  for (const auto& group : groups)
    for (const auto& site : group) {
      paths::PathKey key(site.path);
      if (std::find(seen.begin(), seen.end(), key) != seen.end())
        continue;
      seen.push_back(std::move(key));
      out.push_back(&site);
    }
  return out;
}

// Tells which moved names the file still uses once the removals are gone, with one walk of the
// tree per site. Matching goes by the spelling of identifier nodes, not by what they resolve to.
std::vector<std::string> referenced_moved_names(std::span<const DefinitionSite* const> sites,
                                                TSNode root, std::string_view source,
                                                const lang::LanguageProfile& language,
                                                std::span<const Removal> removals) {
  const auto identifier_kinds = language.identifier_tables.identifier_kinds;
  std::vector<std::string> out;
  for (const DefinitionSite* site : sites) {
    bool referenced = false;
    lang::walk_named(root, [&](TSNode node) {
      const std::uint64_t start = ts_node_start_byte(node);
      const std::uint64_t end = ts_node_end_byte(node);
      // A node lying wholly inside a removal is skipped with its subtree, so neither the
      // definition's own name nor a recursive call counts as a use. A node that merely contains a
      // removal, such as the file's root, is still descended into.
      for (const auto& [from, to] : removals)
        if (start >= from && end <= to)
          return lang::Walk::Skip;
      if (lang::kind_in(node, identifier_kinds) && node_text(node, source) == site->name) {
        referenced = true;
        return lang::Walk::Stop;
      }
      return lang::Walk::Descend;
    });
    if (referenced)
      out.push_back(site->name);
  }
  return out;
}

// Handles one duplicate file: all `sites` must lie in it, and `source` must be the text they were
// measured on. The result is either the list of edits or the sentence of a gate. Every offset
// refers to the unedited source.
CoreResult<std::variant<std::vector<ConsolidationEdit>, std::string>>
duplicate_file_edits(std::span<const DefinitionSite* const> sites, std::string_view source,
                     const lang::LanguageProfile& language, std::string_view canonical_module) {
  auto tree = parse(language, source);
  if (!tree)
    return std::unexpected(std::move(tree.error()));
  const TSNode root = ts_tree_root_node(tree->get());

  std::vector<Removal> removals;
  for (const DefinitionSite* site : sites)
    removals.emplace_back(site->text_start, site->text_end);

  // A second definition of a moved name (behind a cfg, say) would leave the file's own uses
  // pointing at it or at the import, depending on which one the compiler keeps.
  for (const DefinitionSite* site : sites) {
    // The site's own definition accounts for one, so a count of two means a rival at the top
    // level. Functions nested in modules or impl blocks are not direct children and are not
    // counted.
    std::size_t count = 0;
    for (const TSNode child : lang::named_children(root))
      if (lang::kind_is(child, "function_item"))
        if (const auto name = lang::field_child(child, "name");
            name && node_text(*name, source) == site->name)
          ++count;
    if (count > 1)
      return shown(site->path) + " defines `" + site->name +
             "` more than once — resolution is ambiguous";
  }

  // A single byte that is neither whitespace nor part of a removal is enough, so a file left with
  // only a comment passes. A file holding one moved function and a final line feed does not.
  bool keeps_something = false;
  for (std::uint64_t i = 0; i < source.size() && !keeps_something; ++i)
    keeps_something = !is_ascii_whitespace_byte(source[i]) && !inside_any(i, removals);
  if (!keeps_something)
    return (sites.empty() ? std::string() : shown(sites.front()->path)) +
           " would become empty — file deletion needs the module declaration rewritten (v1 gate)";

  std::vector<ConsolidationEdit> edits;
  for (const DefinitionSite* site : sites) {
    // The line feeds after the definition go with it, so no gap stays behind: text from 100 to 150
    // followed by two line feeds is deleted from 100 to 152. A definition starting at 152 then
    // touches this range without overlapping it.
    std::uint64_t end = site->text_end;
    while (end < source.size() && source[end] == '\n')
      ++end;
    edits.push_back(ConsolidationEdit{
        .path = site->path, .new_text = "", .start_byte = site->text_start, .end_byte = end});
  }

  // A public definition may be reached through this module's path from elsewhere (`b::name`):
  // a re-export with the same visibility keeps that path working. A private one only needs to
  // be imported where the file itself still uses it.
  auto referenced = referenced_moved_names(sites, root, source, language, removals);
  // A list rather than a map, so the `use` lines come out in the order their visibilities are
  // first met.
  std::vector<std::pair<std::string, std::vector<std::string>>> imports; // visibility -> names
  const auto import_as = [&](std::string visibility, const std::string& name) {
    auto it = std::find_if(imports.begin(), imports.end(),
                           [&](const auto& entry) { return entry.first == visibility; });
    if (it == imports.end())
      it = imports.insert(imports.end(), {std::move(visibility), {}});
    if (std::find(it->second.begin(), it->second.end(), name) == it->second.end())
      it->second.push_back(name);
  };
  // Re-exports are gathered before the plain imports. A `pub use` also brings the name into the
  // file's own scope, so the next loop must leave such names out; importing a name twice in one
  // module does not compile.
  for (const DefinitionSite* site : sites)
    if (auto visibility = visibility_text(root, *site, source))
      import_as(std::move(*visibility), site->name);
  for (const std::string& name : referenced)
    if (std::none_of(imports.begin(), imports.end(), [&](const auto& entry) {
          return std::find(entry.second.begin(), entry.second.end(), name) != entry.second.end();
        }))
      import_as("", name);
  if (!imports.empty()) {
    // With public `parse` and `load`, a private `step` still in use and the module `crate::io`,
    // this gives `pub use crate::io::{load, parse};` and below it `use crate::io::step;`. The line
    // feed added to the edit sets them off from the code that follows.
    std::string text;
    for (auto& [visibility, names] : imports)
      text += (visibility.empty() ? "" : visibility + " ") + "use " +
              std::string(canonical_module) + "::" + imported_names(std::move(names)) + ";\n";
    const std::uint64_t at = import_offset(root, source);
    // Start and end are equal, so this edit inserts without replacing anything.
    edits.push_back(ConsolidationEdit{
        .path = sites.front()->path, .new_text = text + "\n", .start_byte = at, .end_byte = at});
  }

  // Edits run from the end of the file to its start, so applying one leaves the offsets of those
  // after it valid. When a deletion from 0 to 40 meets an insertion at 0, the larger end puts the
  // deletion first.
  std::stable_sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) {
    return std::pair(a.start_byte, a.end_byte) > std::pair(b.start_byte, b.end_byte);
  });
  return edits;
}

namespace {

/// A planning step's result, or the sentence of the gate that refused the cluster.
template <typename T>
using Gated = std::variant<T, std::string>;

/// The bytes of every visible occurrence's file, as the session holds them; the refusal when a
/// file's bytes are not there.
std::optional<std::string> consolidation_sources(const report::ReportCluster& cluster,
                                                 const pipeline::PipelineSession& session,
                                                 OccurrenceSources& sources) {
  // Bytes are looked up under the path joined to the root but stored under the report's path,
  // which later steps use. Hidden occurrences are passed over, so their missing bytes do not
  // refuse the plan.
  for (const auto& occ : cluster.occurrences) {
    if (occ.hidden || sources.contains(occ.path))
      continue;
    const auto id = session.file_id(joined(session.root(), occ.path));
    const auto bytes = id ? session.files().bytes(*id) : std::nullopt;
    if (!bytes)
      return "occurrence source bytes are unavailable for " + shown(occ.path);
    sources.add(occ.path, std::string(*bytes));
  }
  return std::nullopt;
}

/// Each visible occurrence as the run of whole top-level function definitions it must be.
CoreResult<Gated<std::vector<DefinitionRun>>>
consolidation_runs(std::span<const report::ReportOccurrence* const> visible,
                   const OccurrenceSources& sources, const lang::LanguageProfile& language) {
  // Runs are gathered in the order of `visible`, one for each occurrence. One occurrence that does
  // not fit refuses the whole cluster instead of being left out.
  std::vector<DefinitionRun> runs;
  for (const auto* occ : visible) {
    const auto source = sources.of(occ->path);
    // The tree lives for one turn of the loop, so nothing kept in a run may point into it.
    auto tree = parse(language, source);
    if (!tree)
      return std::unexpected(std::move(tree.error()));
    auto run = definition_run(ts_tree_root_node(tree->get()), occ->start_byte, occ->end_byte,
                              source, occ->path);
    if (!run)
      return "an occurrence is not a run of whole top-level function definitions";
    runs.push_back(std::move(*run));
  }
  return runs;
}

/// Why the aligned definitions cannot be moved as they are: a private canonical definition,
/// copies that differ in bytes, or a duplicate outside the canonical module's directory.
std::optional<std::string> consolidation_group_refusal(const DefinitionGroups& groups,
                                                       const OccurrenceSources& sources) {
  for (const auto& group : groups) {
    // The first site of a group is the copy that stays; the others are compared with it and later
    // removed.
    const DefinitionSite& canonical = group.front();
    if (!canonical.has_visibility)
      return "canonical `" + canonical.name +
             "` is private — the duplicates' modules could not see it";
    std::vector<std::string_view> texts;
    for (const auto& site : group) {
      const auto source = sources.of(site.path);
      // Tested before the cut, because the unsigned subtraction would wrap for a start beyond the
      // end and `substr` throws for a start beyond the source.
      if (site.text_start > site.text_end || site.text_end > source.size())
        return "definitions are not byte-equivalent";
      texts.push_back(source.substr(site.text_start, site.text_end - site.text_start));
    }
    if (!all_texts_equal(texts))
      return "definitions are not byte-equivalent";
    // A `mod.rs` stands for its directory, so src/x/mod.rs and src/y.rs are siblings too.
    const paths::PathKey canonical_path(canonical.path);
    const auto canonical_parent = parent_module_dir(canonical.path);
    // Starts at 1 to pass over the canonical site. The shared file is tested first, since such a
    // copy would also pass the directory test.
    for (std::size_t i = 1; i < group.size(); ++i) {
      if (paths::PathKey(group[i].path) == canonical_path)
        return "duplicate and canonical share a file — use the extract action";
      if (parent_module_dir(group[i].path) != canonical_parent)
        return "duplicates live outside the canonical module's directory (v1 gate)";
    }
  }
  return std::nullopt;
}

/// The copies' definitions aligned into groups, one group per moved function with one site per
/// visible copy, canonical first; or the gate that refuses them.
CoreResult<Gated<DefinitionGroups>>
consolidation_groups(const report::ReportCluster& cluster,
                     std::span<const report::ReportOccurrence* const> visible,
                     const OccurrenceSources& sources, const lang::LanguageProfile& language) {
  // These two conditions need no source text, so they are settled before anything is parsed.
  if (distinct_file_count(cluster) < 2 || cluster.occurrences_truncated)
    return "consolidation needs untruncated occurrences in at least two files";
  auto runs = consolidation_runs(visible, sources, language);
  if (!runs)
    return std::unexpected(std::move(runs.error()));
  // The outer result carries a failed parse and the inner variant a refusal; both must be passed
  // on before the runs may be read.
  if (auto* reason = std::get_if<std::string>(&*runs))
    return std::move(*reason);
  auto aligned = align_definition_runs(std::get<std::vector<DefinitionRun>>(*runs));
  if (auto* reason = std::get_if<std::string>(&aligned))
    return std::move(*reason);
  auto& groups = std::get<DefinitionGroups>(aligned);
  if (auto reason = consolidation_group_refusal(groups, sources))
    return std::move(*reason);
  // `groups` is a reference into the local `aligned`, so without the move the sites would be
  // copied.
  return std::move(groups);
}

/// Every file a site lies in, parsed once.
CoreResult<std::vector<ParsedSiteFile>>
consolidation_site_files(const DefinitionGroups& groups, const OccurrenceSources& sources,
                         const lang::LanguageProfile& language) {
  std::vector<ParsedSiteFile> parsed;
  for (const DefinitionSite* site : distinct_site_files(groups)) {
    const auto source = sources.of(site->path);
    auto tree = parse(language, source);
    if (!tree)
      return std::unexpected(std::move(tree.error()));
    // Each entry owns its tree but borrows its site from `groups` and its text from `sources`.
    parsed.push_back(ParsedSiteFile{.site = site, .tree = std::move(*tree), .source = source});
  }
  return parsed;
}

/// The refusal when the canonical copy and a duplicate are both crate roots: a `use` line of
/// one crate cannot reach into the other.
std::optional<std::string> consolidation_crate_root_refusal(const DefinitionGroups& groups,
                                                            const RustModulePath& canonical) {
  if (!canonical.is_crate_root)
    return std::nullopt;
  // Only duplicates are compared with the canonical root, hence the start at 1. A duplicate whose
  // module path cannot be worked out raises no objection here.
  for (const auto& group : groups)
    for (std::size_t i = 1; i < group.size(); ++i)
      if (const auto other = rust_module_path(group[i].path);
          std::holds_alternative<RustModulePath>(other) &&
          std::get<RustModulePath>(other).is_crate_root)
        return shown(group.front().path) + " and " + shown(group[i].path) +
               " are roots of different crates — a `use` line cannot reach across them (v1 gate)";
  return std::nullopt;
}

/// The edits of every duplicate copy's file (`duplicate_file_edits`), copy after copy.
CoreResult<Gated<std::vector<ConsolidationEdit>>>
consolidation_edits(std::size_t copies, const DefinitionGroups& groups,
                    const OccurrenceSources& sources, const lang::LanguageProfile& language,
                    std::string_view canonical_module) {
  std::vector<ConsolidationEdit> edits;
  // Copy 0 is the canonical one and gets no edits. Each group holds one site per copy, so taking
  // entry k of every group collects the definitions of copy k: two functions in three copies give
  // two rounds of two sites. There must be at least one group, as the first site names the file.
  for (std::size_t k = 1; k < copies; ++k) {
    std::vector<const DefinitionSite*> sites;
    for (const auto& group : groups)
      sites.push_back(&group[k]);
    auto file_edits =
        duplicate_file_edits(sites, sources.of(sites.front()->path), language, canonical_module);
    if (!file_edits)
      return std::unexpected(std::move(file_edits.error()));
    if (auto* reason = std::get_if<std::string>(&*file_edits))
      return std::move(*reason);
    auto& list = std::get<std::vector<ConsolidationEdit>>(*file_edits);
    edits.insert(edits.end(), std::make_move_iterator(list.begin()),
                 std::make_move_iterator(list.end()));
  }
  return edits;
}

/// The edits grouped by file (joined to `root`, component-wise), files in order of their first
/// edit; each file's source is borrowed from `sources`.
std::vector<FileEdits> consolidation_files(std::vector<ConsolidationEdit> edits,
                                           const std::filesystem::path& root,
                                           const OccurrenceSources& sources) {
  std::vector<FileEdits> files;
  for (auto& edit : edits) {
    const auto path = joined(root, edit.path);
    const paths::PathKey key(path);
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const FileEdits& f) { return paths::PathKey(f.path) == key; });
    if (it == files.end()) {
      // The sources are keyed by the report's path, so the lookup takes the edit's own path and
      // not the joined one.
      files.push_back(FileEdits{.path = path, .edits = {}, .source = sources.of(edit.path)});
      it = std::prev(files.end());
    }
    // Appending keeps the back-to-front order that duplicate_file_edits gave the edits of its
    // file.
    it->edits.push_back(PlanEdit{.new_text = std::move(edit.new_text),
                                 .start_byte = edit.start_byte,
                                 .end_byte = edit.end_byte});
  }
  return files;
}

} // namespace

// Gates run in a fixed order and the first to object decides the reason shown. No edit is computed
// until the sources, the grouping, the name bindings and the module path have passed, so a refused
// plan carries no partial edits.
CoreResult<MergePlan> plan_consolidate(const report::ReportCluster& cluster,
                                       const pipeline::PipelineSession& session) {
  if (cluster.occurrences.empty())
    return refusal(cluster, "no_occurrences", "cluster has no occurrences");
  const auto& root_dir = session.root();
  const auto& first = cluster.occurrences.front();
  // The first occurrence, hidden or not, sets the language with which all copies are parsed.
  const lang::LanguageProfile* language =
      lang::language_support_for_path(joined(root_dir, first.path));
  if (language == nullptr)
    return refusal(cluster, "language",
                   "occurrence file " + shown(first.path) + " is not analysable");
  OccurrenceSources sources;
  if (auto reason = consolidation_sources(cluster, session, sources))
    return refusal(cluster, "sources", std::move(*reason));
  if (!language->consolidates_sibling_modules)
    return refusal(cluster, "language",
                   std::string(language->name) +
                       " consolidation is not mechanical yet (v1 covers Rust sibling "
                       "modules)");

  // Pointers into the cluster, in report order. Their number is later the number of copies, so it
  // has to match the sites in each group.
  std::vector<const report::ReportOccurrence*> visible;
  for (const auto& occ : cluster.occurrences)
    if (!occ.hidden)
      visible.push_back(&occ);
  auto grouped = consolidation_groups(cluster, visible, sources, *language);
  if (!grouped)
    return std::unexpected(std::move(grouped.error()));
  if (auto* reason = std::get_if<std::string>(&*grouped))
    return refusal(cluster, "groups", std::move(*reason));
  const auto& groups = std::get<DefinitionGroups>(*grouped);

  auto parsed = consolidation_site_files(groups, sources, *language);
  if (!parsed)
    return std::unexpected(std::move(parsed.error()));
  // All names are collected before the binding check, so that it sees the functions that move
  // together as one set.
  NameSet moved_set;
  for (const auto& group : groups)
    moved_set.insert(group.front().name);
  if (auto reason = check_binding_stability(groups, *parsed, language->binding_sites, moved_set))
    return refusal(cluster, "binding_stability", std::move(*reason));

  // The import must name the canonical module as the crate sees it; a path guessed from the
  // file name alone would not resolve for nested modules or a crate's root file.
  auto module = rust_module_path(groups.front().front().path);
  if (auto* reason = std::get_if<std::string>(&module))
    return refusal(cluster, "module_path", std::move(*reason));
  // The canonical copy of the first group speaks for all groups, because every `use` line written
  // below names this one module.
  const auto& canonical_module = std::get<RustModulePath>(module);
  if (auto reason = consolidation_crate_root_refusal(groups, canonical_module))
    return refusal(cluster, "crate_root", std::move(*reason));
  if (auto reason = crate_split_reason(root_dir, groups))
    return refusal(cluster, "crate_split", std::move(*reason));

  auto edits =
      consolidation_edits(visible.size(), groups, sources, *language, canonical_module.path);
  if (!edits)
    return std::unexpected(std::move(edits.error()));
  if (auto* reason = std::get_if<std::string>(&*edits))
    return refusal(cluster, "edits", std::move(*reason));
  // The file records borrow their text from `sources`, so they are turned into the workspace edit
  // while that object is alive.
  const auto files = consolidation_files(
      std::move(std::get<std::vector<ConsolidationEdit>>(*edits)), root_dir, sources);

  MergePlan plan;
  plan.cluster_id = cluster.id;
  plan.language = std::string(language->name);
  // Names follow the order of the groups: `parse` and `load` give `parse, load`.
  for (std::size_t i = 0; i < groups.size(); ++i)
    plan.helper_name += (i == 0 ? "" : ", ") + groups[i].front().name;
  plan.workspace_edit =
      wire_workspace_edit(files, kConsolidateAnnotationId, kConsolidateAnnotationLabel);
  return plan;
}

} // namespace kovrix::core::refactor
