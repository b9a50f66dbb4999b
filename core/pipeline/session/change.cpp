// Applying changed paths to an open session: re-read changed files, drop deleted or newly
// excluded ones, reload the configuration when its file or an ignore file changed, then repeat
// the run over the whole corpus.
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/lang/source_file.h"
#include "core/pipeline/session.h"

#include <algorithm>

#include <sys/stat.h>

namespace kovrix::core::pipeline {

namespace {

constexpr std::string_view kChangeLogTarget = "kovrix_core::pipeline::session::change";
constexpr std::string_view kSessionTarget = "kovrix_core::pipeline::session";

} // namespace

// Where a changed path sits: its directory resolved, its own name kept. A symlinked ignore file
// governs the directory holding the link, not the one holding its target.
static std::filesystem::path located_path(const std::filesystem::path& root,
                                          const std::filesystem::path& path) {
  const std::string joined =
      path.native().starts_with('/') ? path.native() : paths::join(root.native(), path.native());
  if (auto located = fs::resolve_parent_keep_name(joined))
    return *located;
  return joined;
}

// True when the ignore file at `located` can change what the walk of `root` keeps: it lies
// inside the root, or the directory it governs (its own, or the repository holding a
// ".git/info/exclude") contains the root. Any other ignore file on the machine is none of this
// session's business.
static bool ignore_file_governs_root(const std::filesystem::path& root,
                                     const std::filesystem::path& located) {
  const paths::PathKey root_key(root);
  const paths::PathKey file(located);
  if (file.starts_with(root_key))
    return true;
  std::string governed = file.str();
  const int levels = file.ends_with(paths::PathKey(".git/info/exclude")) ? 3 : 1;
  for (int i = 0; i < levels; ++i) {
    const auto parent = paths::parent(governed);
    if (!parent)
      return false;
    governed = std::string(*parent);
  }
  return root_key.starts_with(paths::PathKey(governed));
}

CoreResult<std::optional<report::Report>>
PipelineSession::update_files(std::span<const std::filesystem::path> changed,
                              const RunOptions& options) {
  log::debug(kChangeLogTarget, "applying changed paths",
             {{"changed_paths", static_cast<std::uint64_t>(changed.size())}});
  const auto watch = config::config_watch_paths(root_, config_path_);
  // A relative changed path names a file below the root, also for the reload test (resolving it
  // against the process's working directory would miss the root's own `.kovrix.toml`).
  struct Changed {
    const std::filesystem::path* given;
    std::filesystem::path key;
    std::filesystem::path located;
  };
  std::vector<Changed> paths_changed;
  paths_changed.reserve(changed.size());
  for (const auto& path : changed)
    paths_changed.push_back({&path, resolve_path(root_, path), located_path(root_, path)});
  auto is_config_file = [&](const Changed& c) {
    return same_file_path(c.key, watch) || same_file_path(c.located, watch);
  };
  auto triggers_reload = [&](const Changed& c) {
    return is_config_file(c) ||
           (discover::is_ignore_file(c.located) && ignore_file_governs_root(root_, c.located));
  };

  const bool reload = std::any_of(paths_changed.begin(), paths_changed.end(), triggers_reload);
  CacheCounters counters;
  if (reload)
    if (auto reloaded = reload_walker(counters); !reloaded)
      return std::unexpected(std::move(reloaded.error()));

  bool unchanged = true;
  for (const auto& c : paths_changed) {
    // Configuration and ignore files are never sources, wherever they are.
    if (is_config_file(c) || discover::is_ignore_file(c.located) || discover::is_ignore_file(c.key))
      continue;
    // By the name given: a link now standing at that name is seen, not only where it leads.
    auto applied = apply_file_change(*c.given, counters);
    if (!applied)
      return std::unexpected(std::move(applied.error()));
    unchanged = unchanged && *applied;
  }

  if (!reload && unchanged) {
    log::debug(kSessionTarget, "live pass touched no analysed file; reusing the previous report",
               {{"changed_paths", static_cast<std::uint64_t>(changed.size())},
                {"files_analysed", files_.analysed_count()}});
    return std::optional<report::Report>{};
  }
  log::debug(kChangeLogTarget, "changed paths applied",
             {{"files_analysed", files_.analysed_count()}});
  cache_hits_ = text::sat_add(cache_hits_, counters.hits);
  cache_misses_ = text::sat_add(cache_misses_, counters.misses);
  auto report = analyse(settings_for(options), counters.hits, counters.misses);
  if (!report)
    return std::unexpected(std::move(report.error()));
  return std::optional<report::Report>(std::move(*report));
}

CoreResult<void> PipelineSession::reload_walker(CacheCounters& counters) {
  auto loaded = Walker::load(root_, config_path_, config_options_);
  if (!loaded) {
    log::warn(kChangeLogTarget, "kovrix_toml_reload_failed; keeping prior exclusion config",
              {{"error", log::Shown{loaded.error().message()}}});
    return {};
  }
  walker_ = std::move(*loaded);
  std::uint64_t dropped = 0;
  for (const auto& path : newly_excluded_paths()) {
    drop_path(path);
    ++dropped;
  }
  const auto discovery = walker_.discover();
  std::uint64_t added = 0;
  for (const auto& file : discovery.files) {
    if (path_ids_.contains(paths::PathKey(file.path)))
      continue;
    ++added;
    auto applied = apply_file_change(file.path, counters);
    if (!applied)
      return std::unexpected(std::move(applied.error()));
  }
  log::info(kChangeLogTarget, "kovrix_toml_reloaded corpus re-evaluated",
            {{"dropped", dropped}, {"added", added}});
  return {};
}

CoreResult<bool> PipelineSession::apply_file_change(const std::filesystem::path& path,
                                                    CacheCounters& counters) {
  // A file or folder replaced by a link (out of the root, or to another file in it) is no longer
  // where the root's walk finds files: what was analysed under its name leaves, as on a deletion.
  // Kept, it would go on being reported, and edited, under a name that now writes elsewhere.
  const auto renamed = paths_named_through_links(path);
  for (const auto& gone : renamed)
    drop_path(gone);
  auto applied = apply_resolved_change(resolve_path(root_, path), counters);
  if (!applied)
    return applied;
  return *applied && renamed.empty();
}

std::vector<std::filesystem::path>
PipelineSession::paths_named_through_links(const std::filesystem::path& path) const {
  const paths::PathKey resolved(resolve_path(root_, path));
  const paths::PathKey root(root_);
  std::vector<std::filesystem::path> out;
  const auto collect = [&](const std::filesystem::path& name) {
    const paths::PathKey named(name);
    if (named == resolved || !named.starts_with(root))
      return;
    for (auto& below : paths_below(named))
      if (std::ranges::find(out, below) == out.end())
        out.push_back(std::move(below));
  };
  const std::filesystem::path joined =
      path.native().starts_with('/')
          ? path
          : std::filesystem::path(paths::join(root_.native(), path.native()));
  // As written, component by component below the root: the first one that is a link now hides
  // every file analysed below it, also those no change names (a folder replaced by a link is
  // heard of through any one of its files). A ".." would have to be resolved through the links
  // it means to see, so such a name is left to its located form.
  const paths::PathKey written(joined);
  const auto below_root = written.strip_prefix(root);
  if (below_root && std::ranges::find(written.parts(), "..") == written.parts().end()) {
    std::string prefix = root_.native();
    for (const auto& part : below_root->parts()) {
      prefix = paths::join(prefix, part);
      struct stat st {};
      if (::lstat(prefix.c_str(), &st) != 0)
        break;
      if (S_ISLNK(st.st_mode)) {
        collect(prefix);
        break;
      }
    }
  }
  // With its directory resolved: the file itself replaced by a link, however the path is spelt.
  if (auto located = fs::resolve_parent_keep_name(joined))
    collect(*located);
  return out;
}

CoreResult<bool> PipelineSession::apply_resolved_change(const std::filesystem::path& key,
                                                        CacheCounters& counters) {
  const paths::PathKey key_components(key);

  // Nothing outside the analysed root is ever read, whatever path a caller hands in.
  if (!key_components.starts_with(paths::PathKey(root_)))
    return true;

  struct stat st {};
  if (::stat(key.c_str(), &st) != 0)
    return drop_paths_below(key_components);
  if (S_ISDIR(st.st_mode)) {
    // A directory may be a new one made where a moved or removed one was, within one batch: the
    // analysed files below it that went with the old one (gone, or no longer regular files)
    // leave the analysis, although the path itself exists.
    std::vector<std::filesystem::path> gone;
    struct stat below {};
    for (const auto& [analysed, id] : path_ids_)
      if (analysed.starts_with(key_components) &&
          (::stat(files_.paths()[id].c_str(), &below) != 0 || !S_ISREG(below.st_mode)))
        gone.push_back(files_.paths()[id]);
    for (const auto& p : gone)
      drop_path(p);
    return gone.empty();
  }

  const auto extension = paths::extension(key.native());
  if (!extension)
    return true;
  const lang::LanguageId language = lang::language_id_for_extension(*extension);
  if (language == lang::LanguageId::Unknown)
    return true;
  const std::string_view name = lang::profile(language).name;

  // A directory or pipe named like a source file is not a source file: reading a FIFO would
  // block the whole update, and a directory can never be parsed.
  if (!S_ISREG(st.st_mode))
    return drop_path(key);
  if (walker_.excludes(key, name))
    return drop_path(key);
  // The walk leaves such a file out too: a fresh analysis and a changed one agree.
  if (discover::skip_if_path_not_utf8(root_, key))
    return drop_path(key);
  return reread_file(key, language, counters);
}

std::vector<std::filesystem::path> PipelineSession::paths_below(const paths::PathKey& key) const {
  std::vector<std::filesystem::path> below;
  for (const auto& [analysed, id] : path_ids_)
    if (analysed.starts_with(key))
      below.push_back(files_.paths()[id]);
  return below;
}

bool PipelineSession::drop_paths_below(const paths::PathKey& gone_key) {
  const auto gone = paths_below(gone_key);
  for (const auto& p : gone)
    drop_path(p);
  return gone.empty();
}

CoreResult<bool> PipelineSession::reread_file(const std::filesystem::path& key,
                                              lang::LanguageId language, CacheCounters& counters) {
  const lang::LanguageProfile& support = lang::profile(language);
  std::uint32_t id = 0;
  if (auto existing = file_id(key))
    id = *existing;
  else
    id = files_.add(key);

  auto source = lang::read_source_file(key, /*follow_links=*/true);
  if (!source)
    return std::unexpected(std::move(source.error()));
  const bool readable = source->skipped.empty();
  // Bytes as before give the tree and fingerprints already held: nothing to parse.
  if (const FileContent* previous = files_.content(id);
      readable && previous != nullptr && previous->bytes == source->bytes) {
    log::info(kChangeLogTarget, "live change skipped; source bytes unchanged",
              {{"source_bytes", static_cast<std::uint64_t>(source->bytes.size())},
               {"fingerprints", static_cast<std::uint64_t>(previous->fingerprints.size())}});
    return true;
  }

  FingerprintCacheMap caches;
  const FingerprintCache* cache =
      readable && incremental_
          ? fingerprint_cache_for_language(caches, root_, support.name, min_nodes_)
          : nullptr;
  auto outcome = fingerprint_source(std::move(*source), cache, support, id, min_nodes_);
  if (!outcome)
    return std::unexpected(std::move(outcome.error()));
  add_counters(counters, outcome->counters);
  if (outcome->kind != FileOutcome::Kind::Analysed) {
    log_left_out(*outcome, key, support.name);
    return drop_path(key);
  }
  kept_.pairs.note_leaving(id, files_);
  index_path(id, key, language);
  install_file(id, support.name, std::move(*outcome->corpus), std::move(outcome->bytes));
  return false;
}

bool PipelineSession::drop_path(const std::filesystem::path& path) {
  const auto indexed = path_ids_.find(paths::PathKey(path));
  if (indexed == path_ids_.end())
    return true;
  const std::optional<std::uint32_t> found = indexed->second;
  path_ids_.erase(indexed);
  kept_.pairs.note_leaving(*found, files_);
  files_.drop(*found);
  remove_import_ranges(*found);
  return false;
}

std::vector<std::filesystem::path> PipelineSession::newly_excluded_paths() const {
  std::vector<std::filesystem::path> out;
  for (const auto& [key, id] : path_ids_) {
    const std::filesystem::path& path = files_.paths()[id];
    const auto language = files_.language(id);
    const std::optional<std::string_view> name =
        language ? std::optional<std::string_view>(lang::profile(*language).name) : std::nullopt;
    if (walker_.excludes(path, name))
      out.push_back(path);
  }
  return out;
}

} // namespace kovrix::core::pipeline
